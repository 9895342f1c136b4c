// -c under -o:u on real trees: a file whose kind, size and modification time
// agree with its source is also read on both sides; where the data differ it
// is replaced (" => ", the bit 0x004 of an existing file overwritten), where
// they agree it is left (" == "). Each case runs under -n first (the same
// lines and bits, nothing changed), then for real, then -n again, which
// finds the copy whole (no bit, nothing replaced). The comparison moves no
// access time of a source file left (a copy in its turn reads as a plain
// read does) and no change time of anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

constexpr long SourceTime = 1600000000;
constexpr long OldAccess = 1500000000;  // before the modification time: any plain read moves it

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The access and modification times of `path` (not following a link).
void SetTimes(const std::string& path, long access, long modification) {
    struct timespec times[2] = {{access, 0}, {modification, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A sparse file of `size` bytes with `data` at `at` and at its very end.
void WriteSparse(const std::string& path, off_t size, off_t at, const std::string& data, const std::string& last) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(pwrite(fd, last.data(), last.size(), size - static_cast<off_t>(last.size())),
              static_cast<ssize_t>(last.size()));
    close(fd);
}

// A file of both trees. `copy` null: no copy at the destination.
// `sparse`: a 48 MiB sparse file, with `source`/`copy` as its last bytes.
struct FileCase {
    const char* name;
    const char* source;
    const char* copy;
    bool sparse;
    const char* arrow;  // the line of the first run: " == " left, " => " replaced
    bool differs;       // found by -c (the same size and time)
};

const FileCase Files[] = {
    {.name = "same", .source = "same data", .copy = "same data", .sparse = false, .arrow = " == ", .differs = false},
    {.name = "changed behind size and time", .source = "abc", .copy = "xyz", .sparse = false, .arrow = " => ",
     .differs = true},
    {.name = "empty", .source = "", .copy = "", .sparse = false, .arrow = " == ", .differs = false},
    {.name = "sparse, same", .source = "tail", .copy = "tail", .sparse = true, .arrow = " == ", .differs = false},
    {.name = "sparse, its last byte", .source = "tail", .copy = "taiL", .sparse = true, .arrow = " => ",
     .differs = true},
    {.name = "new", .source = "brand new", .copy = nullptr, .sparse = false, .arrow = " => ", .differs = false},
};

constexpr off_t SparseSize = off_t(48) << 20;

void MakeFile(const std::string& path, const char* data, bool sparse) {
    if (sparse)
        WriteSparse(path, SparseSize, SparseSize / 3, "a block in the middle", data);
    else
        WriteFileBytes(path, data);
    SetTimes(path, OldAccess, SourceTime);
}

std::string Expected(const FileCase& c, bool sparse) {
    if (!sparse) return c.source;
    std::string all(static_cast<std::size_t>(SparseSize), '\0');
    std::string middle = "a block in the middle";
    all.replace(static_cast<std::size_t>(SparseSize / 3), middle.size(), middle);
    std::string last = c.source;
    all.replace(all.size() - last.size(), last.size(), last);
    return all;
}

struct Snapshot {
    ino_t inode;
    struct timespec change;
    std::string data;
};

TEST(CompareData, ReplacesWhatDiffersBehindSizeAndTimeAndLeavesTheRest) {
    SKIP_UNLESS_ROOT("the source's access times are kept by O_NOATIME on files of other owners");
    for (const char* workers : {"-t:1", "-t:8"}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        for (const FileCase& c : Files) {
            MakeFile(src + "/" + c.name, c.source, c.sparse);
            ASSERT_EQ(chown((src + "/" + c.name).c_str(), 1234, 5678), 0);
            if (c.copy == nullptr) continue;
            MakeFile(dst + "/" + c.name, c.copy, c.sparse);
            ASSERT_EQ(chown((dst + "/" + c.name).c_str(), 1234, 5678), 0);
        }
        // What the destination holds before: the files left keep it all.
        std::vector<Snapshot> before;
        for (const FileCase& c : Files) {
            std::string to = dst + "/" + c.name;
            before.push_back(c.copy == nullptr ? Snapshot{0, {}, ""}
                                               : Snapshot{Stat(to).st_ino, Stat(to).st_ctim, ReadFileBytes(to)});
        }

        std::string logs[3];
        int statuses[3];
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(pass == 0 ? "-n" : pass == 1 ? "the run" : "-n after it");
            std::vector<std::string> args = {"-o:u", "-c", "-b:c", "-l:e", workers, src, dst, ">" + (dir / "log")};
            if (pass != 1) args.insert(args.begin(), "-n");
            RunResult r = RunAclone(args);
            logs[pass] = ReadFileBytes(dir / "log");
            statuses[pass] = r.status;
            EXPECT_EQ(r.err, "") << "no question was asked";
            for (std::size_t i = 0; i < std::size(Files); ++i) {
                const FileCase& c = Files[i];
                SCOPED_TRACE(c.name);
                std::string from = src + "/" + c.name;
                std::string to = dst + "/" + c.name;
                const char* arrow = pass == 2 ? " == " : c.arrow;
                EXPECT_TRUE(Contains(logs[pass], Win(from) + arrow + Win(to) + "\r\n")) << arrow << logs[pass];
                if (c.copy != nullptr && !c.differs) {
                    EXPECT_EQ(Stat(from).st_atim.tv_sec, OldAccess) << "read without moving its access time";
                }
                if (pass == 0 && c.copy != nullptr) {
                    // The dry run changes nothing.
                    struct stat st = Stat(to);
                    EXPECT_EQ(st.st_ino, before[i].inode);
                    EXPECT_EQ(st.st_ctim.tv_sec, before[i].change.tv_sec);
                    EXPECT_EQ(st.st_ctim.tv_nsec, before[i].change.tv_nsec);
                    EXPECT_EQ(ReadFileBytes(to), before[i].data);
                } else if (pass == 0) {
                    EXPECT_NE(access(to.c_str(), F_OK), 0) << "not copied by the dry run";
                } else {
                    EXPECT_EQ(ReadFileBytes(to), Expected(c, c.sparse));
                    EXPECT_EQ(Stat(to).st_mtim.tv_sec, SourceTime);
                }
                if (pass >= 1 && c.copy != nullptr && !c.differs) {
                    // Left as it was: the same file, its change time unmoved.
                    struct stat st = Stat(to);
                    EXPECT_EQ(st.st_ino, before[i].inode);
                    EXPECT_EQ(st.st_ctim.tv_sec, before[i].change.tv_sec);
                    EXPECT_EQ(st.st_ctim.tv_nsec, before[i].change.tv_nsec);
                }
            }
        }
        EXPECT_EQ(logs[1], logs[0]) << "the dry run lists what the run does";
        EXPECT_EQ(statuses[0], 0x004) << "a file that differs in its data, found by -c";
        EXPECT_EQ(statuses[1], 0x004);
        EXPECT_EQ(statuses[2], 0) << "the copy is whole: nothing differs\n" << logs[2];
        std::string copyPass = logs[2].substr(0, logs[2].find("Copying user access rights:"));
        EXPECT_FALSE(Contains(copyPass, " => ")) << logs[2];
    }
}

// A side that cannot be read is the copy's error on that item, under -n as
// in the run: an unprivileged run, whose own files are mode 000 in the
// source (the error names the source) or in the destination (it names the
// destination). The others are compared as always.
TEST(CompareData, AnUnreadableSideIsAnErrorOnThatItem) {
    if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    for (const std::string& folder : {src, dst}) ASSERT_EQ(chown(folder.c_str(), UnprivilegedId, UnprivilegedId), 0);
    for (const char* name : {"locked source", "locked copy", "readable"}) {
        for (const std::string& folder : {src, dst}) {
            std::string path = folder + "/" + name;
            WriteFileBytes(path, folder == src ? "new" : "old");
            ASSERT_EQ(chown(path.c_str(), UnprivilegedId, UnprivilegedId), 0);
            SetTimes(path, SourceTime, SourceTime);
        }
    }
    ASSERT_EQ(chmod((src + "/locked source").c_str(), 0), 0);
    ASSERT_EQ(chmod((dst + "/locked copy").c_str(), 0), 0);
    SetTimes(src + "/locked source", SourceTime, SourceTime);
    SetTimes(dst + "/locked copy", SourceTime, SourceTime);

    RunOptions asNobody;
    asNobody.uid = UnprivilegedId;
    asNobody.gid = UnprivilegedId;
    std::string logs[2];
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "-n" : "the run");
        std::vector<std::string> args = {"-o:u", "-c", "-b:c", "-l:e", src, dst};
        if (pass == 0) args.insert(args.begin(), "-n");
        RunResult r = RunAclone(args, asNobody);
        logs[pass] = r.out;
        EXPECT_TRUE(Contains(r.out, "Access denied: " + Win(src + "/locked source") + " - file skipped\n")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Access denied: " + Win(dst + "/locked copy") + " - file skipped\n")) << r.out;
        EXPECT_TRUE(Contains(r.out, Win(src + "/readable") + " => " + Win(dst + "/readable") + "\n")) << r.out;
        EXPECT_EQ(r.status & 0x006, 0x006) << r.out << r.err;
        EXPECT_EQ(ReadFileBytes(dst + "/readable"), pass == 0 ? "old" : "new");
    }
    EXPECT_EQ(logs[1], logs[0]);
}

// -c without -o:u has nothing to compare: the warning of a bad switch, the
// bit 0x010, and the run goes on as without it.
TEST(CompareData, WithoutTheUpdateRuleItIsABadSwitch) {
    for (const char* overwrite : {"-o:y", "-o:n"}) {
        SCOPED_TRACE(overwrite);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        WriteFileBytes(src + "/file", "new");
        WriteFileBytes(dst + "/file", "old");
        for (bool dry : {true, false}) {
            std::vector<std::string> args = {overwrite, "-c", "-b:c", "-l:e", src, dst};
            if (dry) args.insert(args.begin(), "-n");
            RunResult r = RunAclone(args);
            EXPECT_EQ(r.status, 0x010) << r.out << r.err;
            EXPECT_TRUE(Contains(r.err, "Invalid switch: -c - ignored")) << r.err;
            bool replaced = !dry && std::string(overwrite) == "-o:y";
            EXPECT_EQ(ReadFileBytes(dst + "/file"), replaced ? "new" : "old");
        }
    }
}

}  // namespace
}  // namespace aclone::test
