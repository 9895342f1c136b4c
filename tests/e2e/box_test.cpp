// The binary on a real terminal: its boxes, what they show, how the
// answers steer the run, and the lines that come before them.
#include <iconv.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/tempdir.h"
#include "support/usage_text.h"

namespace aclone::test {
namespace {

// Each instance owns a temporary folder of its own, so a run never meets files left by an earlier
// case. The tests can pass relative paths such as src and missing/run.log because Run changes into
// that folder before it starts the binary.
struct Job {
    TempDir dir;
    Job() {
        MakeRunFolders(dir);
        WriteFileBytes(dir / "src/a.txt", "a");
    }
    // The shell takes the folder as $0 and the binary with its arguments as "$@". The quotes keep
    // an empty argument as an argument and >one as plain text, not a redirection. With exec the
    // binary replaces the shell, so the status is its own.
    PtyResult Run(std::vector<std::string> args, const std::vector<PtyStep>& steps) {
        // The terminal's child starts in the test's folder: change into ours.
        std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(), AcloneBinary()};
        argv.insert(argv.end(), args.begin(), args.end());
        PtyOptions o;
        o.environment = {"LC_ALL=C.UTF-8"};
        return RunOnPty(argv, steps, o);
    }
};

// A text as the terminal shows it: every line feed after a carriage return.
std::string Tty(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Exit status as Linux keeps it.
int Exit(unsigned status) {
    // From 0x100 up, the low seven bits are kept and 0x80 is set, so 0x200 becomes 128. A plain
    // cut to eight bits would turn it into 0, which reads as success.
    return status < 0x100 ? static_cast<int>(status) : static_cast<int>((status & 0x7F) | 0x80);
}

TEST(Boxes, StartUpBoxesOnTheTerminal) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;  // in this order on the terminal
        int status;
    } cases[] = {
        {{"a", "b", "c"},
         {"Too many path arguments or syntax error in command line\n\n"
          "Указано слишком много путей или синтаксическая ошибка в командной строке",
          "Aclone 1.1 - Copying files with user access rights"},
         0x20},
        {{"-z", "-l:e"},
         {"Invalid switch: -z - ignored\n\nНедопустимый ключ: -z - ключ пропущен",
          "Aclone 1.1 - Copying files with user access rights"},
         0x10},
        {{"-l:r", "-o:q", "a", ">one", ">two"},
         {"Недопустимое значение ключа: -o:q - ключ пропущен", "Многократно задан файл протокола - пропущен"},
         0x10},
        {{"-l:e", ""},
         {"Unicode path convertion failed\nProbably a syntax error in command line",
          "Aclone 1.1 - Copying files with user access rights"},
         0x20},
    };
    for (const Case& c : cases) {
        Job job;
        std::vector<PtyStep> steps;
        // Each box is answered with Enter; the usage text asks nothing.
        for (const std::string& s : c.shown)
            steps.push_back(PtyStep{Tty(s), s.compare(0, 10, "Aclone 1.1") == 0 ? "" : "\n"});
        PtyResult r = job.Run(c.args, steps);
        std::string where;
        // The brackets make an empty argument visible: the last case prints as [-l:e] [].
        for (const std::string& a : c.args) where += "[" + a + "] ";
        EXPECT_EQ(r.stepsDone, steps.size()) << where << "\n" << WithoutCarriageReturns(r.transcript);
        EXPECT_EQ(r.status, c.status) << where;
        // The third case expects no usage text among its steps, so for it only this line looks for
        // the program's name.
        EXPECT_NE(r.transcript.find("Aclone"), std::string::npos);
    }
}

