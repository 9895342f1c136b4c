// Whole runs against file systems that refuse to take more: a destination
// that runs full in the middle of a tree, a destination mounted read-only,
// and a log file on a file system that runs full.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

// A source tree of several folders whose files together need more room
// than `bytes`.
void MakeTree(const std::string& root, std::size_t bytes) {
    mkdir(root.c_str(), 0755);
    unsigned seed = 1;
    for (const char* folder : {"a", "b", "c", "c/deep"}) {
        std::string dir = root + "/" + folder;
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < 4; ++i)
            WriteFileBytes(dir + "/f" + std::to_string(i), Pattern(bytes / 10, seed++));
    }
    WriteFileBytes(root + "/top", Pattern(bytes / 10, seed++));
}

bool Remount(const std::string& mountPoint, const char* options) {
    const char* argv[] = {"mount", "-o", options, mountPoint.c_str(), nullptr};
    return RunTool(argv) == 0;
}

TEST(FaultsDisk, DestinationRunsFullInTheMiddleOfATree) {
    // Small ext4 images (a file system the volume check accepts): less than
    // 3 MiB free, or 21 free inodes.
    struct Case {
        const char* what;
        std::uint64_t bytes;
        unsigned inodes;
    } cases[] = {
        {"out of room for data", 4 << 20, 0},
        {"out of room for items", 16 << 20, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchMount full(MountKind::Ext4, c.bytes, "", c.inodes);
        if (!full.ready()) GTEST_SKIP() << full.skipReason();
        TempDir dir;
        MakeTree(dir / "src", 3 << 20);
        std::string dst = full / "dst";
        mkdir(dst.c_str(), 0755);
        // An older copy of one file that the run is told to overwrite.
        mkdir((dst + "/b").c_str(), 0755);
        WriteFileBytes(dst + "/b/f0", "the old content of b/f0");
        Snapshot before = Take(dst);

        Outcome o = RunLogged({"-b:c", "-o:y", dir / "src", dst}, dir / "run.log");
        // Out of room is no class of its own: the run stops with the system
        // error bit (folded into the 8 bits that Linux keeps).
        EXPECT_EQ(o.run.status, Exit(0x800)) << o.log;
        EXPECT_TRUE(Contains(o.log, "System error 000112 while processing ")) << o.log;
        EXPECT_TRUE(Contains(o.log, " - operation aborted\r\n")) << o.log;
        EXPECT_TRUE(Contains(o.log, "Системная ошибка 000112 при обработке ")) << o.log;
        EXPECT_EQ(Count(o.log, "System error"), 1u) << "one failure stops the run:\n" << o.log;
        EXPECT_FALSE(Contains(o.log, "Copying user access rights:")) << o.log;
        // Everything at the destination is either a whole copy or what was there.
        ExpectWholeOrAbsent(dir / "src", dst, before);
        EXPECT_GT(Count(o.log, " => "), 0u) << o.log;
    }
}

TEST(FaultsDisk, ReadOnlyDestinationFileSystem) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        const char* failure;  // the line's start
        unsigned status;
        bool anyDone;  // success lines possible (rights already right need no write)
    } cases[] = {
        {"copy run", {"-b:c", "-o:y"}, "System error 000019 while processing file: ", 0x800, false},
        // The destination lacks most files: each reported as not found, until
        // an item whose rights differ needs a write.
        {"rights only", {"-b:c", "-s"}, "System error 000019 while processing file: ", 0x801, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchMount volume(MountKind::Ext4);
        if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
        TempDir dir;
        MakeTree(dir / "src", 1 << 20);
        std::string dst = volume / "dst";
        mkdir(dst.c_str(), 0755);
        for (const char* folder : {"a", "b", "c", "c/deep"}) mkdir((dst + "/" + folder).c_str(), 0755);
        WriteFileBytes(dst + "/top", "old top");
        WriteFileBytes(dst + "/a/f1", "old a/f1");
        chown((dst + "/a/f1").c_str(), UnprivilegedId, UnprivilegedId);
        ASSERT_TRUE(Remount(volume.path(), "remount,ro"));
        Snapshot before = Take(dst);

        std::vector<std::string> args = c.switches;
        args.push_back(dir / "src");
        args.push_back(dst);
        Outcome o = RunLogged(args, dir / "run.log");
        EXPECT_EQ(o.run.status, Exit(c.status)) << o.log;
        EXPECT_TRUE(Contains(o.log, c.failure)) << o.log;
        EXPECT_TRUE(Contains(o.log, " - operation aborted\r\n")) << o.log;
        EXPECT_EQ(Count(o.log, "System error"), 1u) << o.log;
        if (c.anyDone) {
            EXPECT_TRUE(Contains(o.log, c.failure + Win(dst + "/a/f1"))) << o.log;
        } else {
            EXPECT_FALSE(Contains(o.log, " => ")) << "nothing can have been done:\n" << o.log;
        }
        EXPECT_EQ(Take(dst), before) << "the read-only tree was changed";
        Remount(volume.path(), "remount,rw");
    }
}

