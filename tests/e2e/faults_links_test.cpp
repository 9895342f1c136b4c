// A destination item replaced by a symbolic link while the run waits, or
// between a copy run and a rights-only run: the link is never followed, and
// nothing outside the destination tree is written or changed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"

namespace aclone::test::faults {
namespace {

// A source tree, and beside it a tree the run must never touch: the same
// names, other data, other owners and modes.
struct Scene {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string outside = dir / "outside";

    Scene() {
        for (const std::string& root : {src, outside}) {
            mkdir(root.c_str(), 0755);
            mkdir((root + "/sub").c_str(), 0755);
            mkdir((root + "/sub/deep").c_str(), 0755);
        }
        mkdir(dst.c_str(), 0755);
        for (const char* name : {"top", "sub/a", "sub/b", "sub/deep/c"}) {
            WriteFileBytes(src + "/" + name, Pattern(5000, 3) + name);
            WriteFileBytes(outside + "/" + name, std::string("outside ") + name);
            chown((outside + "/" + name).c_str(), UnprivilegedId, UnprivilegedId);
            chmod((outside + "/" + name).c_str(), 0604);
        }
        chown((outside + "/sub").c_str(), UnprivilegedId, UnprivilegedId);
        chmod((outside + "/sub").c_str(), 0705);
        WriteFileBytes(outside + "/victim", "a file elsewhere");
        chmod((outside + "/victim").c_str(), 0640);
    }

    // Puts a link to `target` where the destination item `name` is.
    void Swap(const std::string& name, const std::string& target) const {
        std::string path = dst + "/" + name;
        RunProgram({"rm", "-rf", path});
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }
};

TEST(FaultsLinks, LinksPutBetweenACopyRunAndLaterRunsAreNotFollowed) {
    SKIP_UNLESS_ROOT("the tree beside the destination is owned by another user: needs root");
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        unsigned status;
    } cases[] = {
        {"rights only", {"-b:c", "-s"}, 0x008},  // the folder link is a kind conflict
        // A link stands where a folder is to be made: the folder is not
        // found there, in the copy passes and in the rights passes.
        {"copy again", {"-b:c", "-o:y"}, 0x001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        Outcome first = RunLogged({"-b:c", scene.src, scene.dst}, scene.dir / "first.log");
        ASSERT_EQ(first.run.status, 0) << first.log;
        scene.Swap("sub", scene.outside + "/sub");
        scene.Swap("top", scene.outside + "/victim");
        Snapshot before = Take(scene.outside);

        std::vector<std::string> args = c.switches;
        args.push_back(scene.src);
        args.push_back(scene.dst);
        Outcome o = RunLogged(args, scene.dir / "run.log");
        EXPECT_EQ(o.run.status, Exit(c.status)) << o.log;
        EXPECT_EQ(Take(scene.outside), before) << "something outside the destination changed:\n" << o.log;
        EXPECT_FALSE(Contains(o.log, Win(scene.dst + "/sub/"))) << "nothing inside the link is handled:\n" << o.log;
    }
}

// The run waits at a box, the test replaces a destination folder that the
// run has already made or checked by a link to the tree beside it, then
// answers.
TEST(FaultsLinks, AFolderReplacedWhileTheRunWaitsIsNotFollowed) {
    SKIP_UNLESS_ROOT("the tree beside the destination is owned by another user: needs root");
    // After the copy passes have handled sub: the box about a file in the
    // way of sub/deep comes last in them; the rights passes follow.
    {
        Scene scene;
        mkdir((scene.dst + "/sub").c_str(), 0755);
        WriteFileBytes(scene.dst + "/sub/deep", "a file in the way");
        Snapshot before = Take(scene.outside);
        TerminalRun r = RunOnTerminal(
            scene.dir.path(), {"-l:e", "src", "dst"},
            {BoxStep{"File already exists, directory cannot be created:\n" + Win(scene.dst + "/sub/deep"),
                     [&scene] { scene.Swap("sub", scene.outside + "/sub"); }, "o\n"},
             // Neither the times of sub, once its contents are complete, nor
             // the rights pass find a folder at sub: a link is never followed.
             BoxStep{"File, directory or path not found:\n" + Win(scene.dst + "/sub"), nullptr, "o\n"},
             BoxStep{"Copying user access rights:", nullptr, ""},
             BoxStep{"File, directory or path not found:\n" + Win(scene.dst + "/sub"), nullptr, "o\n"}});
        EXPECT_EQ(r.stepsDone, 4u) << r.shown;
        EXPECT_EQ(r.status, Exit(0x009)) << r.shown;
        EXPECT_TRUE(Contains(r.shown, "Copying user access rights:")) << r.shown;
        EXPECT_EQ(Take(scene.outside), before) << "something outside the destination changed:\n" << r.shown;
    }
}

// The run has checked sub and gone into it: the question about the first
// file that sub lists comes before anything of sub is written. The test
// removes sub, puts a link to the tree beside it in its place and answers
// Yes: the run writes nothing there. The folder it went into is gone, so
// each item of it is not found and skipped, and the run goes on.
TEST(FaultsLinks, AFolderReplacedInTheMiddleOfItsCopyIsNotFollowed) {
    SKIP_UNLESS_ROOT("the tree beside the destination is owned by another user: needs root");
    Scene scene;
    mkdir((scene.dst + "/sub").c_str(), 0755);
    std::string first;
    for (const std::string& name : Listing(scene.src + "/sub"))
        if (name != "deep" && first.empty()) first = name;
    WriteFileBytes(scene.dst + "/sub/" + first, "an older copy");
    Snapshot before = Take(scene.outside);
    AnsweredRun r = RunAnsweringBoxes(
        scene.dir.path(), {"-l:e", "src", "dst"},
        {Pause{"File already exists:\n" + Win(scene.dst + "/sub/" + first),
               [&scene] { scene.Swap("sub", scene.outside + "/sub"); }, "y\n"}});
    EXPECT_EQ(r.pausesMet, 1u) << r.shown;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, Exit(0x005)) << r.shown;
    EXPECT_TRUE(Contains(r.shown, "File, directory or path not found: " + Win(scene.dst + "/sub/" + first) +
                                      " - file skipped\n"))
        << r.shown;
    EXPECT_TRUE(Contains(r.shown, "Copying user access rights:")) << "the run goes on:\n" << r.shown;
    EXPECT_EQ(Take(scene.outside), before) << "something outside the destination changed:\n" << r.shown;
}

}  // namespace
}  // namespace aclone::test::faults
