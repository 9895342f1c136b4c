// The summary at the end of a run, on a real terminal that is the run's
// standard error: the counts of what the run did, in its languages, and
// nothing of it in a log, a pipe or a file.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// What follows the amount written: the time and, when anything was written
// and any time passed, the rate.
const char* const EnglishTail = R"(\d+\.\d s( \(\d+(\.\d)? (B|kB|MB|GB)/s\))?)";
const char* const EnglishTailNoRate = R"(\d+\.\d s)";
const char* const RussianTail = R"(\d+,\d с( \(\d+(,\d)? (Б|кБ|МБ|ГБ)/с\))?)";
const char* const RussianTailNoRate = R"(\d+,\d с)";

// Whether `line` is a summary line that begins with `head` (its counts and
// its amount, up to the time) and ends with a time and a rate as said.
bool IsSummaryLine(const std::string& line, const std::string& head, bool russian, bool wrote) {
    if (line.compare(0, head.size(), head) != 0) return false;
    const char* tail = russian ? (wrote ? RussianTail : RussianTailNoRate) : (wrote ? EnglishTail : EnglishTailNoRate);
    return std::regex_match(line.substr(head.size()), std::regex(tail));
}

// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

// Whether a text holds anything of a summary, in either language.
bool HasSummary(const std::string& text) {
    return text.find("Copied ") != std::string::npos || text.find("Скопировано ") != std::string::npos ||
           text.find(" written in ") != std::string::npos || text.find("записано ") != std::string::npos;
}

// A source tree of 1500 bytes in three files and a folder, and an empty
// destination, in a folder that is the current folder of the runs.
struct Trees {
    TempDir dir;
    Trees() {
        MakeRunFolders(dir);
        WriteFileBytes(dir / "src/a", std::string(1000, 'a'));
        WriteFileBytes(dir / "src/b", std::string(500, 'b'));
        mkdir((dir / "src/sub").c_str(), 0755);
        WriteFileBytes(dir / "src/sub/c", "");
    }

    // The run on a terminal, through the shell words `how` ("$@": the run).
    PtyResult OnTerminal(const std::string& how, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && " + how, dir.path(), AcloneBinary()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        PtyOptions o;
        o.environment = {"LC_ALL=C.UTF-8"};
        return RunOnPty(argv, {}, o);
    }
};

// What the terminal shows of a run whose other output goes elsewhere.
struct Expected {
    const char* english;  // the English line up to its time; null: none
    const char* russian;  // the Russian line up to its time; null: none
    bool wrote;           // anything was written: a rate may follow the time
};

void ExpectSummary(const std::string& shown, const Expected& e) {
    std::vector<std::string> lines = Lines(shown);
    std::size_t want = (e.english != nullptr) + (e.russian != nullptr);
    ASSERT_EQ(lines.size(), want) << shown;
    std::size_t at = 0;
    if (e.english != nullptr) {
        EXPECT_TRUE(IsSummaryLine(lines[at], e.english, false, e.wrote)) << shown;
        ++at;
    }
    if (e.russian != nullptr) {
        EXPECT_TRUE(IsSummaryLine(lines[at], e.russian, true, e.wrote)) << shown;
    }
}

