// The built binary doing its job: log files named with ">" and ">>", the
// lines and their ends, and paths with odd bytes on each channel.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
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
    Job job;
    // Without a terminal the warning box cannot be shown: its text and the
    // answer taken go to the standard error, one line each. The answer is 0,
    // which is not Cancel, so the lines go to the standard output.
    RunResult r = job.Run({"-l:e", "-b:c", "src", "dst", ">missing/run.log"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Aclone: Warning: Cannot create log file: " + job.Win("missing/run.log") +
                         " The standard output will be used for logging\n"
                         "Aclone: no terminal, no answer (0)\n");
    EXPECT_EQ(r.out.compare(0, 27, "Copying files and folders:\n"), 0) << r.out;
    EXPECT_NE(r.out.find(job.Win("src/a.txt") + " => " + job.Win("dst/a.txt") + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(ReadFileBytes(job.dir / "dst/a.txt"), "a");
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

}  // namespace
}  // namespace aclone::test
