// The built binary doing its job: log files named with ">" and ">>", the
// lines and their ends, and paths with odd bytes or characters that steer
// the direction of text on each channel.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

const std::string CopyHeading = "Copying files and folders:\r\nКопирование файлов и каталогов:\r\n";
const std::string RightsHeading = "Copying user access rights:\r\nКопирование прав доступа пользователей:\r\n";

// A source tree and an empty destination in a temporary folder, which is
// also the current folder of the runs.
struct Job {
    TempDir dir;
    Job() {
        MakeRunFolders(dir);
        WriteFileBytes(dir / "src/a.txt", "a");
    }
    RunResult Run(const std::vector<std::string>& args) {
        RunOptions o;
        o.workingFolder = dir.path();
        o.environment = {"LC_ALL=C.UTF-8"};
        return RunAclone(args, o);
    }
    std::string Log(const std::string& name = "run.log") { return ReadFileBytes(dir / name); }
    std::string Win(const std::string& name) {
        std::string p = "Z:" + (dir / name);
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
};

// Every line end of a log of a run is CR LF.
void ExpectCrLfLines(const std::string& log) {
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i] == '\n') {
            ASSERT_TRUE(i > 0 && log[i - 1] == '\r') << "bare LF at " << i << " in\n" << log;
        }
    EXPECT_TRUE(log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0);
}

