// The run's status line on a real terminal, and the bytes the summary counts.
//
// The status line is first drawn half a second into the run, then every
// 200 ms: so that every item of a small tree is due to be drawn however fast
// the machine, the run is made in process on the terminal (RunFunctionOnPty)
// and the seam moves its start back by a quarter of a second at each file it
// opens. Nothing else of the run changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/run.h"
#include "platform/posix/posix.h"
#include "state/counts.h"
#include "state/settings.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

bool HasTrace(const std::string& text) {
    return text.find('\033') != std::string::npos || text.find(" done, ") != std::string::npos ||
           text.find("готово ") != std::string::npos;
}

// The switch that sends the lines to the log `path`.
std::string LogSwitch(const std::string& path) {
    std::string word = ">";
    word += path;
    return word;
}

bool StartsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// A small tree: files of 1000 bytes in the source and in a folder of it.
struct Tree {
    TempDir dir;
    Tree() {
        MakeRunFolders(dir);
        mkdir((dir / "src/sub").c_str(), 0755);
        for (int i = 0; i < 6; ++i) {
            WriteFileBytes(dir / ("src/file" + std::to_string(i) + ".txt"), std::string(1000, 'x'));
            WriteFileBytes(dir / ("src/sub/inner" + std::to_string(i) + ".txt"), std::string(1000, 'y'));
        }
    }
};

// How the in-process run is set up on the terminal.
enum class Errors { OnTerminal, IntoPipe };

// Runs the program in process on a terminal with `args` (one file copied at
// a time, so that the seam's act runs on the run's thread), its start moved
// back at each file it opens.
PtyResult RunOnTerminal(const std::vector<std::string>& args, Errors errors = Errors::OnTerminal,
                        const std::vector<PtyStep>& steps = {}) {
    PtyOptions o;
    o.environment = {"LC_ALL=C.UTF-8"};
    return RunFunctionOnPty(
        [args, errors] {
            std::setlocale(LC_ALL, "");
            SlashSwitches = false;
            SeamReset();
            for (unsigned n = 1; n <= 200; ++n)
                SeamAtSystemCall(SeamSystemCall::Openat, [] {
                    if (RunCounts.startMs >= 250) RunCounts.startMs -= 250;
                }, n);
            if (errors == Errors::IntoPipe) {
                int ends[2];
                if (pipe(ends) != 0 || dup2(ends[1], 2) < 0) return 99;
            }
            std::vector<std::string> words = {"aclone", "-t:1"};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            DWORD status = RunMain(static_cast<int>(words.size()), argv.data());
            std::fflush(stdout);
            return static_cast<int>(status & 0x7F);
        },
        steps, o);
}

TEST(StatusLine, ShownWhileTheRunWorksInEachLanguageAndNeverInTheLog) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        bool toLog;                     // the lines go to run.log
        Errors errors;
        std::vector<std::string> starts;  // what the frames of each pass start with, in order; none: no frame
        const char* item;               // a piece of an item's path in a frame
    } cases[] = {
        {.what = "English, lines in a log", .switches = {"-l:e"}, .toLog = true, .errors = Errors::OnTerminal,
         .starts = {"copy: ", "rights: "}, .item = "\\sub\\inner"},
        {.what = "Russian, lines in a log", .switches = {"-l:r"}, .toLog = true, .errors = Errors::OnTerminal,
         .starts = {"копирование: готово ", "права: готово "}, .item = "\\sub\\inner"},
        {.what = "both languages: the first one", .switches = {}, .toLog = true, .errors = Errors::OnTerminal,
         .starts = {"copy: ", "rights: "}, .item = "\\sub\\inner"},
        {.what = "a dry run says so", .switches = {"-l:e", "-n"}, .toLog = true, .errors = Errors::OnTerminal,
         .starts = {"dry run, copy: ", "dry run, rights: "}, .item = "\\sub\\inner"},
        {.what = "lines on the same terminal", .switches = {"-l:e"}, .toLog = false, .errors = Errors::OnTerminal,
         .starts = {"copy: ", "rights: "}, .item = "\\sub\\inner"},
        {.what = "the standard error into a pipe", .switches = {"-l:e"}, .toLog = true, .errors = Errors::IntoPipe,
         .starts = {}, .item = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        std::vector<std::string> args = c.switches;
        args.push_back(tree.dir / "src");
        args.push_back(tree.dir / "dst");
        if (c.toLog) args.push_back(LogSwitch(tree.dir / "run.log"));
        PtyResult r = RunOnTerminal(args, c.errors);
        EXPECT_EQ(r.status, 0) << r.transcript;
        bool dry = std::find(c.switches.begin(), c.switches.end(), "-n") != c.switches.end();
        EXPECT_EQ(ReadFileBytes(tree.dir / "dst/sub/inner5.txt"), dry ? std::string() : std::string(1000, 'y'));

        std::vector<std::string> frames = Frames(r.transcript);
        if (c.starts.empty()) {
            EXPECT_TRUE(frames.empty()) << r.transcript;
            EXPECT_FALSE(HasTrace(r.transcript)) << r.transcript;
        } else {
            // Every frame starts as its pass says, the passes in order, the
            // items done count up, and an item's path is shown.
            std::size_t pass = 0;
            bool itemShown = false;
            for (const std::string& frame : frames) {
                if (pass + 1 < c.starts.size() && StartsWith(frame, c.starts[pass + 1])) ++pass;
                EXPECT_TRUE(StartsWith(frame, c.starts[pass])) << frame;
                itemShown = itemShown || frame.find(c.item) != std::string::npos;
            }
            EXPECT_EQ(pass + 1, c.starts.size()) << r.transcript;
            EXPECT_TRUE(itemShown) << r.transcript;
            EXPECT_EQ(frames.empty() ? std::string() : frames.front().substr(0, c.starts[0].size()), c.starts[0]);
        }
        // The summary starts on a clean line, and the screen keeps nothing
        // of the status line: every line of the run is whole.
        for (const std::string& line : ScreenLines(r.transcript)) EXPECT_FALSE(HasTrace(line)) << line;
        if (c.errors == Errors::OnTerminal) {
            bool russian = !c.switches.empty() && c.switches[0] == "-l:r";
            std::size_t summary = r.transcript.find(!russian ? (dry ? "Dry run, " : "Copied 1") : "Скопировано 1");
            ASSERT_NE(summary, std::string::npos) << r.transcript;
            std::string before = r.transcript.substr(0, summary);
            EXPECT_TRUE(before.ends_with("\n") || before.ends_with("\r\033[K")) << r.transcript;
        }
        if (c.toLog) {
            std::string log = ReadFileBytes(tree.dir / "run.log");
            EXPECT_NE(log.find("inner5.txt"), std::string::npos) << log;
            EXPECT_FALSE(HasTrace(log)) << log;
        } else {
            // Each line of an item comes after the status line is erased.
            for (const std::string& frame : frames) {
                std::size_t at = r.transcript.find(frame);
                std::size_t next = r.transcript.find('\n', at);
                std::size_t erased = r.transcript.find("\r\033[K", at);
                EXPECT_LT(erased, next) << frame;
            }
        }
    }
}

