// Attributes and compression carried by the copy passes, on real folders and
// on real btrfs, ext4 and XFS volumes: files and folders, new and reused.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "copy/walk.h"
#include "output/output.h"
#include "state/settings.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

std::string DosValue(const std::string& path) {
    char value[512];
    ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

void SetDosValue(const std::string& path, const std::string& value) {
    if (value == "<none>") return;
    ASSERT_EQ(lsetxattr(path.c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0) << path;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// True when compsize finds data of `path` stored compressed.
bool StoredCompressed(const std::string& path) {
    sync();
    std::string out;
    const char* argv[] = {"compsize", path.c_str(), nullptr};
    RunTool(argv, &out);
    return out.find("zlib") != std::string::npos || out.find("zstd") != std::string::npos ||
           out.find("lzo") != std::string::npos;
}

std::string Compressible(std::size_t bytes) {
    std::string data;
    while (data.size() < bytes) data += "entry " + std::to_string(data.size() % 89) + " of a repetitive listing\n";
    data.resize(bytes);
    return data;
}

// The two copy passes of a run over `src` into `dst`, English lines, Always.
struct TreeRun {
    int result = 0;
    DWORD bits = 0;
    std::string out;
};

TreeRun CopyTree(const std::string& src, const std::string& dst) {
    TreeRun run;
    RunStateScope state;
    StdoutCapture capture(StdoutCapture::File);
    RunSettings.overwrite = Always;
    RunSettings.errorAction = Continue;
    RunSettings.language = English;
    if (OpenOutput() != 1) return run;
    std::u16string pattern = WinPath(src) + u"\\*.*";
    std::u16string destination = WinPath(dst) + u"\\";
    run.result = WalkTree(pattern.c_str(), destination.c_str(), CopyFiles);
    if (run.result) run.result = WalkTree(pattern.c_str(), destination.c_str(), CopyFolders);
    run.bits = RunStatus;
    run.out = capture.Finish();
    return run;
}

TEST(CopyAttributes, CarriedToFilesAndFoldersNewAndReused) {
    SKIP_UNLESS_ROOT("needs root: attribute words are written on read-only files and folders");
    struct Case {
        const char* name;
        bool folder;
        mode_t sourceMode;
        std::string sourceDos;
        bool reused;             // something stands at the destination already
        mode_t oldMode;          // of what stands there
        std::string oldDos;
        mode_t mode;             // expected at the destination
        std::string dos;
    } cases[] = {
        {.name = "hidden, system, archive file", .folder = false, .sourceMode = 0644, .sourceDos = "0x26",
         .reused = false, .oldMode = 0, .oldDos = "", .mode = 0644, .dos = "0x26"},
        {.name = "read-only file", .folder = false, .sourceMode = 0444, .sourceDos = "<none>", .reused = false,
         .oldMode = 0, .oldDos = "", .mode = 0444, .dos = "<none>"},
        {.name = "read-only hidden file", .folder = false, .sourceMode = 0440, .sourceDos = "0x2", .reused = false,
         .oldMode = 0, .oldDos = "", .mode = 0440, .dos = "0x2"},
        {.name = "over a hidden read-only file", .folder = false, .sourceMode = 0644, .sourceDos = "<none>",
         .reused = true, .oldMode = 0444, .oldDos = "0x6", .mode = 0644, .dos = "<none>"},
        {.name = "read-only over a read-only file", .folder = false, .sourceMode = 0444, .sourceDos = "0x20",
         .reused = true, .oldMode = 0400, .oldDos = "0x2", .mode = 0444, .dos = "0x20"},
        {.name = "hidden read-only folder, new", .folder = true, .sourceMode = 0755, .sourceDos = "0x3",
         .reused = false, .oldMode = 0, .oldDos = "", .mode = 0755, .dos = "0x3"},
        {.name = "archive folder, new", .folder = true, .sourceMode = 0750, .sourceDos = "0x20", .reused = false,
         .oldMode = 0, .oldDos = "", .mode = 0755, .dos = "0x20"},
        {.name = "hidden read-only folder, reused", .folder = true, .sourceMode = 0755, .sourceDos = "0x3",
         .reused = true, .oldMode = 0700, .oldDos = "<none>", .mode = 0700, .dos = "0x3"},
        {.name = "plain folder reused from a system one", .folder = true, .sourceMode = 0755, .sourceDos = "<none>",
         .reused = true, .oldMode = 0755, .oldDos = "0x4", .mode = 0755, .dos = "<none>"},
        {.name = "folder word replaced", .folder = true, .sourceMode = 0755, .sourceDos = "0x2", .reused = true,
         .oldMode = 0755, .oldDos = "0x21", .mode = 0755, .dos = "0x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        std::string item = src + "/item";
        std::string target = dst + "/item";
        mode_t oldMask = umask(0);
        if (c.folder) {
            mkdir(item.c_str(), c.sourceMode);
            WriteFileBytes(item + "/inner", "inner");
        } else {
            WriteFileBytes(item, "source");
        }
        chmod(item.c_str(), c.sourceMode);
        SetDosValue(item, c.sourceDos);
        if (c.reused) {
            if (c.folder)
                mkdir(target.c_str(), c.oldMode);
            else
                WriteFileBytes(target, "old");
            chmod(target.c_str(), c.oldMode);
            SetDosValue(target, c.oldDos);
        }
        umask(022);  // the new folders below are made as under the usual mask
        TreeRun run = CopyTree(src, dst);
        umask(oldMask);
        EXPECT_EQ(run.result, 1) << run.out;
        EXPECT_EQ(run.bits, 0u) << run.out;
        // A new folder is private (its rights come in the rights passes); a
        // file's mode is the source's.
        mode_t expected = c.folder && !c.reused ? 0700 : c.mode;
        EXPECT_EQ(ModeOf(target), expected);
        EXPECT_EQ(DosValue(target), c.dos);
        EXPECT_EQ(ReadFileBytes(c.folder ? target + "/inner" : target), c.folder ? "inner" : "source");
        std::string line = c.folder ? (c.reused ? "\\ == " : "\\ => ") : " => ";
        EXPECT_NE(run.out.find(Utf8(WinPath(item)) + line + Utf8(WinPath(target))), std::string::npos) << run.out;
    }
}

// Every user.* attribute of the item itself.
std::vector<std::pair<std::string, std::string>> UserAttributes(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> found;
    std::vector<char> names(65536);
    std::vector<char> value(65536);
    ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        std::string name = names.data() + at;
        if (name.compare(0, 5, "user.") != 0) continue;
        ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        found.emplace_back(name, n < 0 ? std::string("<unreadable>")
                                       : std::string(value.data(), static_cast<std::size_t>(n)));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// On XFS (which a whole run refuses at its volume check, for want of a
// compression flag): folders, new and reused, end with their sources' user.*
// attributes, up to 64 KiB, the stale ones of a reused folder removed.
TEST(CopyAttributes, FoldersCarryTheirUserAttributesOnXfs) {
    ScratchMount volume(MountKind::Xfs);
    if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
    std::string src = volume / "src";
    std::string dst = volume / "dst";
    for (const std::string& folder : {src, dst, src + "/new", src + "/new/deeper", src + "/reused", dst + "/reused"})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    auto set = [](const std::string& path, const char* name, const std::string& value) {
        ASSERT_EQ(lsetxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
    };
    set(src + "/new", "user.small", "0123456789");
    set(src + "/new/deeper", "user.largest", std::string(65536, 'x'));
    set(src + "/reused", "user.kept", std::string(20000, 'k'));
    set(src + "/reused", "user.DOSATTRIB", "0x22");
    set(dst + "/reused", "user.kept", "older");
    set(dst + "/reused", "user.stale", std::string(30000, 's'));
    TreeRun run = CopyTree(src, dst);
    EXPECT_EQ(run.result, 1) << run.out;
    EXPECT_EQ(run.bits, 0u) << run.out;
    for (const char* folder : {"/new", "/new/deeper", "/reused"}) {
        SCOPED_TRACE(folder);
        auto got = UserAttributes(dst + folder);
        auto want = UserAttributes(src + folder);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first);
            EXPECT_TRUE(got[i].second == want[i].second) << got[i].first << ": " << got[i].second.size() << " bytes";
        }
    }
}

struct Volume {
    const char* name;
    MountKind kind;
    bool compresses;  // data is stored compressed where the flag is set
};

TEST(CopyCompression, CarriedOnBtrfsAndExt4) {
    ScratchMount source(MountKind::Btrfs);
    if (!source.ready()) GTEST_SKIP() << source.skipReason();
    bool compsize = !FindTool("compsize").empty();
    std::string data = Compressible(1 << 20);
    std::string src = source / "src";
    mkdir(src.c_str(), 0755);
    WriteFileBytes(src + "/compressed", "");
    SetCompressionFlag(src + "/compressed");
    WriteFileBytes(src + "/compressed", data);
    WriteFileBytes(src + "/readonly-compressed", "");
    SetCompressionFlag(src + "/readonly-compressed");
    WriteFileBytes(src + "/readonly-compressed", data);
    chmod((src + "/readonly-compressed").c_str(), 0444);
    WriteFileBytes(src + "/plain", data);
    mkdir((src + "/cfolder").c_str(), 0755);
    SetCompressionFlag(src + "/cfolder");
    WriteFileBytes(src + "/cfolder/inner-plain", "");
    // A file made in a compressed folder takes the flag; this one is cleared
    // so that the folder holds an uncompressed file.
    {
        int fd = open((src + "/cfolder/inner-plain").c_str(), O_RDONLY);
        int flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_COMPR_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        close(fd);
    }
    WriteFileBytes(src + "/cfolder/inner-plain", data);
    mkdir((src + "/folder").c_str(), 0755);
    ASSERT_TRUE(HasCompressionFlag(src + "/compressed"));
    ASSERT_FALSE(HasCompressionFlag(src + "/cfolder/inner-plain"));

    const Volume volumes[] = {{"the same btrfs volume", MountKind::Btrfs, true},
                              {"another btrfs volume", MountKind::Btrfs, true},
                              {"ext4", MountKind::Ext4, false}};
    bool first = true;
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.name);
        ScratchMount other(v.kind);
        if (!other.ready()) GTEST_SKIP() << other.skipReason();
        std::string dst = (first ? source / "dst" : other / "dst");
        first = false;
        mkdir(dst.c_str(), 0755);
        SetCompressionFlag(dst);  // new files there would take the flag
        TreeRun run = CopyTree(src, dst);
        EXPECT_EQ(run.result, 1) << run.out;
        EXPECT_EQ(run.bits, 0u) << run.out;

        struct Expect {
            const char* path;
            bool flag;
        } expects[] = {
            {"compressed", true}, {"readonly-compressed", true}, {"plain", false}, {"cfolder", true},
            {"cfolder/inner-plain", false}, {"folder", false},
        };
        for (const Expect& e : expects) {
            std::string path = dst + "/" + e.path;
            EXPECT_EQ(HasCompressionFlag(path), e.flag) << e.path;
            if (compsize && v.compresses && e.path != std::string("cfolder") && e.path != std::string("folder")) {
                EXPECT_EQ(StoredCompressed(path), e.flag) << e.path << " as stored";
            }
        }
        EXPECT_EQ(ModeOf(dst + "/readonly-compressed"), 0444u);
        EXPECT_SAME_BYTES(ReadFileBytes(dst + "/readonly-compressed"), data);
        EXPECT_SAME_BYTES(ReadFileBytes(dst + "/cfolder/inner-plain"), data);

        // The compressed folder's state is the file system's for what is
        // made in it later.
        WriteFileBytes(dst + "/cfolder/made-later", data);
        EXPECT_TRUE(HasCompressionFlag(dst + "/cfolder/made-later"));
        if (compsize && v.compresses) {
            EXPECT_TRUE(StoredCompressed(dst + "/cfolder/made-later"));
        }
        WriteFileBytes(dst + "/folder/made-later", data);
        EXPECT_FALSE(HasCompressionFlag(dst + "/folder/made-later"));
    }
}

TEST(CopyCompression, ACompressedSourceOnAVolumeWithoutTheFlagIsReported) {
    ScratchMount source(MountKind::Btrfs);
    if (!source.ready()) GTEST_SKIP() << source.skipReason();
    ScratchMount target(MountKind::Tmpfs);
    if (!target.ready()) GTEST_SKIP() << target.skipReason();
    std::string src = source / "src";
    mkdir(src.c_str(), 0755);
    WriteFileBytes(src + "/compressed", "");
    SetCompressionFlag(src + "/compressed");
    WriteFileBytes(src + "/compressed", "data");
    TreeRun run = CopyTree(src, target.path());
    // Code 50 is of no class that may be skipped: the run stops, with the
    // system error line naming the destination, and no copy line.
    EXPECT_EQ(run.result, 0);
    std::string d = Utf8(WinPath(target / "compressed"));
    EXPECT_EQ(run.out, "System error 000050 while processing file: " + d + " - operation aborted\n");
    EXPECT_EQ(ReadFileBytes(target / "compressed"), "data") << "the data itself is copied";
}

}  // namespace
}  // namespace aclone::test
