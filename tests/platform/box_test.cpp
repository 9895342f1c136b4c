// Message boxes on a real pseudo-terminal, and without one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/tempdir.h"

namespace aclone {
namespace {

using test::PtyResult;
using test::PtyStep;
using test::RunFunctionOnPty;

const char* const LogText = "Cannot create log file:\nZ:\\srv\\log.txt\nThe standard output will be used for logging";

struct BoxCase {
    const char* name;
    UINT style;
    std::vector<PtyStep> steps;
    int answer;
    std::vector<std::string> shown;  // pieces of the transcript, in this order
};

TEST(MessageBox, AnswersOnATerminal) {
    const std::string okCancel = "Answer O or C, Enter for OK: ";
    const std::string yesNo = "Answer Y, N or C, Enter for No: ";
    const BoxCase cases[] = {
        {"error, Enter", MB_ICONERROR, {{"Press Enter for OK: ", "\n"}}, IDOK,
         {"== Aclone: Error ==\n", LogText, "\n[O] OK (default)\n", "Press Enter for OK: "}},
        {"error, end of input", MB_ICONERROR, {{"Enter for OK: ", "", true}}, IDOK, {"[O] OK (default)"}},
        {"warning, o", MB_ICONWARNING, {{"Enter for OK: ", "o\n"}}, IDOK, {"== Aclone: Warning =="}},
        {"ok/cancel, Enter", MB_ICONWARNING | MB_OKCANCEL, {{okCancel, "\n"}}, IDOK,
         {"== Aclone: Warning ==\n", "[O] OK (default)   [C] Cancel\n", okCancel}},
        {"ok/cancel, C", MB_ICONWARNING | MB_OKCANCEL, {{okCancel, "C\n"}}, IDCANCEL, {}},
        {"ok/cancel, word", MB_ICONWARNING | MB_OKCANCEL, {{okCancel, " cancel \n"}}, IDCANCEL, {}},
        {"ok/cancel, end of input", MB_ICONWARNING | MB_OKCANCEL, {{okCancel, "", true}}, IDCANCEL, {}},
        {"ok/cancel, typed then end of input", MB_ICONWARNING | MB_OKCANCEL, {{okCancel, "c", true}}, IDCANCEL, {}},
        {"ok/cancel, wrong then right", MB_ICONWARNING | MB_OKCANCEL, {{okCancel, "x\n"}, {okCancel, "o\n"}}, IDOK,
         {okCancel, "x", okCancel}},
        {"ok/cancel, second default", MB_ICONWARNING | MB_OKCANCEL | MB_DEFBUTTON2,
         {{"Enter for Cancel: ", "\n"}}, IDCANCEL, {"[O] OK   [C] Cancel (default)\n"}},
        {"question, Enter", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2, {{yesNo, "\n"}}, IDNO,
         {"== Aclone: Question ==\n", "[Y] Yes   [N] No (default)   [C] Cancel\n", yesNo}},
        {"question, y", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2, {{yesNo, "y\n"}}, IDYES, {}},
        {"question, Y", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2, {{yesNo, "Y\n"}}, IDYES, {}},
        {"question, n", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2, {{yesNo, "n\n"}}, IDNO, {}},
        {"question, c", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2, {{yesNo, "c\n"}}, IDCANCEL, {}},
        {"question, end of input", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2, {{yesNo, "", true}}, IDCANCEL,
         {}},
        {"question, wrong twice", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2,
         {{yesNo, "maybe\n"}, {yesNo, "ok\n"}, {yesNo, "yes\n"}}, IDYES, {}},
    };
    for (const BoxCase& c : cases) {
        UINT style = c.style;
        PtyResult r = RunFunctionOnPty([style] { return MessageBoxA(nullptr, LogText, "Aclone", style); }, c.steps);
        std::string shown = test::WithoutCarriageReturns(r.transcript);
        EXPECT_EQ(r.status, c.answer) << c.name << "\n" << shown;
        EXPECT_EQ(r.stepsDone, c.steps.size()) << c.name;
        std::size_t at = 0;
        for (const std::string& piece : c.shown) {
            std::size_t found = shown.find(piece, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << piece << "\" in\n" << shown;
            if (found != std::string::npos) at = found + piece.size();
        }
    }
}

TEST(MessageBox, LinesWrittenBeforeComeFirst) {
    PtyResult r = RunFunctionOnPty(
        [] {
            std::printf("line without its end");  // still in the stream's buffer
            return MessageBoxA(nullptr, "text", "Aclone", MB_ICONERROR);
        },
        {{"Enter for OK: ", "\n"}});
    EXPECT_EQ(r.status, IDOK);
    std::size_t line = r.transcript.find("line without its end");
    std::size_t box = r.transcript.find("== Aclone");
    ASSERT_NE(line, std::string::npos);
    ASSERT_NE(box, std::string::npos);
    EXPECT_LT(line, box);
}

TEST(MessageBox, NeverOnTheStandardOutput) {
    // Standard output to a file, the terminal still the controlling one.
    test::TempDir dir;
    const std::string file = dir / "out";
    PtyResult r = RunFunctionOnPty(
        [file] {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) return 100;
            return MessageBoxA(nullptr, "to the terminal", "Aclone", MB_ICONWARNING | MB_OKCANCEL);
        },
        {{"Enter for OK: ", "c\n"}});
    EXPECT_EQ(r.status, IDCANCEL);
    EXPECT_NE(r.transcript.find("to the terminal"), std::string::npos);
    EXPECT_EQ(test::ReadFileBytes(file), "");
}

TEST(MessageBox, ShownInTheTerminalsCharacterSet) {
    // "Невозможно открыть файл протокола" in UTF-8, shown on a KOI8-R terminal.
    const char* text = "\xd0\x9d\xd0\xb5\xd0\xb2\xd0\xbe\xd0\xb7\xd0\xbc\xd0\xbe\xd0\xb6\xd0\xbd\xd0\xbe";
    const std::string koi8 = "\xee\xc5\xd7\xcf\xda\xcd\xcf\xd6\xce\xcf";
    PtyResult r = RunFunctionOnPty(
        [text] {
            if (std::setlocale(LC_ALL, "ru_RU.KOI8-R") == nullptr) return 100;
            return MessageBoxA(nullptr, text, "Aclone", MB_ICONERROR);
        },
        {{"Enter for OK: ", "\n"}});
    ASSERT_NE(r.status, 100) << "locale ru_RU.KOI8-R is missing";
    EXPECT_EQ(r.status, IDOK);
    EXPECT_NE(r.transcript.find(koi8), std::string::npos) << r.transcript;
    EXPECT_EQ(r.transcript.find(text), std::string::npos);
}

TEST(MessageBox, TheProgramAsksOnItsTerminalInTheLocalesCharacterSet) {
    // A log file that cannot be created: the program's warning box, on the
    // terminal of a KOI8-R locale; Enter uses the standard output, which is
    // that terminal too.
    test::TempDir dir;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    test::WriteFileBytes(dir / "src/f", "x");
    test::PtyOptions options;
    options.environment = {"LC_ALL=ru_RU.KOI8-R"};
    const std::string prompt = "Answer O or C, Enter for OK: ";
    const std::string koi8Cannot = "\xee\xc5\xd7\xcf\xda\xcd\xcf\xd6\xce\xcf";  // "Невозможно"
    const std::string koi8Copying = "\xeb\xcf\xd0\xc9\xd2\xcf\xd7\xc1\xce\xc9\xc5";  // "Копирование"
    const std::string log = std::string(">") + (dir / "missing/log");
    test::PtyResult r =
        test::RunOnPty({test::AcloneBinary(), dir / "src", dir / "dst", "-b:a", log}, {{prompt, "\n"}}, options);
    EXPECT_EQ(r.status, 0) << r.transcript;
    std::string shown = test::WithoutCarriageReturns(r.transcript);
    std::size_t box = shown.find("== Aclone: Warning ==\nCannot create log file:\n");
    EXPECT_NE(box, std::string::npos) << shown;
    const std::string russianHalf = std::string("\nThe standard output will be used for logging\n\n") + koi8Cannot;
    EXPECT_NE(shown.find(russianHalf), std::string::npos) << shown;
    // After the answer, the lines go to the terminal, converted.
    std::size_t heading = shown.find(std::string("Copying files and folders:\n") + koi8Copying);
    EXPECT_NE(heading, std::string::npos) << shown;
    EXPECT_LT(box, heading);
    EXPECT_NE(shown.find("src\\f => "), std::string::npos) << shown;
}

TEST(MessageBox, ControlCharactersOfANameNeverReachTheTerminal) {
    // A path with an escape sequence, a bell, a carriage return and a C1
    // control in its UTF-8 form: shown as '?', line feeds and tabs kept.
    PtyResult r = RunFunctionOnPty(
        [] {
            return MessageBoxA(nullptr, "Access denied:\nZ:\\a\x1b]0;title\x07\rb\xc2\x9b" "2J\tc\x7f", "Aclone",
                               MB_ICONWARNING | MB_OKCANCEL);
        },
        {{"Enter for OK: ", "\n"}});
    EXPECT_EQ(r.status, IDOK);
    std::string shown = test::WithoutCarriageReturns(r.transcript);
    EXPECT_NE(shown.find("Access denied:\nZ:\\a?]0;title??b?2J\tc?\n"), std::string::npos) << shown;
    EXPECT_EQ(r.transcript.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.transcript.find('\x07'), std::string::npos);
}

// Runs `body` in a child of its own session, without a controlling
// terminal and with standard input from /dev/null (and its standard error
// into the file `errorFile` when one is named); returns its status, or -1
// when it did not end within five seconds (it is killed then).
int WithoutTerminal(const std::function<int()>& body, const std::string& errorFile = std::string()) {
    pid_t pid = fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        if (!errorFile.empty()) {
            int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0) _exit(0xFE);
            dup2(err, 2);
        }
        _exit(body() & 0xFF);
    }
    int status = 0;
    for (int waited = 0; waited < 5000; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST(MessageBox, WithoutATerminalAnswersZeroAtOnce) {
    EXPECT_EQ(WithoutTerminal([] { return MessageBoxA(nullptr, "x", "Aclone", MB_ICONQUESTION | MB_YESNOCANCEL); }),
              0);
    EXPECT_EQ(WithoutTerminal([] { return MessageBoxA(nullptr, "x", "Aclone", MB_ICONERROR); }), 0);
}

TEST(MessageBox, WithoutATerminalTheTextAndTheAnswerGoToTheStandardError) {
    struct Case {
        const char* text;
        UINT style;
        const char* lines;
    } cases[] = {
        {LogText, MB_ICONWARNING | MB_OKCANCEL,
         "Aclone: Warning: Cannot create log file: Z:\\srv\\log.txt The standard output will be used for logging\n"
         "Aclone: no terminal, no answer (0)\n"},
        {"File already exists:\nZ:\\d\\a.txt\nOverwrite?", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2,
         "Aclone: Question: File already exists: Z:\\d\\a.txt Overwrite?\nAclone: no terminal, no answer (0)\n"},
        // Both languages: the empty line between them is one blank too.
        {"Source and destination are the same folder\n\nИсходный и целевой каталоги совпадают\n", MB_ICONERROR,
         "Aclone: Error: Source and destination are the same folder Исходный и целевой каталоги совпадают\n"
         "Aclone: no terminal, answered: OK\n"},
        // A name cannot drive a terminal that reads the standard error.
        {"Access denied:\nZ:\\a\x1b]0;t\x07\rb", MB_ICONWARNING | MB_OKCANCEL,
         "Aclone: Warning: Access denied: Z:\\a?]0;t??b\nAclone: no terminal, no answer (0)\n"},
        {"", MB_OK, "Aclone\nAclone: no terminal, answered: OK\n"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        std::string file = dir / "err";
        EXPECT_EQ(WithoutTerminal([&c] { return MessageBoxA(nullptr, c.text, "Aclone", c.style); }, file), 0)
            << c.lines;
        EXPECT_EQ(test::ReadFileBytes(file), c.lines);
    }
}

TEST(MessageBox, SeamScriptsAndFails) {
    SeamAnswerBoxes({IDYES});
    EXPECT_EQ(MessageBoxA(nullptr, "question", "Aclone", 0x123), IDYES);
    EXPECT_EQ(MessageBoxA(nullptr, "more", "Aclone", 0x10), 0);  // the script is spent
    ASSERT_EQ(SeamBoxes().size(), 2u);
    EXPECT_EQ(SeamBoxes()[0].text, "question");
    EXPECT_EQ(SeamBoxes()[0].caption, "Aclone");
    EXPECT_EQ(SeamBoxes()[0].style, 0x123u);
    SeamReset();
    SeamFail(SeamCall::MessageBoxA, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(MessageBoxA(nullptr, "x", "Aclone", 0x10), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    SeamReset();
    EXPECT_EQ(GetActiveWindow(), nullptr);
}

}  // namespace
}  // namespace aclone
