// The volume check of whole runs on real file systems. The program examines
// the file system that holds each folder; here each run is made in a
// private mount namespace whose root (by chroot) is the file system under
// test, which holds both folders: a tmpfs is refused (exit status 0x80 on
// Linux: NotNtfs 0x100 folded), btrfs and ext4 pass and the copy is made.
// The refusal box is shown in batch modes too. A run folder named through a
// link is examined where the link leads.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mounts.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Makes `root` (a tmpfs mounted there first when the mode says so) the
// root of a private mount namespace that still sees the system's programs
// and libraries and the folder of the binary, puts a small source tree into
// it and runs the binary there with the remaining arguments.
const char ChrootScript[] = R"sh(set -e
mode=$1; root=$2; bin=$3; shift 3
if [ "$mode" = tmpfs ]; then mount -t tmpfs -o size=16m aclone-test "$root"; fi
for d in usr dev proc; do mkdir -p "$root/$d"; mount --rbind "/$d" "$root/$d"; done
for l in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$l" ] && [ ! -e "$root/$l" ]; then ln -s "$(readlink "/$l")" "$root/$l"; fi
done
bdir=$(dirname "$bin"); mkdir -p "$root$bdir"; mount --bind "$bdir" "$root$bdir"
mkdir -p "$root/src/sub" "$root/dst"; echo data > "$root/src/a.txt"; echo more > "$root/src/sub/b"
exec chroot "$root" "$bin" "$@"
)sh";

