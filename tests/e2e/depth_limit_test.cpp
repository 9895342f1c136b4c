// Trees as deep as one mkdir loop makes them. A copy run over such a tree,
// and a mirror run over such a stale tree of the destination, each starting
// with a tight limit of open files, end with their lines, an error on the
// folder where the tree passes the longest path the system takes, and their
// exit code: never by a signal, and within a bounded amount of memory. A
// tree below that limit whose paths are longer than the work buffer has
// every line whole, on both of its sides.
//
// The trees are deeper than a path can name (PATH_MAX), so the test makes
// and reads them one folder at a time, through descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"

namespace aclone::test::faults {
namespace {

// The most units a path of the run may have.
constexpr std::size_t LongestPath = 32767;
// The most memory a run over such a tree may hold at once. A build with a
// sanitizer holds the memory it keeps for itself (its shadow, the blocks
// it keeps from reuse) too: there the figure is shown, not checked.
constexpr long MostKilobytes = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
// The limit of open files the deep runs start with.
constexpr int TightLimit = 256;

// root/first/d/d/.../d, `levels` folders; a file "f" in every level whose
// number (the first is 1) is a multiple of `fileEvery` (0: none).
bool MakeChain(const std::string& root, const char* first, int levels, int fileEvery) {
    int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; level <= levels && at >= 0; ++level) {
        const char* name = level == 1 ? first : "d";
        int fd = mkdirat(at, name, 0755) == 0 ? openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        close(at);
        at = fd;
        if (fd >= 0 && fileEvery > 0 && level % fileEvery == 0) {
            int file = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            bool written = file >= 0 && write(file, "f", 1) == 1;
            if (file >= 0) close(file);
            if (!written) break;
        }
        if (level == levels) {
            close(fd);
            return true;
        }
    }
    if (at >= 0) close(at);
    return false;
}

// How many levels of such a chain there are, and how many files in them.
struct Chain {
    int levels = 0;
    int files = 0;
};
Chain ChainOf(const std::string& root, const char* first) {
    Chain chain;
    int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* name = first; at >= 0; name = "d") {
        int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = fd;
        if (fd < 0) break;
        ++chain.levels;
        struct stat st;
        if (fstatat(fd, "f", &st, AT_SYMLINK_NOFOLLOW) == 0) ++chain.files;
    }
    if (at >= 0) close(at);
    return chain;
}

// Puts the file `name` into level `level` of such a chain.
bool PutAt(const std::string& root, const char* first, int level, const std::string& name) {
    int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 1; i <= level && at >= 0; ++i) {
        int fd = openat(at, i == 1 ? first : "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = fd;
    }
    if (at < 0) return false;
    int file = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    close(at);
    bool written = file >= 0 && write(file, "x", 1) == 1;
    if (file >= 0) close(file);
    return written;
}

// `base` and then "\d" `levels` times, as the lines show a chain's folder.
std::string Below(const std::string& base, int levels) {
    std::string path = base;
    path.reserve(base.size() + 2 * static_cast<std::size_t>(levels));
    for (int i = 0; i < levels; ++i) path += "\\d";
    return path;
}

// The first level of a chain below `base` (as the lines show it) whose
// folder is too long to be listed: its path and "\*.*" pass the longest
// path.
int FirstLevelPastTheLimit(const std::string& base) {
    int level = 1;
    while (base.size() + 2 * static_cast<std::size_t>(level) + 4 <= LongestPath) ++level;
    return level;
}

std::string Tail(const std::string& text) {
    return text.substr(text.size() > 600 ? text.size() - 600 : 0);
}