TEST(FaultsDisk, LogFileOnAFileSystemThatRunsFull) {
    ScratchMount logVolume(MountKind::Tmpfs, 64 << 10);
    if (!logVolume.ready()) GTEST_SKIP() << logVolume.skipReason();
    // Another file on the same file system, and most of the room taken.
    std::string other = Pattern(20 << 10, 7);
    WriteFileBytes(logVolume / "other", other);
    WriteFileBytes(logVolume / "filler", std::string(36 << 10, 'f'));

    TempDir dir;
    std::string src = dir / "src";
    mkdir(src.c_str(), 0755);
    mkdir((src + "/sub").c_str(), 0755);
    // Long names, so that the lines need far more room than is left.
    for (int i = 0; i < 200; ++i) {
        std::string name = "file-" + std::to_string(i) + "-" + std::string(120, 'n');
        WriteFileBytes(src + "/" + (i % 2 ? "sub/" : "") + name, Pattern(100 + i, i));
    }
    std::string dst = dir / "dst";
    mkdir(dst.c_str(), 0755);

    Outcome o = RunLogged({"-b:c", "-o:y", src, dst}, logVolume / "run.log");
    // The copy goes on to the end and succeeds although its log could not
    // be written whole.
    EXPECT_EQ(o.run.status, 0) << o.run.err;
    Snapshot s = Take(src);
    Snapshot d = Take(dst);
    ASSERT_EQ(d.size(), s.size());
    for (const auto& [name, item] : s) EXPECT_EQ(d[name].content, item.content) << name;
    // The log took what room there was; nothing else on its file system changed.
    EXPECT_TRUE(o.log.rfind("Copying files and folders:\r\n", 0) == 0) << o.log.substr(0, 200);
    EXPECT_GT(o.log.size(), 0u);
    EXPECT_LT(o.log.size(), 64u << 10);
    EXPECT_FALSE(Contains(o.log, "Copying user access rights:")) << "the log is expected to have filled up";
    EXPECT_SAME_BYTES(ReadFileBytes(logVolume / "other"), other);
    EXPECT_SAME_BYTES(ReadFileBytes(logVolume / "filler"), std::string(36 << 10, 'f'));
    EXPECT_EQ(Listing(logVolume.path()).size(), 3u);
}

TEST(FaultsDisk, StandardOutputWhoseReaderGoesAway) {
    // The lines go into a pipe whose reader ends at once: every write fails,
    // and the copy goes on to the end all the same.
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    for (int i = 0; i < 2000; ++i) WriteFileBytes(src + "/file-" + std::to_string(i), std::to_string(i));
    RunOptions o;
    o.timeoutSeconds = 300;
    RunResult r = RunProgram({"sh", "-c", "{ \"$0\" -b:c -o:y \"$1\" \"$2\"; echo $? >\"$3\"; } | true", AcloneBinary(),
                              src, dst, dir / "status"},
                             o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(dir / "status"), "0\n");
    EXPECT_EQ(Listing(dst).size(), 2000u);
    ExpectWholeOrAbsent(src, dst);
}

}  // namespace
}  // namespace aclone::test::faults
