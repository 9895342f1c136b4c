// The mirror (-m) on real trees: in the copy pass, what the destination
// holds that its source no longer has is removed, a folder depth first, one
// line for each item in the run's languages, before the files of its folder
// are copied. A link goes as a link and what it names stays; a name that the
// source has as another kind stays, as the type conflict it is; nothing is
// removed without -m, under a folder whose source listing failed, or after an
// abort; a removal that fails is an error on that item, and the folder that
// holds it stays. One worker and many give the same log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/runstate.h"

namespace aclone::test::faults {
namespace {

std::string WithoutFolder(std::string log, const std::string& folder) {
    for (const std::string& shown : {Win(folder), folder})
        for (std::size_t at; (at = log.find(shown)) != std::string::npos;) log.replace(at, shown.size(), "<dir>");
    return log;
}

// One thing the destination holds against its source, all in one tree: what
// is made (below the run's folder), what the mirror removes (below dst;
// folders end with "/"), what stays (below the run's folder), and the lines
// the log holds besides (with <dst> for the destination's shown path).
struct StaleCase {
    const char* what;
    std::vector<std::string> make;
    std::vector<std::string> removed;
    std::vector<std::string> kept;
    std::vector<std::string> lines;
};

const StaleCase StaleCases[] = {
    {"a stale file", {"f:dst/stale"}, {"stale"}, {}, {}},
    {"a stale file with a leading dot", {"f:dst/.stale"}, {".stale"}, {}, {}},
    {"a stale folder tree, a link inside it",
     {"d:dst/old", "d:dst/old/a", "d:dst/old/a/b", "f:dst/old/a/b/file", "f:dst/old/c", "l:dst/old/a/in>../../../outside"},
     {"old/", "old/a/", "old/a/b/", "old/a/b/file", "old/c", "old/a/in"},
     {"outside/", "outside/o", "outside/sub/s"},
     {}},
    {"a stale link to a folder outside the tree", {"l:dst/link>../outside"}, {"link"}, {"outside/sub/", "outside/o"}, {}},
    {"a stale link to a file outside the tree", {"l:dst/filelink>../outside/o"}, {"filelink"}, {"outside/o"}, {}},
    {"a stale FIFO", {"p:dst/fifo"}, {"fifo"}, {}, {}},
    {"a name that differs in case only", {"f:src/Case", "f:dst/case"}, {"case"}, {"dst/Case"}, {}},
    {"a name with a backslash and a byte that is no text", {"f:dst/we\\ird\xff"}, {"we\\ird\xff"}, {}, {}},
    // A name the source has as another kind goes as a stale item, and the
    // source's item takes its place.
    {"a file where the source has a folder", {"d:src/kindA", "f:src/kindA/x", "f:dst/kindA"}, {"kindA"},
     {"dst/kindA/", "dst/kindA/x"}, {}},
    {"a folder where the source has a file", {"f:src/kindB", "d:dst/kindB", "f:dst/kindB/inner"},
     {"kindB/inner", "kindB/"}, {"dst/kindB"}, {}},
    {"a link where the source has a file", {"f:src/kindC", "l:dst/kindC>../outside/o"}, {"kindC"},
     {"dst/kindC", "outside/o"}, {}},
    {"a file where the source has a link", {"l:src/kindD>../outside/o", "f:dst/kindD"}, {"kindD"}, {"dst/kindD"}, {}},
    {"stale items in a folder the source has",
     {"d:src/sub", "f:src/sub/f", "d:dst/sub", "f:dst/sub/stale", "d:dst/sub/gone", "f:dst/sub/gone/x"},
     {"sub/stale", "sub/gone/", "sub/gone/x"},
     {"dst/sub/f"},
     {}},
    {"a folder that the source has empty",
     {"d:src/empty", "d:dst/empty", "f:dst/empty/x", "d:dst/empty/y"},
     {"empty/x", "empty/y/"},
     {"dst/empty/"},
     {}},
    {"the run's own log", {}, {}, {"dst/run.log"}, {}},
    {"a file of the source", {"f:src/f"}, {}, {"dst/f"}, {}},
};

// Whether the removed `item` of `c` is there again after the run, as the
// source's item of another kind.
bool TakenBySource(const StaleCase& c, const std::string& item) {
    std::string name = item.back() == '/' ? item.substr(0, item.size() - 1) : item;
    for (const std::string& kept : c.kept)
        if (kept == "dst/" + name || kept == "dst/" + name + "/") return true;
    return false;
}

// The tree of every case at once, and a folder outside it that links lead to.
void MakeStaleTree(const TempDir& dir) {
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    Make(dir.path(), {"d:outside", "f:outside/o", "d:outside/sub", "f:outside/sub/s"});
    for (const StaleCase& c : StaleCases) Make(dir.path(), c.make);
}

TEST(Mirror, RemovesWhatTheSourceNoLongerHas) {
    std::vector<std::string> logs;
    std::vector<std::set<std::string>> trees;
    for (const char* workers : {"-t:1", "-t:8"}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        MakeStaleTree(dir);
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        Snapshot outside = Take(dir / "outside");
        Outcome o = RunLogged({"-m", "-b:c", "-o:y", workers, src, dst}, dst + "/run.log");
        const std::string& log = o.log;
        EXPECT_EQ(o.run.status, 0) << log << o.run.err;
        EXPECT_EQ(o.run.err, "");

        std::size_t removedCount = 0;
        for (const StaleCase& c : StaleCases) {
            SCOPED_TRACE(c.what);
            for (const std::string& item : c.removed) {
                if (!TakenBySource(c, item)) {
                    EXPECT_FALSE(Exists(dst + "/" + item)) << item;
                }
                EXPECT_EQ(Count(log, RemovedLine(dst, item)), 1u) << item << "\n" << log;
                EXPECT_EQ(Count(log, RemovedLine(dst, item, true)), 1u) << item;
                // What a folder held goes before the folder itself.
                if (item.back() != '/') continue;
                for (const std::string& inside : c.removed) {
                    if (inside != item && inside.rfind(item, 0) == 0) {
                        EXPECT_LT(log.find(RemovedLine(dst, inside)), log.find(RemovedLine(dst, item))) << inside;
                    }
                }
            }
            removedCount += c.removed.size();
            for (const std::string& item : c.kept) {
                EXPECT_TRUE(item.back() == '/' ? IsFolder(dir / item) : Exists(dir / item)) << item;
            }
            for (std::string line : c.lines) {
                line.replace(line.find("<dst>"), 5, Shown(dst));
                EXPECT_TRUE(Contains(log, line + "\r\n")) << line << "\n" << log;
            }
        }
        // No other removal; what the links named is untouched.
        EXPECT_EQ(Count(log, "Removed: "), removedCount) << log;
        EXPECT_EQ(Count(log, "Удалено: "), removedCount);
        EXPECT_EQ(Take(dir / "outside"), outside);
        // The removals of a folder come before its files are copied: the
        // root's before any file, those of dst/sub after its folder line and
        // before its file.
        std::size_t firstFile = log.find(" => ");
        EXPECT_LT(log.find(RemovedLine(dst, "old/")), firstFile);
        EXPECT_LT(log.find(RemovedLine(dst, "stale")), firstFile);
        std::size_t subFolder = log.find(Shown(src + "/sub") + "\\ == " + Shown(dst + "/sub") + "\\\r\n");
        std::size_t subFile = log.find(Shown(src + "/sub/f") + " => ");
        EXPECT_LT(subFolder, log.find(RemovedLine(dst, "sub/gone/")));
        EXPECT_LT(log.find(RemovedLine(dst, "sub/gone/")), subFile);
        EXPECT_LT(log.find(RemovedLine(dst, "sub/stale")), subFile);
        logs.push_back(WithoutFolder(log, dir.path()));
        trees.push_back(Tree(dst));
    }
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(trees[1], trees[0]);
}

TEST(Mirror, NothingIsRemovedWithoutTheSwitchAndLinesFollowTheLanguage) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        bool removes;
        const char* absent;  // a line prefix the log never holds
    } cases[] = {
        {"without -m", {}, false, nullptr},
        {"-m under -s", {"-m", "-s"}, false, nullptr},
        {"-m in Russian", {"-m", "-l:r"}, true, "Removed: "},
        {"-m in English", {"-m", "-l:e"}, true, "Удалено: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MakeStaleTree(dir);
        std::string dst = dir / "dst";
        std::vector<std::string> args = c.switches;
        for (const char* a : {"-b:c", "-o:y"}) args.push_back(a);
        args.push_back(dir / "src");
        args.push_back(dst);
        Outcome o = RunLogged(args, dir / "run.log");
        for (const StaleCase& row : StaleCases)
            for (const std::string& item : row.removed) {
                if (!TakenBySource(row, item)) {
                    EXPECT_EQ(Exists(dst + "/" + item), !c.removes) << item;
                }
            }
        if (!c.removes) {
            EXPECT_FALSE(Contains(o.log, "Removed: ")) << o.log;
            EXPECT_FALSE(Contains(o.log, "Удалено: ")) << o.log;
            continue;
        }
        EXPECT_FALSE(Contains(o.log, c.absent)) << o.log;
        bool russian = std::string(c.absent) == "Removed: ";
        EXPECT_TRUE(Contains(o.log, RemovedLine(dst, "old/a/b/file", russian))) << o.log;
        EXPECT_TRUE(Contains(o.log, RemovedLine(dst, "old/", russian))) << o.log;
    }
}

// A stale chain of folders deeper than any path the system takes in one
// call goes whole: every level is reached from the one above it, and each
// line is written whole.
TEST(Mirror, AStaleTreeDeeperThanThePathLimitGoesWhole) {
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    const std::string name(200, 'd');
    const int levels = 40;  // about 8,000 bytes of path
    int fd = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < levels; ++level) {
        int file = openat(fd, "file", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        close(file);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    close(fd);
    Outcome o = RunLogged({"-m", "-b:a", "-l:e", src, dst}, dir / "run.log");
    EXPECT_EQ(o.run.status, 0) << o.run.err;
    EXPECT_TRUE(Listing(dst).empty());
    EXPECT_EQ(Count(o.log, "Removed: "), static_cast<std::size_t>(2 * levels));
    // The lines of the deepest file and folder, whole.
    std::string above = Shown(dst);
    for (int level = 0; level < levels - 1; ++level) above += "\\" + name;
    EXPECT_TRUE(Contains(o.log, "Removed: " + above + "\\file\r\n"));
    EXPECT_TRUE(Contains(o.log, "Removed: " + above + "\\" + name + "\\\r\n"));
}

// A source folder the user of the run cannot list: nothing is removed in
// its copy, and the walk goes on; a stale folder of the destination that
// user cannot list stays, reported.
TEST(Mirror, NothingUnderAFolderWhoseListingFailed) {
    if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
    for (const char* errorAction : {"-b:c", "-b:a"}) {
        SCOPED_TRACE(errorAction);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        Make(dir.path(), {"d:src/A", "d:src/A/B", "f:src/A/B/b", "f:src/A/a", "d:dst/A", "d:dst/A/B",
                          "f:dst/A/B/stale", "f:dst/A/stale", "f:dst/stale", "d:dst/locked", "f:dst/locked/x"});
        RunProgram({"chown", "-R", std::to_string(UnprivilegedId) + ":" + std::to_string(UnprivilegedId), dir.path()});
        ASSERT_EQ(chmod((src + "/A/B").c_str(), 0311), 0);  // may be passed, not listed
        ASSERT_EQ(chown((dst + "/locked").c_str(), 0, 0), 0);
        ASSERT_EQ(chmod((dst + "/locked").c_str(), 0700), 0);
        std::vector<std::string> rootOrder = Listing(dst);
        bool staleFirst = false;
        for (const std::string& name : rootOrder) {
            if (name == "locked") break;
            staleFirst = staleFirst || name == "stale";
        }

        RunOptions asNobody;
        asNobody.uid = UnprivilegedId;
        asNobody.gid = UnprivilegedId;
        asNobody.workingFolder = dir.path();
        RunResult r = RunAclone({"-m", errorAction, "-o:y", "-l:e", "src", "dst"}, asNobody);
        EXPECT_EQ(r.status, Exit(AccessDenied)) << r.out << r.err;
        EXPECT_TRUE(Exists(dst + "/A/B/stale")) << r.out;
        EXPECT_TRUE(Exists(dst + "/locked/x"));
        if (std::string(errorAction) == "-b:c") {
            // The root and A were listed whole: their stale files went.
            EXPECT_FALSE(Exists(dst + "/stale"));
            EXPECT_FALSE(Exists(dst + "/A/stale"));
            EXPECT_TRUE(Contains(r.out, "Access denied: " + Shown(dst + "/locked") + "\\ - directory skipped\n")) << r.out;
            EXPECT_TRUE(Contains(r.out, "Access denied: " + Shown(src + "/A/B") + "\\ - directory skipped\n")) << r.out;
            EXPECT_EQ(Count(r.out, "Removed: "), 2u) << r.out;
        } else {
            // The first error aborts: nothing more is removed or copied.
            EXPECT_TRUE(Contains(r.out, "Access denied: " + Shown(dst + "/locked") + "\\ - operation aborted\n")) << r.out;
            EXPECT_EQ(Exists(dst + "/stale"), !staleFirst);
            EXPECT_EQ(Count(r.out, "Removed: "), staleFirst ? 1u : 0u) << r.out;
            EXPECT_TRUE(Exists(dst + "/A/stale"));
            EXPECT_FALSE(Contains(r.out, " => ")) << r.out;
        }
    }
}

// Sets the immutable flag of a file for the test, and clears it at the end
// whatever happens, so that the tree can be removed.
struct Immutable {
    std::string path;
    bool set = false;
    explicit Immutable(const std::string& p) : path(p) {
        set = !path.empty() && RunProgram({"chattr", "+i", path}).status == 0;
    }
    ~Immutable() {
        if (set) RunProgram({"chattr", "-i", path});
    }
};

// A removal that fails, and an error before the removals, under each error
// policy: the item stays, and so does the folder that holds it; -b:c goes on
// with the rest, -b:a and Cancel remove and copy nothing more; OK in a box
// goes on.
TEST(Mirror, AFailedRemovalIsAnErrorOnThatItem) {
    enum Fault { LockedFile, MountedFolder, MountedSource, EarlierConflict };
    struct Case {
        const char* what;
        Fault fault;
        const char* errorAction;  // nullptr: on a terminal, the box answered
        const char* answer;
        bool goesOn;
        DWORD status;
        const char* line;  // with <item> for the shown path of the item that failed
    } cases[] = {
        // A folder where the source now has a file is no conflict under -m:
        // it goes as a stale item, and the file takes its place.
        {.what = "a folder where the source has a file", .fault = EarlierConflict, .errorAction = "-b:a",
         .answer = nullptr, .goesOn = true, .status = 0, .line = "Removed: <item>\\"},
        {.what = "a stale folder where another file system is mounted", .fault = MountedFolder, .errorAction = "-b:c",
         .answer = nullptr, .goesOn = true, .status = AccessDenied,
         .line = "Access denied: <item>\\ - directory skipped"},
        // The source shows inside the destination: the run stops before it
        // removes anything.
        {.what = "the source folder mounted again in a stale folder", .fault = MountedSource, .errorAction = "-b:c",
         .answer = nullptr, .goesOn = false, .status = BadPath, .line = nullptr},
        {.what = "an immutable file, continue", .fault = LockedFile, .errorAction = "-b:c", .answer = nullptr,
         .goesOn = true, .status = AccessDenied, .line = "Access denied: <item> - file skipped"},
        {.what = "an immutable file, abort", .fault = LockedFile, .errorAction = "-b:a", .answer = nullptr,
         .goesOn = false, .status = AccessDenied, .line = "Access denied: <item> - operation aborted"},
        {.what = "an immutable file, OK in the box", .fault = LockedFile, .errorAction = nullptr, .answer = "o\n",
         .goesOn = true, .status = AccessDenied, .line = "Access denied: <item> - file skipped"},
        {.what = "an immutable file, Cancel in the box", .fault = LockedFile, .errorAction = nullptr, .answer = "c\n",
         .goesOn = false, .status = AccessDenied, .line = "Access denied: <item> - operation aborted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fault != EarlierConflict) SKIP_UNLESS_ROOT("the immutable flag and mounts need root");
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        Make(dir.path(), {"f:src/f", "d:src/sub", "f:src/sub/f", "d:dst/sub", "f:dst/sub/stale", "d:dst/old",
                          "f:dst/old/first", "d:dst/old/item", "f:dst/old/last", "f:dst/stale", "d:src/conflict",
                          "d:dst/conflict"});
        std::string item;
        if (c.fault == LockedFile) {
            // The failing item inside a stale folder, which therefore stays.
            RemoveTree(dst + "/old/item");
            item = dst + "/old/item";
            WriteFileBytes(item, "locked");
        } else if (c.fault == MountedFolder || c.fault == MountedSource) {
            item = dst + "/old/item";
        } else {
            RemoveTree(src + "/conflict");
            WriteFileBytes(src + "/conflict", "a file where the destination has a folder");
            item = dst + "/conflict";
        }
        Immutable locked(c.fault == LockedFile ? item : std::string());
        if (c.fault == LockedFile && !locked.set) GTEST_SKIP() << "chattr +i does not work here";
        bool mounts = c.fault == MountedFolder || c.fault == MountedSource;
        Mounted mounted(mounts ? item : std::string(), c.fault == MountedSource ? src : std::string());
        if (mounts && !mounted.mounted) GTEST_SKIP() << "no mount here";
        if (c.fault == MountedFolder) WriteFileBytes(item + "/on the other file system", "x");
        Snapshot source = Take(src);
        std::vector<std::string> oldOrder = Listing(dst + "/old");
        std::vector<std::string> rootOrder = Listing(dst);

        std::string log;
        std::string err;
        int status;
        if (c.errorAction != nullptr) {
            Outcome o = RunLogged({"-m", c.errorAction, "-o:y", "-l:e", src, dst}, dir / "run.log");
            log = o.log;
            err = o.run.err;
            status = o.run.status;
        } else {
            AnsweredRun t = RunAnsweringBoxes(dir.path(), {"-m", "-o:y", "-l:e", "src", "dst", ">run.log"},
                                              {{"Access denied:\n" + Shown(item), nullptr, c.answer}});
            EXPECT_EQ(t.pausesMet, 1u) << t.shown;
            log = ReadFileBytes(dir / "run.log");
            status = t.status;
        }
        if (c.line == nullptr) {
            EXPECT_TRUE(Contains(err, "Source folder is inside the destination folder")) << err;
            EXPECT_EQ(status, Exit(c.status)) << log;
            EXPECT_EQ(Take(src), source) << "the source is untouched";
            EXPECT_EQ(Listing(dst + "/old"), oldOrder) << "nothing is removed";
            EXPECT_EQ(Listing(dst), rootOrder);
            continue;
        }
        std::string line = c.line;
        line.replace(line.find("<item>"), 6, Shown(item));
        EXPECT_TRUE(Contains(log, line + "\r\n")) << line << "\n" << log;
        EXPECT_EQ(status, Exit(c.status)) << log;
        EXPECT_FALSE(Contains(log, "Directory is not empty")) << log;

        EXPECT_TRUE(Exists(item));
        if (c.fault == MountedFolder) {
            EXPECT_TRUE(Exists(item + "/on the other file system"));
        }
        if (c.fault == MountedSource) {
            EXPECT_EQ(Take(src), source) << "the source is untouched";
        }
        if (c.fault == EarlierConflict) {
            // Every stale item went, and the source's file is in its place.
            EXPECT_FALSE(Exists(dst + "/old"));
            EXPECT_FALSE(Exists(dst + "/stale"));
            EXPECT_FALSE(Exists(dst + "/sub/stale"));
            EXPECT_EQ(ReadFileBytes(item), "a file where the destination has a folder");
            EXPECT_TRUE(Contains(log, Shown(src + "/conflict") + " => " + Shown(item) + "\r\n")) << log;
            continue;
        }
        // The folder that holds the item stays, without a line of its own.
        EXPECT_TRUE(IsFolder(dst + "/old"));
        EXPECT_FALSE(Contains(log, RemovedLine(dst, "old/")));
        // Before the failure everything went; after it, only where the run
        // goes on.
        bool after = false;
        for (const std::string& name : oldOrder) {
            if (name == "item") {
                after = true;
                continue;
            }
            EXPECT_EQ(Exists(dst + "/old/" + name), after && !c.goesOn) << name;
        }
        after = false;
        for (const std::string& name : rootOrder) {
            if (name == "old") after = true;
            if (name == "stale") {
                EXPECT_EQ(Exists(dst + "/stale"), after && !c.goesOn);
            }
        }
        EXPECT_EQ(Exists(dst + "/sub/stale"), !c.goesOn);
        EXPECT_EQ(Exists(dst + "/f"), c.goesOn);
    }
}

}  // namespace
}  // namespace aclone::test::faults