TEST(DepthLimit, ACopyOfAChainPastTheLongestPathEndsWithAnErrorOnItsFirstFolderPastIt) {
    SKIP_UNLESS_ROOT("the run's limit of open files is set for a run as root, as on a share");
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    const int levels = 25000;
    ASSERT_TRUE(MakeChain(src, "d", levels, 0)) << std::strerror(errno);
    int past = FirstLevelPastTheLimit(Win(src));
    ASSERT_LT(past, levels);
    // The deepest folder that is copied holds a file whose path fits, and
    // one whose path is too long: an error on that file.
    const std::string longName(100, 'n');
    ASSERT_TRUE(PutAt(src, "d", past - 1, "f"));
    ASSERT_TRUE(PutAt(src, "d", past - 1, longName));

    RunOptions options;
    options.openFiles = TightLimit;
    options.timeoutSeconds = 900;
    Outcome o = RunLogged({"-b:c", "-o:y", "-l:e", src, dst}, dir / "run.log", options);
    EXPECT_FALSE(o.run.signaled) << "ended by signal " << o.run.status - 128 << "\n" << Tail(o.log);
    EXPECT_EQ(o.run.status, Exit(BadPath)) << o.run.err << Tail(o.log);
    // Once in the copy passes and once in the rights passes, and nothing
    // below that folder is reached: its line is the run's last.
    std::string error = "The file name is too long: " + Below(Win(src), past) + " - directory skipped\r\n";
    std::string fileError =
        "The file name is too long: " + Below(Win(src), past - 1) + "\\" + longName + " - file skipped\r\n";
    EXPECT_EQ(Count(o.log, "The file name is too long: "), 4u) << Tail(o.log);
    EXPECT_EQ(Count(o.log, error), 2u) << Tail(o.log);
    EXPECT_EQ(Count(o.log, fileError), 2u) << Tail(o.log);
    std::string file = Below(Win(src), past - 1) + "\\f => " + Below(Win(dst), past - 1) + "\\f\r\n";
    EXPECT_EQ(Count(o.log, file), 2u) << Tail(o.log);
    EXPECT_TRUE(o.log.size() >= error.size() && o.log.compare(o.log.size() - error.size(), error.size(), error) == 0)
        << Tail(o.log);
    EXPECT_TRUE(Contains(o.log, "Copying user access rights:\r\n"));
    // Everything above it is copied, folder by folder, and given its rights.
    EXPECT_EQ(ChainOf(dst, "d").levels, past - 1);
    std::string deepest = Below(Win(src), past - 1) + "\\ => " + Below(Win(dst), past - 1) + "\\\r\n";
    EXPECT_EQ(Count(o.log, deepest), 2u);
    EXPECT_EQ(Count(o.log, "\\ => "), 2u * static_cast<std::size_t>(past - 1));
    if (!Sanitized) {
        EXPECT_LE(o.run.peakKilobytes, MostKilobytes);
    }
    std::printf("a copy of %d levels: %d copied, peak %ld KB\n", levels, past - 1, o.run.peakKilobytes);
}

