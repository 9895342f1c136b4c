// Whole runs over trees of awkward shape: deeper than the system's path
// limit, and one folder of 50,000 entries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"

namespace aclone::test::faults {
namespace {

std::string ReadAt(int folder, const char* name) {
    std::string data;
    int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "(missing)";
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return data;
}

// A chain of folders with long names, each holding a file, made through
// descriptors so that it can go deeper than any path the system resolves.
void MakeDeepChain(const std::string& root, const std::string& name, int levels) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < levels; ++level) {
        int file = openat(fd, "file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        std::string data = "level " + std::to_string(level);
        ASSERT_EQ(write(file, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(file);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
}

// A tree deeper than a path the system takes in one call: every item is
// reached from the folder above it, so the whole tree is copied, and its
// longest lines are written whole.
TEST(FaultsTree, ATreeDeeperThanThePathLimit) {
    const std::string name(200, 'd');
    const int levels = 40;  // about 8,000 bytes of path: past the system's limit and past one output buffer
    struct Case {
        const char* what;
        bool toLog;
        bool onTerminal;
    } cases[] = {{"log file", true, false}, {"standard output, a pipe", false, false}, {"a terminal", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        MakeDeepChain(src, name, levels);

        std::string out;
        int status;
        if (c.onTerminal) {
            TerminalRun t = RunOnTerminal(dir.path(), {"-l:e", "src", "dst"}, {});
            out = t.shown;
            status = t.status;
        } else if (c.toLog) {
            Outcome o = RunLogged({"-b:c", "-l:e", src, dst}, dir / "run.log");
            out = o.log;
            status = o.run.status;
        } else {
            RunOptions o;
            o.timeoutSeconds = 300;
            RunResult r = RunAclone({"-b:c", "-l:e", src, dst}, o);
            out = r.out;
            status = r.status;
        }
        EXPECT_EQ(status, 0) << out.substr(0, 2000);
        std::string deepest = Win(dst);
        for (int level = 0; level < levels - 1; ++level) deepest += "\\" + name;  // where the last file is
        std::size_t at = out.find(deepest + "\\file");
        ASSERT_NE(at, std::string::npos) << "the deepest file's line, whole";
        EXPECT_GT(deepest.size(), 4096u);

        // Every level was copied whole.
        int s = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int d = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int reached = 0;
        while (d >= 0) {
            std::string copy = ReadAt(d, "file");
            if (copy == "(missing)") break;
            EXPECT_EQ(copy, ReadAt(s, "file")) << "level " << reached;
            ++reached;
            int ns = openat(s, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int nd = openat(d, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(s);
            close(d);
            s = ns;
            d = nd;
        }
        if (s >= 0) close(s);
        if (d >= 0) close(d);
        EXPECT_EQ(reached, levels);
    }
}

TEST(FaultsTree, AFolderOfFiftyThousandEntries) {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    mkdir(src.c_str(), 0755);
    mkdir((src + "/many").c_str(), 0755);
    mkdir(dst.c_str(), 0755);
    const int entries = 50000;
    for (int i = 0; i < entries; ++i) {
        std::string file = src + "/many/entry-" + std::to_string(i);
        if (i % 1000 == 999)
            mkdir(file.c_str(), 0755);
        else
            WriteFileBytes(file, std::to_string(i));
    }
    Outcome o = RunLogged({"-b:c", "-o:y", src, dst}, dir / "run.log");
    EXPECT_EQ(o.run.status, 0) << o.log.substr(0, 2000);
    std::vector<std::string> copied = Listing(dst + "/many");
    EXPECT_EQ(copied.size(), static_cast<std::size_t>(entries));
    int wrong = 0;
    for (int i = 0; i < entries; ++i) {
        std::string file = dst + "/many/entry-" + std::to_string(i);
        struct stat st;
        if (i % 1000 == 999)
            wrong += lstat(file.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
        else
            wrong += ReadFileBytes(file) != std::to_string(i);
    }
    EXPECT_EQ(wrong, 0);
    // Each item once in the copy passes and once in the rights passes.
    EXPECT_EQ(Count(o.log, " => "), 2u * (entries + 1)) << o.log.substr(0, 2000);
}

}  // namespace
}  // namespace aclone::test::faults