// A box asks on a clean line: the status line is erased before it.
TEST(StatusLine, ErasedBeforeABox) {
    Tree tree;
    WriteFileBytes(tree.dir / "dst/file3.txt", "old");
    const std::string question = "File already exists:\r\n";
    PtyResult r = RunOnTerminal({"-l:e", tree.dir / "src", tree.dir / "dst", LogSwitch(tree.dir / "run.log")},
                                Errors::OnTerminal, {PtyStep{"Overwrite?", "y\n"}});
    EXPECT_EQ(r.stepsDone, 1u) << r.transcript;
    EXPECT_EQ(ReadFileBytes(tree.dir / "dst/file3.txt"), std::string(1000, 'x'));
    std::size_t box = r.transcript.find(question);
    ASSERT_NE(box, std::string::npos) << r.transcript;
    std::size_t frame = r.transcript.find(" done, ");
    ASSERT_LT(frame, box) << r.transcript;  // the line was there before the box
    // On the screen, the box's first line holds its text alone.
    bool clean = false;
    for (const std::string& line : ScreenLines(r.transcript))
        if (line.find("File already exists:") != std::string::npos) clean = line.find("File already exists:") <= 3;
    EXPECT_TRUE(clean) << r.transcript;
    std::size_t erased = r.transcript.rfind("\r\033[K", box);
    ASSERT_NE(erased, std::string::npos);
    EXPECT_EQ(r.transcript.find(" done, ", erased), r.transcript.find(" done, ", box)) << r.transcript;
}

// The summary counts the data a copy writes, and a dry run the data it
// would write: a sparse file of 1 GB with 1 MiB of data is 1.0 MB, on a
// file system whose copy writes the data (ext4) and on one that shares
// extents (btrfs).
TEST(StatusLine, TheSummaryCountsTheDataWrittenNotTheHoles) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    struct Case {
        const char* what;
        MountKind kind;
        std::uint64_t bytes;
    } cases[] = {
        {"ext4", MountKind::Ext4, 0},
        {"btrfs, shared extents", MountKind::Btrfs, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchMount volume(c.kind, c.bytes);
        if (!volume.ready()) {
            ADD_FAILURE() << "no " << c.what << ": " << volume.skipReason();
            continue;
        }
        mkdir((volume / "src").c_str(), 0755);
        mkdir((volume / "dst").c_str(), 0755);
        int fd = open((volume / "src/sparse.img").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string data(1 << 20, 'd');
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 512 << 20), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(ftruncate(fd, 1000000000), 0);
        close(fd);
        WriteFileBytes(volume / "src/small.txt", std::string(100, 's'));
        for (bool dry : {true, false}) {
            std::vector<std::string> argv = {AcloneBinary(), "-l:e", volume / "src", volume / "dst",
                                             LogSwitch(volume / "run.log")};
            if (dry) argv.insert(argv.begin() + 1, "-n");
            PtyOptions o;
            o.environment = {"LC_ALL=C.UTF-8"};
            o.timeoutSeconds = 120;
            PtyResult r = RunOnPty(argv, {}, o);
            EXPECT_EQ(r.status, 0) << r.transcript;
            // 1048576 + 100 bytes.
            EXPECT_NE(r.transcript.find(dry ? "; 1.0 MB to write;" : "; 1.0 MB written in "), std::string::npos)
                << r.transcript;
        }
        struct stat st;
        ASSERT_EQ(stat((volume / "dst/sparse.img").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 1000000000);
        EXPECT_LT(st.st_blocks * 512, 8 << 20);
    }
}

}  // namespace
}  // namespace aclone::test