TEST(DepthLimit, AMirrorOverAStaleChainPastTheLongestPathRemovesWhatIsAboveIt) {
    SKIP_UNLESS_ROOT("the run's limit of open files is set for a run as root, as on a share");
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    const int levels = 60000;
    const int fileEvery = 1000;
    ASSERT_TRUE(MakeChain(dst, "stale", levels, fileEvery)) << std::strerror(errno);
    // Level 1 is "stale" itself: its path is four units longer than a "d".
    std::string stale = Win(dst) + "\\stale";
    int past = FirstLevelPastTheLimit(stale) + 1;
    ASSERT_LT(past, levels);

    RunOptions options;
    options.openFiles = TightLimit;
    options.timeoutSeconds = 900;
    Outcome o = RunLogged({"-m", "-b:c", "-l:e", src, dst}, dir / "run.log", options);
    EXPECT_FALSE(o.run.signaled) << "ended by signal " << o.run.status - 128 << "\n" << Tail(o.log);
    EXPECT_EQ(o.run.status, Exit(BadPath)) << o.run.err << Tail(o.log);
    // The folder where the tree passes the longest path stays, and with it
    // every folder above it; the files above it go, each with its line.
    std::string error = "The file name is too long: " + Below(stale, past - 1) + "\\ - directory skipped\r\n";
    EXPECT_EQ(Count(o.log, "The file name is too long: "), 1u) << Tail(o.log);
    EXPECT_EQ(Count(o.log, error), 1u) << Tail(o.log);
    std::size_t removed = static_cast<std::size_t>((past - 1) / fileEvery);
    EXPECT_EQ(Count(o.log, "Removed: "), removed);
    EXPECT_TRUE(Contains(o.log, "Removed: " + Below(stale, static_cast<int>(removed) * fileEvery - 1) + "\\f\r\n"));
    EXPECT_TRUE(Contains(o.log, "Copying user access rights:\r\n"));
    Chain left = ChainOf(dst, "stale");
    EXPECT_EQ(left.levels, levels);
    EXPECT_EQ(left.files, levels / fileEvery - static_cast<int>(removed));
    if (!Sanitized) {
        EXPECT_LE(o.run.peakKilobytes, MostKilobytes);
    }
    std::printf("a mirror over %d levels: %zu files removed, peak %ld KB\n", levels, removed, o.run.peakKilobytes);
}

// A chain of 7,000 levels, a file in every 500th: its paths reach 14,000
// units, past the work buffer's 10,230 bytes. Every line of both passes
// names its item whole on both sides, in a log file and on a pipe.
TEST(DepthLimit, EveryLineOfAChainPastTheWorkBufferNamesItsItemWhole) {
    const int levels = 7000;
    const int fileEvery = 500;
    struct Case {
        const char* what;
        bool toLog;
    } cases[] = {{"log file", true}, {"standard output, a pipe", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        ASSERT_TRUE(MakeChain(src, "d", levels, fileEvery)) << std::strerror(errno);
        std::string out;
        int status = -1;
        std::string end = c.toLog ? "\r\n" : "\n";
        if (c.toLog) {
            Outcome o = RunLogged({"-b:c", "-l:e", src, dst}, dir / "run.log");
            out = o.log;
            status = o.run.status;
        } else {
            RunOptions options;
            options.timeoutSeconds = 300;
            RunResult r = RunAclone({"-b:c", "-l:e", src, dst}, options);
            out = r.out;
            status = r.status;
        }
        EXPECT_EQ(status, 0) << Tail(out);

        // What each pass writes: the folders, depth first, each with its
        // file after it.
        std::vector<std::string> pass;
        std::string from = Win(src), to = Win(dst);
        for (int level = 1; level <= levels; ++level) {
            from += "\\d";
            to += "\\d";
            pass.push_back(from + "\\ => " + to + "\\");
            if (level % fileEvery == 0) pass.push_back(from + "\\f => " + to + "\\f");
        }
        std::vector<std::string> want = {"Copying files and folders:"};
        want.insert(want.end(), pass.begin(), pass.end());
        want.push_back("Copying user access rights:");
        want.insert(want.end(), pass.begin(), pass.end());

        std::vector<std::string> got;
        for (std::size_t at = 0; at < out.size();) {
            std::size_t next = out.find(end, at);
            if (next == std::string::npos) next = out.size();
            got.push_back(out.substr(at, next - at));
            at = next + end.size();
        }
        std::size_t nameless = 0;
        std::size_t first = want.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].compare(0, 3, "\\ =") == 0 || got[i].compare(0, 3, " =>") == 0) ++nameless;
            if (first == want.size() && (i >= want.size() || got[i] != want[i])) first = i;
        }
        EXPECT_EQ(nameless, 0u) << "lines that name no item, of " << got.size();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(first, want.size()) << "first line that differs: " << got[first].substr(0, 200) << " ... ("
                                      << got[first].size() << " bytes)";
    }
}

}  // namespace
}  // namespace aclone::test::faults