// A run after run on the same trees, each on what the one before it left,
// with its log to nowhere: what is on the terminal is the summary alone.
TEST(Summary, CountsWhatEachRunDid) {
    Trees t;
    struct Run {
        const char* what;
        std::function<void()> before;  // changes the trees first; may be empty
        std::vector<std::string> switches;
        int status;
        Expected shown;
    } runs[] = {
        {"a copy into an empty folder, both languages",
         nullptr,
         {"-b:c"},
         0,
         {"Copied 4, left 0, removed 0, skipped 0, failed 0; 1.5 kB written in ",
          "Скопировано 4, оставлено 0, удалено 0, пропущено 0, ошибок 0; записано 1,5 кБ за ", true}},
        {"again, overwriting nothing: the files skipped, the folder reused",
         nullptr,
         {"-o:n", "-b:c", "-l:e"},
         0,
         {"Copied 0, left 1, removed 0, skipped 3, failed 0; 0 B written in ", nullptr, false}},
        {"again, updating: everything is current and left, in Russian",
         nullptr,
         {"-o:u", "-b:c", "-l:r"},
         0,
         {nullptr, "Скопировано 0, оставлено 4, удалено 0, пропущено 0, ошибок 0; записано 0 Б за ", false}},
        {"updating after one file changed: that one copied, the others left",
         [&t] { WriteFileBytes(t.dir / "src/a", std::string(2500, 'A')); },
         {"-o:u", "-b:c"},
         0,
         {"Copied 1, left 3, removed 0, skipped 0, failed 0; 2.5 kB written in ",
          "Скопировано 1, оставлено 3, удалено 0, пропущено 0, ошибок 0; записано 2,5 кБ за ", true}},
        {"a folder where a file belongs: that file skipped, the others replaced",
         [&t] {
             RemoveTree(t.dir / "dst/b");
             mkdir((t.dir / "dst/b").c_str(), 0755);
         },
         {"-o:y", "-b:c", "-l:e"},
         8,
         {"Copied 2, left 1, removed 0, skipped 1, failed 0; 2.5 kB written in ", nullptr, true}},
        {"rights only onto a tree that lacks a file: its error skipped",
         [&t] { rmdir((t.dir / "dst/b").c_str()); },
         {"-s", "-b:c", "-l:e"},
         1,
         {"Copied 3, left 0, removed 0, skipped 1, failed 1; 0 B written in ", nullptr, false}},
        {"rights only with the root folder's: each item given its rights counts as copied, in Russian",
         [&t] { WriteFileBytes(t.dir / "dst/b", "b"); },
         {"-s", "-r", "-b:c", "-l:r"},
         0,
         {nullptr, "Скопировано 5, оставлено 0, удалено 0, пропущено 0, ошибок 0; записано 0 Б за ", false}},
        {"the mirror: a stale file and a stale folder with a file in it removed, the changed file copied",
         [&t] {
             WriteFileBytes(t.dir / "dst/stale", "stale");
             mkdir((t.dir / "dst/old").c_str(), 0755);
             WriteFileBytes(t.dir / "dst/old/x", "x");
         },
         {"-m", "-o:u", "-b:c"},
         0,
         {"Copied 1, left 3, removed 3, skipped 0, failed 0; 500 B written in ",
          "Скопировано 1, оставлено 3, удалено 3, пропущено 0, ошибок 0; записано 500 Б за ", true}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        if (run.before) run.before();
        std::vector<std::string> arguments = run.switches;
        arguments.push_back("src");
        arguments.push_back("dst");
        PtyResult r = t.OnTerminal("exec \"$@\" >/dev/null", arguments);
        EXPECT_EQ(r.status, run.status) << r.transcript;
        ExpectSummary(WithoutCarriageReturns(r.transcript), run.shown);
    }
}

// Errors skipped under -b:c and one that stops the run under -b:a, on a
// destination file that not even root may change: the counts agree with
// the lines of the log.
TEST(Summary, CountsTheErrorsSkippedAndTheOneThatStoppedTheRun) {
    SKIP_UNLESS_ROOT("an immutable file needs root");
    struct Case {
        const char* errorRule;
        int status;
        Expected shown;
        std::size_t skippedLines;
        std::size_t abortedLines;
    } cases[] = {
        // sub/b is refused in the copy pass and again in the rights pass.
        {"-b:c", 2, {"Copied 1, left 1, removed 0, skipped 2, failed 2; 1.0 kB written in ", nullptr, true}, 2, 0},
        {"-b:a", 2, {"Copied 1, left 1, removed 0, skipped 0, failed 1; 1.0 kB written in ", nullptr, true}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorRule);
        TempDir dir;
        MakeRunFolders(dir);
        WriteFileBytes(dir / "src/a", std::string(1000, 'a'));
        mkdir((dir / "src/sub").c_str(), 0755);
        WriteFileBytes(dir / "src/sub/b", "new");
        mkdir((dir / "dst/sub").c_str(), 0755);
        WriteFileBytes(dir / "dst/sub/b", "old");
        chmod((dir / "dst/sub/b").c_str(), 0600);
        RunResult frozen = RunProgram({"chattr", "+i", dir / "dst/sub/b"});
        if (frozen.status != 0) GTEST_SKIP() << "chattr +i: " << frozen.err;
        std::vector<std::string> argv = {"sh",  "-c",   "cd \"$0\" && exec \"$@\"", dir.path(), AcloneBinary(),
                                         "-o:y", c.errorRule, "-l:e", "src", "dst", ">run.log"};
        PtyOptions o;
        o.environment = {"LC_ALL=C.UTF-8"};
        PtyResult r = RunOnPty(argv, {}, o);
        RunProgram({"chattr", "-i", dir / "dst/sub/b"});
        EXPECT_EQ(r.status, c.status) << r.transcript;
        ExpectSummary(WithoutCarriageReturns(r.transcript), c.shown);

        std::string log = ReadFileBytes(dir / "run.log");
        EXPECT_FALSE(HasSummary(log)) << log;
        std::size_t skipped = 0;
        std::size_t aborted = 0;
        for (const std::string& line : Lines(log)) {
            if (line.find("Access denied: ") != 0) continue;
            skipped += line.find(" - file skipped\r") != std::string::npos;
            aborted += line.find(" - operation aborted\r") != std::string::npos;
        }
        EXPECT_EQ(skipped, c.skippedLines) << log;
        EXPECT_EQ(aborted, c.abortedLines) << log;
    }
}

// The summary goes to the standard error when that is a terminal, after
// every line of the run, and nowhere else: not to a log named on the command
// line, not to the standard output in a pipe, not to a standard error in a
// file or a pipe; a run that never reached its passes has none.
TEST(Summary, OnlyOnATerminalAndNeverInTheLog) {
    const std::string english = "Copied 4, left 0, removed 0, skipped 0, failed 0; 1.5 kB written in ";
    struct Case {
        const char* what;
        const char* how;                 // runs "$@" in the work folder
        std::vector<std::string> extra;  // more arguments of the run
        std::string lines;               // the file that gets the run's lines, if any
        std::string errors;              // the file that gets the standard error, if any
        bool terminalShowsIt;
    } cases[] = {
        {.what = "everything on the terminal", .how = "exec \"$@\"", .extra = {}, .lines = "", .errors = "",
         .terminalShowsIt = true},
        {.what = "a log file", .how = "exec \"$@\"", .extra = {">run.log"}, .lines = "run.log", .errors = "",
         .terminalShowsIt = true},
        {.what = "a log file that is the terminal", .how = "exec \"$@\"", .extra = {">/dev/tty"}, .lines = "",
         .errors = "", .terminalShowsIt = true},
        {.what = "the standard output into a pipe", .how = "\"$@\" | cat >out.txt", .extra = {}, .lines = "out.txt",
         .errors = "", .terminalShowsIt = true},
        {.what = "the standard output into a file", .how = "exec \"$@\" >out.txt", .extra = {}, .lines = "out.txt",
         .errors = "", .terminalShowsIt = true},
        {.what = "the standard error into a file", .how = "exec \"$@\" 2>err.txt", .extra = {}, .lines = "",
         .errors = "err.txt", .terminalShowsIt = false},
        {.what = "the standard error into a pipe", .how = "\"$@\" 2>&1 >/dev/tty | cat >err.txt", .extra = {},
         .lines = "", .errors = "err.txt", .terminalShowsIt = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trees t;
        std::vector<std::string> arguments = {"-b:c", "-l:e", "src", "dst"};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        PtyResult r = t.OnTerminal(c.how, arguments);
        EXPECT_EQ(r.status, 0) << r.transcript;
        EXPECT_EQ(ReadFileBytes(t.dir / "dst/a").size(), 1000u);
        std::string shown = WithoutCarriageReturns(r.transcript);
        if (!c.lines.empty()) {
            std::string text = ReadFileBytes(t.dir / c.lines);
            EXPECT_NE(text.find(" => "), std::string::npos) << c.lines << ":\n" << text;
            EXPECT_FALSE(HasSummary(text)) << c.lines << ":\n" << text;
        }
        if (!c.errors.empty()) {
            struct stat st;
            ASSERT_EQ(stat((t.dir / c.errors).c_str(), &st), 0);
            EXPECT_EQ(ReadFileBytes(t.dir / c.errors), "");
        }
        if (!c.terminalShowsIt) {
            EXPECT_FALSE(HasSummary(shown)) << shown;
            continue;
        }
        // The last line on the terminal, after every line of the run.
        std::vector<std::string> lines = Lines(shown);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(IsSummaryLine(lines.back(), english, false, true)) << shown;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_FALSE(HasSummary(lines[i])) << shown;
    }

    // No terminal at all: both standard outputs are pipes.
    Trees t;
    RunOptions o;
    o.workingFolder = t.dir.path();
    o.environment = {"LC_ALL=C.UTF-8"};
    RunResult piped = RunAclone({"-b:c", "src", "dst"}, o);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_NE(piped.out.find(" => "), std::string::npos) << piped.out;
    EXPECT_FALSE(HasSummary(piped.out)) << piped.out;

    // A run that stops before its passes (one path: the usage text) has
    // nothing to sum up.
    PtyResult usage = t.OnTerminal("exec \"$@\"", {"src"});
    EXPECT_NE(usage.transcript.find("Usage:"), std::string::npos) << usage.transcript;
    EXPECT_FALSE(HasSummary(usage.transcript)) << usage.transcript;
}

}  // namespace
}  // namespace aclone::test