TEST(Log, ARunWritesItsLinesIntoTheLogFile) {
    Job job;
    std::string line = job.Win("src/a.txt") + " => " + job.Win("dst/a.txt") + "\r\n";
    RunResult r = job.Run({"-b:c", "src", "dst", ">run.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string log = job.Log();
    ExpectCrLfLines(log);
    EXPECT_EQ(log.compare(0, CopyHeading.size(), CopyHeading), 0) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    std::size_t rights = log.find(RightsHeading);
    ASSERT_NE(rights, std::string::npos) << log;
    EXPECT_NE(log.find(line, rights), std::string::npos) << log;
    EXPECT_EQ(job.Log("dst/a.txt"), "a");
}

TEST(Log, ReplaceAppendAndSecondLogs) {
    struct Case {
        std::vector<std::string> args;
        bool keepsOld;
        bool otherMade;
    } cases[] = {
        {{"-s", "-b:c", "src", "dst", ">run.log"}, false, false},
        {{"-s", "-b:c", ">>run.log", "src", "dst"}, true, false},
        {{"-s", "-b:c", ">>run.log", "src", ">other.log", "dst", ">>other.log"}, true, false},
        {{"-s", "-b:c", ">run.log", ">other.log", "src", "dst"}, false, false},
    };
    for (const Case& c : cases) {
        Job job;
        WriteFileBytes(job.dir / "run.log", "old line\r\n");
        RunResult r = job.Run(c.args);
        std::string where;
        for (const std::string& a : c.args) where += "[" + a + "] ";
        // A second log argument is a warning only: no bit, the first log used.
        EXPECT_EQ(r.status, 1) << where;  // a.txt is missing at the destination
        EXPECT_EQ(r.out, "") << where;
        std::string log = job.Log();
        std::string fresh = log;
        if (c.keepsOld) {
            ASSERT_EQ(log.compare(0, 10, "old line\r\n"), 0) << where;
            fresh = log.substr(10);
        } else {
            EXPECT_EQ(log.find("old line"), std::string::npos) << where;
        }
        EXPECT_EQ(fresh.compare(0, RightsHeading.size(), RightsHeading), 0) << where << log;
        ExpectCrLfLines(log);
        EXPECT_EQ(access((job.dir / "other.log").c_str(), F_OK), -1) << where;
    }
}

TEST(Log, ALogThatCannotBeCreatedFallsBackToTheStandardOutputWithoutATerminal) {
    // Without a terminal the warning box cannot be shown: its text and the
    // answer taken go to the standard error, one line each, in the run's
    // languages. The answer is 0, which is not Cancel, so the lines go to
    // the standard output.
    struct Case {
        std::vector<std::string> language;
        std::string err;  // "@" stands for the log's path
        const char* heading;
    } cases[] = {
        {{"-l:e"},
         "Aclone: Warning: Cannot create log file: @ The standard output will be used for logging\n"
         "Aclone: no terminal, no answer (0)\n",
         "Copying files and folders:\n"},
        {{"-l:r"},
         "Aclone: Предупреждение: Невозможно открыть файл протокола: @ Будет использован стандартный вывод\n"
         "Aclone: нет терминала, ответа нет (0)\n",
         "Копирование файлов и каталогов:\n"},
        {{},
         "Aclone: Warning / Предупреждение: Cannot create log file: @ The standard output will be used for logging "
         "Невозможно открыть файл протокола: @ Будет использован стандартный вывод\n"
         "Aclone: no terminal, no answer (0) / нет терминала, ответа нет (0)\n",
         "Copying files and folders:\nКопирование файлов и каталогов:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language.empty() ? "both languages" : c.language[0]);
        Job job;
        std::vector<std::string> args = c.language;
        args.insert(args.end(), {"-b:c", "src", "dst", ">missing/run.log"});
        RunResult r = job.Run(args);
        EXPECT_EQ(r.status, 0);
        std::string err = c.err;
        const std::string log = job.Win("missing/run.log");
        for (std::size_t at = err.find('@'); at != std::string::npos; at = err.find('@', at + log.size()))
            err.replace(at, 1, log);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out.compare(0, std::strlen(c.heading), c.heading), 0) << r.out;
        EXPECT_NE(r.out.find(job.Win("src/a.txt") + " => " + job.Win("dst/a.txt") + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
        EXPECT_EQ(ReadFileBytes(job.dir / "dst/a.txt"), "a");
    }
}

TEST(Log, ALogOnACharacterDeviceIsNoDiskFile) {
    Job job;
    RunResult r = job.Run({"-b:c", "src", "dst", ">/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Log, PercentSignsAndOddBytesInPathsPassUnchanged) {
    struct Case {
        std::string name;
        std::string shown;  // the name as a line shows it
    } cases[] = {
        {"100%s%n%d", "100%s%n%d"},
        {"%%x%", "%%x%"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        for (bool toLog : {true, false}) {
            Job job;
            WriteFileBytes(job.dir / ("src/" + c.name), "x");
            RunResult r = job.Run({"-l:e", "-b:c", "src", "dst", toLog ? ">run.log" : "-o:y"});
            EXPECT_EQ(r.status, 0) << c.name;
            std::string text = toLog ? job.Log() : r.out;
            std::string line = job.Win("src/") + c.shown + " => " + job.Win("dst/") + c.shown + (toLog ? "\r\n" : "\n");
            EXPECT_NE(text.find(line), std::string::npos) << c.name << "\n" << text;
            EXPECT_EQ(job.Log("dst/" + c.name), "x") << c.name;
        }
    }
}

TEST(Log, DirectionControlsOfANameAreMaskedOnEveryChannel) {
    // A name may reorder what follows it on the screen ("photo", an
    // override, "gpj.exe" shows as "photoexe.jpg"): each character that
    // steers the direction of text is shown as '?', in the log file, on a
    // pipe and on a terminal, in the lines and in the box that asks about
    // the name; the rest of the name stays whole, and the copy keeps its
    // real name.
    const std::vector<std::string> controls = {
        "\xd8\x9c",      // U+061C, the Arabic letter mark
        "\xe2\x80\x8e",  // U+200E, U+200F: the left-to-right and right-to-left marks
        "\xe2\x80\x8f",
        "\xe2\x80\xaa",  // U+202A..U+202E: embeddings, their end, overrides
        "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae",
        "\xe2\x81\xa6",  // U+2066..U+2069: isolates and their end
        "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9",
    };
    const std::string photo = "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe";   // "фото"
    const std::string folder = "\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0";  // "папка"
    enum Channel { LogFile, Pipe, Terminal };
    for (Channel channel : {LogFile, Pipe, Terminal}) {
        SCOPED_TRACE(channel == LogFile ? "log file" : channel == Pipe ? "pipe" : "terminal");
        Job job;
        std::vector<std::pair<std::string, std::string>> names;  // real, shown
        for (std::size_t i = 0; i < controls.size(); ++i)
            names.push_back({std::to_string(i) + photo + controls[i] + "gpj.exe",
                             std::to_string(i) + photo + "?gpj.exe"});
        ASSERT_EQ(mkdir((job.dir / ("src/" + folder + controls[7] + "x")).c_str(), 0755), 0);
        names.push_back({folder + controls[7] + "x/" + photo + controls[11], folder + "?x\\" + photo + "?"});
        for (const auto& [real, shown] : names) WriteFileBytes(job.dir / ("src/" + real), real);
        // The first name exists already: the overwrite question shows it.
        WriteFileBytes(job.dir / ("dst/" + names[0].first), "old");

        std::string output;
        bool answered = channel == Terminal;
        if (channel == Terminal) {
            std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", job.dir.path(), AcloneBinary(),
                                             "-l:e", "-b:c", "src", "dst"};
            PtyOptions o;
            o.environment = {"LC_ALL=C.UTF-8"};
            PtyResult r = RunOnPty(argv, {{"Answer Y, N or C, Enter for No: ", "y\n"}}, o);
            output = WithoutCarriageReturns(r.transcript);
            EXPECT_EQ(r.stepsDone, 1u) << output;
            EXPECT_EQ(r.status, 0x4) << output;  // a file existed
        } else {
            std::vector<std::string> args = {"-l:e", "-b:c", "src", "dst"};
            if (channel == LogFile) args.push_back(">run.log");
            RunResult r = job.Run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            output = r.out + r.err;
            if (channel == LogFile) {
                std::string log = job.Log();
                ExpectCrLfLines(log);
                output += WithoutCarriageReturns(log);
            }
        }
        // The question, then a line for every name.
        const std::string asked = "File already exists:\n" + job.Win("dst/") + names[0].second + "\nOverwrite?";
        const std::string unattended =
            "Aclone: Question: File already exists: " + job.Win("dst/") + names[0].second + " Overwrite?\n";
        EXPECT_NE(output.find(answered ? asked : unattended), std::string::npos) << output;
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string shown = names[i].second;
            std::string line = job.Win("src/") + shown + " => " + job.Win("dst/") + shown + "\n";
            if (i == 0 && !answered) line = "File already exists: " + job.Win("dst/") + shown + " - skipped\n";
            EXPECT_NE(output.find(line), std::string::npos) << line << "\nnot in:\n" << output;
            EXPECT_EQ(ReadFileBytes(job.dir / ("dst/" + names[i].first)), i == 0 && !answered ? "old" : names[i].first);
        }
        const std::string folderLine = job.Win("src/") + folder + "?x\\ => " + job.Win("dst/") + folder + "?x\\\n";
        EXPECT_NE(output.find(folderLine), std::string::npos) << folderLine << "\nnot in:\n" << output;
        for (const std::string& control : controls)
            EXPECT_EQ(output.find(control), std::string::npos) << "a control reached the output:\n" << output;
    }
}

}  // namespace
}  // namespace aclone::test
