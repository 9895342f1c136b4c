// -x:PATTERN on real trees: an item that a pattern matches (by name, or by
// its path below the run folder) is left out with all it holds: not copied,
// no rights, no line; under -m the destination's item of that name or path
// stays with what it holds, and so does every folder that holds one. -x
// without a pattern is a bad switch, and beside -m it stops the run. Every
// row runs under -n first: the same lines and code, and nothing changed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"

namespace aclone::test::faults {
namespace {

struct ExcludeCase {
    const char* what;
    std::vector<std::string> make;     // below the run's folder: src/..., dst/...
    std::vector<std::string> args;     // before the two paths
    std::vector<std::string> present;  // below dst after the run
    std::vector<std::string> absent;   // below dst after the run
    std::vector<std::string> unnamed;  // no line names these (below src or dst)
    int code = 0;
};

const ExcludeCase ExcludeCases[] = {
    {"by name, at any depth",
     {"f:src/a.tmp", "f:src/keep", "d:src/sub", "f:src/sub/b.tmp", "f:src/sub/c"},
     {"-x:*.tmp"},
     {"keep", "sub/c"},
     {"a.tmp", "sub/b.tmp"},
     {"a.tmp", "sub/b.tmp"}},
    {"a folder by name: nothing below it is read",
     {"d:src/.snapshot", "f:src/.snapshot/one", "d:src/.snapshot/deep", "f:src/.snapshot/deep/two", "f:src/f"},
     {"-x:.snapshot"},
     {"f"},
     {".snapshot"},
     {".snapshot"}},
    {"by path below the run folder",
     {"d:src/projects", "d:src/projects/old", "f:src/projects/old/x", "f:src/projects/new", "d:src/old",
      "f:src/old/y"},
     {"-x:projects\\old"},
     {"projects/new", "old/y"},
     {"projects/old"},
     {"projects/old"}},
    {"a leading backslash anchors at the run folder",
     {"d:src/cache", "f:src/cache/c", "d:src/sub", "d:src/sub/cache", "f:src/sub/cache/d"},
     {"-x:\\cache"},
     {"sub/cache/d"},
     {"cache"},
     {"src/cache"}},
    {"? and [...] with a range and a negation, several patterns",
     {"f:src/a1", "f:src/a22", "f:src/b5", "f:src/b9", "f:src/c7", "f:src/A1"},
     {"-x:a?", "-x:b[0-5]", "-x:[!abA]7"},
     {"a22", "b9", "A1"},
     {"a1", "b5", "c7"},
     {"src/a1", "src/b5", "src/c7"}},
    {"-m leaves the destination's excluded item, with what it holds",
     {"f:src/f", "d:dst/$RECYCLE.BIN", "f:dst/$RECYCLE.BIN/gone", "f:dst/stale", "f:dst/x.tmp"},
     {"-m", "-x:$RECYCLE.BIN", "-x:*.tmp"},
     {"f", "$RECYCLE.BIN/gone", "x.tmp"},
     {"stale"},
     {"$RECYCLE.BIN", "x.tmp"}},
    {"-m keeps a stale folder that holds an excluded item, and says nothing of it",
     {"d:dst/old", "f:dst/old/keep.tmp", "f:dst/old/other", "d:dst/old/sub", "f:dst/old/sub/y"},
     {"-m", "-x:*.tmp"},
     {"old/keep.tmp"},
     {"old/other", "old/sub"},
     {"keep.tmp", "dst/old\r", "dst/old\\\r"}},
    {"-m with a path pattern protects that one path only",
     {"d:src/a", "d:dst/a", "d:dst/a/lost+found", "f:dst/a/lost+found/x", "d:dst/lost+found", "f:dst/lost+found/y"},
     {"-m", "-x:a\\lost+found"},
     {"a/lost+found/x"},
     {"lost+found"},
     {"a/lost+found"}},
    {"-x without a pattern is a bad switch", {"f:src/f"}, {"-x"}, {"f"}, {}, {}, 0x10},
    {"-x: beside -m stops the run: nothing removed, nothing copied",
     {"f:src/f", "f:dst/stale"},
     {"-m", "-x:"},
     {"stale"},
     {"f"},
     {"stale", "src/f"},
     0x10},
};

TEST(Exclude, TheDryRunAndTheRunLeaveOutWhatThePatternsMatch) {
    for (const ExcludeCase& c : ExcludeCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        Make(dir.path(), c.make);
        if (HasFatalFailure()) return;
        std::vector<std::string> args = {"-b:c", "-o:y"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(src);
        args.push_back(dst);
        std::vector<std::string> dry = args;
        dry.insert(dry.begin(), "-n");
        Snapshot before = Take(dst);
        RunResult preview = RunAclone(dry);
        EXPECT_EQ(Take(dst), before) << "the dry run changed the destination";
        RunResult run = RunAclone(args);
        EXPECT_EQ(preview.status, c.code) << preview.out << preview.err;
        EXPECT_EQ(run.status, c.code) << run.out << run.err;
        EXPECT_EQ(preview.out, run.out);
        for (const std::string& item : c.present) EXPECT_TRUE(Exists(dst + "/" + item)) << item;
        for (const std::string& item : c.absent) EXPECT_FALSE(Exists(dst + "/" + item)) << item;
        for (const std::string& item : c.unnamed) {
            std::string shown = Shown(dir.path() + "/" + item);
            bool below = item.rfind("src/", 0) == 0 || item.rfind("dst/", 0) == 0;
            if (!below) shown = item;
            // A name alone: no line holds it anywhere; a path: no line names it.
            for (std::string w : {shown}) {
                std::size_t slash;
                while ((slash = w.find('/')) != std::string::npos) w[slash] = '\\';
                EXPECT_EQ(run.out.find(w), std::string::npos) << w << "\n" << run.out;
            }
        }
    }
}

}  // namespace
}  // namespace aclone::test::faults
