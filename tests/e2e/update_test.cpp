// The update rule (-o:u) on a real copy that its source moved away from: a
// destination file whose size and modification time are its source's is
// left as it is, with a " == " line and no bit, and gets its rights in the
// rights pass; any other is replaced as under -o:y, without a question or a
// bit; a new file is copied. One worker and many give the same log and tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

void SetTime(const std::string& path, long seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A file of the tree and what becomes of it: its data in the source and in
// the old copy, their times, and whether -o:u leaves the copy (" == ").
struct FileCase {
    const char* name;
    const char* source;
    const char* copy;  // nullptr: no old copy
    long sourceTime;
    long copyTime;
    bool left;
};

const FileCase Files[] = {
    {.name = "same", .source = "same data", .copy = "same data", .sourceTime = 1600000000, .copyTime = 1600000000,
     .left = true},
    {.name = "edited, same size", .source = "new data!", .copy = "old data!", .sourceTime = 1700000000,
     .copyTime = 1600000000, .left = false},
    {.name = "grown, same time", .source = "grown data", .copy = "grown", .sourceTime = 1600000000,
     .copyTime = 1600000000, .left = false},
    {.name = "touched only", .source = "data", .copy = "data", .sourceTime = 1600000001, .copyTime = 1600000000,
     .left = false},
    {.name = "a time apart below the second", .source = "data", .copy = "data", .sourceTime = 1600000000,
     .copyTime = 1600000000, .left = false},
    // Size and time are the rule, as in the usual quick check: a copy that
    // was changed behind them keeps its bytes.
    {.name = "changed behind size and time", .source = "abc", .copy = "xyz", .sourceTime = 1600000000,
     .copyTime = 1600000000, .left = true},
    {.name = "new", .source = "brand new", .copy = nullptr, .sourceTime = 1600000000, .copyTime = 0, .left = false},
};

TEST(UpdateRule, LeavesCurrentFilesAndReplacesTheOthers) {
    SKIP_UNLESS_ROOT("the rights pass gives the copies another owner");
    std::vector<std::string> logs;
    for (const char* workers : {"-t:1", "-t:8"}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dst + "/sub").c_str(), 0755), 0);
        for (const std::string& folder : {src, src + "/sub"}) {
            std::string copyFolder = dst + folder.substr(src.size());
            for (const FileCase& c : Files) {
                std::string from = folder + "/" + c.name;
                std::string to = copyFolder + "/" + c.name;
                WriteFileBytes(from, c.source);
                ASSERT_EQ(chown(from.c_str(), 1234, 5678), 0);
                ASSERT_EQ(chmod(from.c_str(), 0640), 0);
                bool below = std::string(c.name) == "a time apart below the second";
                SetTime(from, c.sourceTime, below ? 5000 : 0);
                if (c.copy == nullptr) continue;
                // The old copy, whose rights drifted since.
                WriteFileBytes(to, c.copy);
                ASSERT_EQ(chmod(to.c_str(), 0600), 0);
                SetTime(to, c.copyTime, below ? 4000 : 0);
            }
        }
        std::vector<ino_t> before;
        for (const FileCase& c : Files)
            before.push_back(c.copy == nullptr ? 0 : Stat(dst + "/sub/" + c.name).st_ino);

        RunResult r = RunAclone({"-o:u", "-b:c", "-l:e", workers, src, dst, ">" + (dir / "log")});
        std::string log = ReadFileBytes(dir / "log");
        EXPECT_EQ(r.status, 0) << log << r.err;
        EXPECT_EQ(r.err, "") << "no question was asked";

        for (std::size_t i = 0; i < std::size(Files); ++i) {
            const FileCase& c = Files[i];
            SCOPED_TRACE(c.name);
            for (const std::string& rel : {std::string(c.name), "sub/" + std::string(c.name)}) {
                std::string from = src + "/" + rel;
                std::string to = dst + "/" + rel;
                std::string line = Win(from) + (c.left ? " == " : " => ") + Win(to) + "\r\n";
                EXPECT_NE(log.find(line), std::string::npos) << line << log;
                EXPECT_EQ(ReadFileBytes(to), c.left ? c.copy : c.source);
                struct stat st = Stat(to);
                // Left or replaced, the rights are the source's again.
                EXPECT_EQ(st.st_uid, 1234u);
                EXPECT_EQ(st.st_gid, 5678u);
                EXPECT_EQ(st.st_mode & 07777, 0640u);
                EXPECT_EQ(st.st_mtim.tv_sec, Stat(from).st_mtim.tv_sec);
            }
            if (c.left) {
                EXPECT_EQ(Stat(dst + "/sub/" + c.name).st_ino, before[i]) << "left as it was, not replaced";
            }
        }
        std::string shown = log;
        for (std::size_t at; (at = shown.find(dir.path())) != std::string::npos;) shown.replace(at, dir.path().size(), "<dir>");
        for (std::size_t at; (at = shown.find(Win(dir.path()))) != std::string::npos;)
            shown.replace(at, Win(dir.path()).size(), "<dir>");
        logs.push_back(shown);
    }
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1], logs[0]);
}

}  // namespace
}  // namespace aclone::test