std::vector<std::string> ChrootedRun(const std::string& mode, const std::string& root,
                                     const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", ChrootScript,
                                     "sh",      mode,      root,            AcloneBinary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

bool CanMakeNamespaces(std::string& why) {
    why = WhyNotRoot("needs root for a private mount namespace and chroot");
    if (!why.empty()) return false;
    RunResult r = RunProgram({"unshare", "--mount", "--propagation", "private", "true"});
    if (r.status != 0) {
        why = "unshare --mount does not work here: " + r.err;
        return false;
    }
    return true;
}

TEST(RightsVolume, ATmpfsRootIsRefusedWithExitStatus0x80) {
    std::string why;
    if (!CanMakeNamespaces(why)) GTEST_SKIP() << why;
    for (const char* action : {"-b:c", "-b:a"}) {
        TempDir root;
        RunResult r = RunProgram(ChrootedRun("tmpfs", root.path(), {action, "/src", "/dst"}));
        EXPECT_EQ(r.status, 0x80) << action << ": " << r.out << r.err;
        EXPECT_EQ(r.out, "") << "nothing is written before the output is opened";
    }
}

TEST(RightsVolume, BtrfsAndExt4RootsPass) {
    std::string why;
    if (!CanMakeNamespaces(why)) GTEST_SKIP() << why;
    int ran = 0;
    for (MountKind kind : {MountKind::Btrfs, MountKind::Ext4}) {
        ScratchMount volume(kind);
        if (!volume.ready()) {
            why += volume.skipReason() + "; ";
            continue;
        }
        ++ran;
        RunResult r = RunProgram(ChrootedRun("image", volume.path(), {"-b:c", "-l:e", "/src", "/dst"}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(ReadFileBytes(volume / "dst/a.txt"), "data\n");
        EXPECT_EQ(ReadFileBytes(volume / "dst/sub/b"), "more\n");
        EXPECT_NE(r.out.find("Z:\\src\\a.txt => Z:\\dst\\a.txt\n"), std::string::npos) << r.out;
    }
    if (ran == 0) GTEST_SKIP() << "no scratch file system could be made: " << why;
}

// A run folder named through a link is examined where the link leads, on
// the file system the run would write to: an XFS folder (no per-file
// compression flag) behind a link on ext4 is refused, an ext4 folder behind
// a link on XFS passes. Real loop volumes, the binary run as it is.
TEST(RightsVolume, ARunFolderNamedThroughALinkIsExaminedWhereTheLinkLeads) {
    SKIP_UNLESS_ROOT("mounting loop volumes needs root");
    ScratchMount ext4(MountKind::Ext4);
    if (!ext4.ready()) GTEST_SKIP() << ext4.skipReason();
    ScratchMount xfs(MountKind::Xfs);
    if (!xfs.ready()) GTEST_SKIP() << xfs.skipReason();
    for (const std::string& folder : {ext4 / "src", ext4 / "dst", xfs / "src", xfs / "dst"}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        WriteFileBytes(folder + "/a.txt", "data\n");
    }
    ASSERT_EQ(symlink((xfs / "dst").c_str(), (ext4 / "to-xfs-dst").c_str()), 0);
    ASSERT_EQ(symlink((xfs / "src").c_str(), (ext4 / "to-xfs-src").c_str()), 0);
    ASSERT_EQ(symlink((ext4 / "dst").c_str(), (xfs / "to-ext4-dst").c_str()), 0);
    std::string xfsRoot = "Z:" + xfs.path() + "\\";
    for (char& c : xfsRoot)
        if (c == '/') c = '\\';
    struct Case {
        const char* what;
        std::string source;
        std::string destination;
        bool refused;  // with the XFS mount point named
    } cases[] = {
        {"an XFS destination behind a link on ext4", ext4 / "src", ext4 / "to-xfs-dst", true},
        {"an XFS source behind a link on ext4", ext4 / "to-xfs-src", ext4 / "dst", true},
        {"an ext4 destination behind a link on XFS", ext4 / "src", xfs / "to-ext4-dst", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink((ext4 / "dst/b.txt").c_str());
        WriteFileBytes(ext4 / "src/b.txt", "more\n");
        RunResult r = RunAclone({"-b:c", "-o:y", "-l:e", c.source, c.destination});
        if (c.refused) {
            EXPECT_EQ(r.status, 0x80) << r.out << r.err;
            EXPECT_NE(r.err.find("The specified volume is not an NTFS volume: " + xfsRoot + "\n"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "") << "nothing is copied";
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(ReadFileBytes(ext4 / "dst/b.txt"), "more\n");
        }
        unlink((ext4 / "src/b.txt").c_str());
    }
}

TEST(RightsVolume, TheRefusalBoxIsShownInEveryMode) {
    std::string why;
    if (!CanMakeNamespaces(why)) GTEST_SKIP() << why;
    struct Case {
        std::vector<std::string> switches;
        std::string box;  // the Russian half, when shown
    } cases[] = {
        {{"-b:c", "-l:e"}, ""},
        {{"-b:a", "-l:e"}, ""},
        {{}, "Указанный том не является томом NTFS:\nZ:\\\n"},
    };
    for (const Case& c : cases) {
        TempDir root;
        std::vector<std::string> args = c.switches;
        args.push_back("/src");
        args.push_back("/dst");
        std::vector<PtyStep> steps = {{"Press Enter for OK", "\n"}};
        PtyResult r = RunOnPty(ChrootedRun("tmpfs", root.path(), args), steps);
        std::string shown = WithoutCarriageReturns(r.transcript);
        EXPECT_EQ(r.stepsDone, 1u) << shown;
        EXPECT_EQ(r.status, 0x80) << shown;
        // The box: its caption and icon, the English text and the root, the
        // Russian ones after them when both languages are in use, and OK.
        std::string english = std::string("== Aclone: Error") + (c.box.empty() ? "" : " / Ошибка") +
                              " ==\nThe specified volume is not an NTFS volume:\nZ:\\\n";
        std::size_t at = shown.find(english);
        ASSERT_NE(at, std::string::npos) << shown;
        at += english.size();
        if (!c.box.empty()) {
            at = shown.find(c.box, at);
            ASSERT_NE(at, std::string::npos) << shown;
        }
        EXPECT_NE(shown.find("[O] OK (default)\n", at), std::string::npos) << shown;
        EXPECT_EQ(c.box.empty(), shown.find("Указанный") == std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace aclone::test