TEST(Boxes, TheLogFileBoxDecidesWhereTheLinesGo) {
    struct Case {
        // Cancel ends the run with 128 and no copy heading. A bare Enter must act like o: status
        // 0, with the log lines on the terminal.
        const char* key;
        int status;
        bool linesOnTerminal;
    } cases[] = {{"c\n", Exit(0x200), false}, {"o\n", 0, true}, {"\n", 0, true}};
    for (const Case& c : cases) {
        Job job;
        std::string log = "Z:" + (job.dir / "missing/run.log");
        // The box shows the path in drive form: /t/missing/run.log is expected as
        // Z:\t\missing\run.log.
        for (char& ch : log)
            if (ch == '/') ch = '\\';
        // The first step only waits for the message. The key belongs to the second, so it is held
        // back until the Cancel button has appeared.
        PtyResult r = job.Run({"-b:a", "src", "dst", ">missing/run.log"},
                              {PtyStep{Tty("Cannot create log file:\n" + log + "\nThe standard output will be used for "
                                           "logging\n\nНевозможно открыть файл протокола:\n" + log +
                                           "\nБудет использован стандартный вывод"),
                                       ""},
                               PtyStep{"Cancel", c.key}});
        std::string shown = WithoutCarriageReturns(r.transcript);
        EXPECT_EQ(r.stepsDone, 2u) << shown;
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(shown.find("Copying files and folders:") != std::string::npos, c.linesOnTerminal) << shown;
    }
}

TEST(Boxes, LinesWrittenBeforeABoxComeBeforeIt) {
    // A missing source: the copy heading is written, then the walk's error
    // box asks; OK skips, and every later pass asks again.
    Job job;
    std::vector<PtyStep> steps;
    for (int pass = 0; pass < 4; ++pass) steps.push_back(PtyStep{Tty("File, directory or path not found:\nZ:"), "o\n"});
    PtyResult r = job.Run({"-l:e", "missing", "dst"}, steps);
    std::string shown = WithoutCarriageReturns(r.transcript);
    EXPECT_EQ(r.stepsDone, 4u) << shown;
    EXPECT_EQ(r.status, 1) << shown;
    std::size_t heading = shown.find("Copying files and folders:");
    std::size_t box = shown.find("File, directory or path not found:\nZ:");
    std::size_t rights = shown.find("Copying user access rights:");
    ASSERT_NE(heading, std::string::npos) << shown;
    ASSERT_NE(rights, std::string::npos) << shown;
    // A heading still held in a buffer when the box opens would land after it and fail here. If
    // the box text is absent, box is npos, the largest value, and the next comparison fails.
    EXPECT_LT(heading, box);
    EXPECT_LT(box, rights);
    EXPECT_NE(shown.find("missing\\ - directory skipped\n", box), std::string::npos) << shown;
}


TEST(Boxes, TheTerminalGetsTheLocaleCharacterSet) {
    // The Russian usage text on a terminal in a KOI8-R locale.
    std::string expected = UsageText(1, "\n");
    iconv_t cd = iconv_open("KOI8-R", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // The UTF-8 length is room enough, since KOI8-R spends one byte on each character.
    std::string koi8(expected.size(), '\0');
    char* in = expected.data();
    std::size_t inLeft = expected.size(), outLeft = koi8.size();
    char* out = koi8.data();
    ASSERT_NE(iconv(cd, &in, &inLeft, &out, &outLeft), static_cast<std::size_t>(-1));
    iconv_close(cd);
    // iconv lowers outLeft by the bytes it writes, so this drops the unused tail: five Cyrillic
    // letters take ten bytes in UTF-8 and leave five here.
    koi8.resize(koi8.size() - outLeft);
    // The arguments stay the same and LC_ALL outranks the other locale variables, so only the
    // character set may change the bytes.
    for (const char* locale : {"ru_RU.KOI8-R", "C.UTF-8"}) {
        PtyOptions o;
        o.environment = {std::string("LC_ALL=") + locale};
        PtyResult r = RunOnPty({AcloneBinary(), "-l:r"}, {}, o);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(WithoutCarriageReturns(r.transcript),
                  std::string(locale) == "C.UTF-8" ? UsageText(1, "\n") : koi8) << locale;
    }
}

}  // namespace
}  // namespace aclone::test
