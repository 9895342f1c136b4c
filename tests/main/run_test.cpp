// Run control in process: full paths, the path arguments and the order of
// one run, on real folders, with the seam only for what cannot be real.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/run.h"
#include "output/output.h"
#include "state/buffers.h"
#include "state/memory.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"
#include "support/usage_text.h"

namespace aclone::test {
namespace {

const std::string ConversionFailedBox =
    "Unicode path convertion failed\nProbably a syntax error in command line\n\n"
    "Невозможно преобразовать путь в Unicode\nВозможно, это синтаксическая ошибка в командной строке";
const std::string TooManyPathsBox =
    "Too many path arguments or syntax error in command line\n\n"
    "Указано слишком много путей или синтаксическая ошибка в командной строке";
const std::string MultipleLogsBox =
    "Multiple logging file definition - ignored\n\nМногократно задан файл протокола - пропущен";
const std::string NoMemoryBox = "Insufficient memory\n\nНедостаточно памяти для запуска программы";

// The test's current folder is a new temporary folder until the end.
struct InFolder {
    TempDir dir;
    std::string saved;
    InFolder() {
        char buffer[4096];
        saved = getcwd(buffer, sizeof buffer) ? buffer : "/";
        if (chdir(dir.path().c_str()) != 0) ADD_FAILURE() << "chdir";
    }
    ~InFolder() {
        if (chdir(saved.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }
    std::u16string Win(const std::string& name = std::string()) const {
        return WinPath(name.empty() ? dir.path() : dir / name);
    }
};

std::u16string Str(const WCHAR* p) {
    return p ? std::u16string(p) : std::u16string(u"(null)");
}

TEST(MakeFullPath, ArgumentsBecomeFullPaths) {
    InFolder here;
    mkdir((here.dir / "data").c_str(), 0755);
    std::u16string cwd = here.Win();
    std::u16string parent = cwd.substr(0, cwd.rfind(u'\\'));
    struct Case {
        std::string argument;
        PathRole role;
        std::u16string full;
    } cases[] = {
        {"data", SourceRole, cwd + u"\\data\\*.*"},
        {"data\\", SourceRole, cwd + u"\\data\\*.*"},
        {"data/", SourceRole, cwd + u"\\data\\*.*"},
        {"data", DestinationRole, cwd + u"\\data\\"},
        {"data\\", DestinationRole, cwd + u"\\data\\"},
        {"data", LogFileRole, cwd + u"\\data"},
        {"data\\", LogFileRole, cwd + u"\\data\\"},
        {".", SourceRole, cwd + u"\\*.*"},
        {"./data/../data/./x", DestinationRole, cwd + u"\\data\\x\\"},
        {"..", DestinationRole, parent + u"\\"},
        {"/srv/a", SourceRole, u"Z:\\srv\\a\\*.*"},
        {"/srv//a/", DestinationRole, u"Z:\\srv\\a\\"},
        {"/", SourceRole, u"Z:\\*.*"},
        {"/", DestinationRole, u"Z:\\"},
        {"/..", DestinationRole, u"Z:\\"},
        {"Z:\\", SourceRole, u"Z:\\*.*"},
        {"Z:\\", DestinationRole, u"Z:\\"},
        {"Z:data", DestinationRole, cwd + u"\\data\\"},
        {"C:\\data", DestinationRole, u"C:\\data\\"},
        {"D:\\", DestinationRole, u"D:\\"},
        {"a*?", SourceRole, cwd + u"\\a*?\\*.*"},
        {"with blank", LogFileRole, cwd + u"\\with blank"},
        {"файл", LogFileRole, cwd + u"\\файл"},
        {"\xff", LogFileRole, cwd + u"\\" + char16_t(0xDCFF)},
    };
    for (const Case& c : cases) {
        RunStateScope state;
        SeamAnswerBoxes({});
        WCHAR* full = MakeFullPath(c.argument.c_str(), c.role);
        EXPECT_EQ(Str(full), c.full) << c.argument << " as " << c.role;
        EXPECT_TRUE(SeamBoxes().empty());
        EXPECT_EQ(RunStatus, 0u);
        FreeMemory(full);
    }
}

TEST(MakeFullPath, PathsThatDoNotFitTheBuffersFailAsConversions) {
    // "/" + k letters becomes "Z:\" + k letters: 3 + k units. The work
    // buffer holds 5120 units; the full-path call is told 5119.
    auto absolute = [](std::size_t units, bool trailing) {
        return "/" + std::string(units - 3 - (trailing ? 1 : 0), 'a') + (trailing ? "/" : "");
    };
    struct Case {
        std::string argument;
        PathRole role;
        bool fits;
    } cases[] = {
        {absolute(5118, false), LogFileRole, true},
        {absolute(5119, false), LogFileRole, false},     // needs 5120 with its terminator
        {absolute(5118, false), DestinationRole, true},  // + "\" + terminator = 5120
        {absolute(5118, true), DestinationRole, true},
        {absolute(5115, false), SourceRole, true},       // + "\*.*" + terminator = 5120
        {absolute(5116, false), SourceRole, false},
        {absolute(5116, true), SourceRole, true},        // + "*.*" + terminator = 5120
        {absolute(5117, true), SourceRole, false},
        {std::string(5118, 'a'), LogFileRole, false},    // fits as an argument, not with the folder
        {std::string(5119, 'a'), LogFileRole, false},    // does not fit as an argument
        {std::string(100000, 'a'), SourceRole, false},
        {std::string(100000, '\xff'), DestinationRole, false},
        {"", SourceRole, false},
        {"", LogFileRole, false},
    };
    for (const Case& c : cases) {
        for (Language language : {Both, English}) {
            RunStateScope state;
            RunSettings.language = language;
            SeamAnswerBoxes({});
            WCHAR* full = MakeFullPath(c.argument.c_str(), c.role);
            std::string where = std::to_string(c.argument.size()) + " bytes as " + std::to_string(c.role);
            if (c.fits) {
                ASSERT_NE(full, nullptr) << where;
                EXPECT_EQ(full[0], u'Z') << where;
                EXPECT_TRUE(SeamBoxes().empty()) << where;
                EXPECT_EQ(RunStatus, 0u) << where;
                FreeMemory(full);
            } else {
                EXPECT_EQ(full, nullptr) << where;
                ASSERT_EQ(SeamBoxes().size(), 1u) << where;
                EXPECT_EQ(SeamBoxes()[0].text, language == Both ? ConversionFailedBox
                                                                : ConversionFailedBox.substr(
                                                                      0, ConversionFailedBox.find("\n\n")))
                    << where;
                EXPECT_EQ(SeamBoxes()[0].style, MB_ICONERROR);
                EXPECT_EQ(RunStatus, DWORD{BadPath}) << where;
            }
        }
    }
}

TEST(MakeFullPath, FailuresOfEachStep) {
    struct Case {
        SeamCall call;
        DWORD code;
        const std::string* box;
        DWORD status;
    } cases[] = {
        {SeamCall::MultiByteToWideChar, DWORD{1113}, &ConversionFailedBox, BadPath},
        {SeamCall::GetFullPathNameW, ERROR_INVALID_NAME, &ConversionFailedBox, BadPath},
        {SeamCall::Allocate, ERROR_NOT_ENOUGH_MEMORY, &NoMemoryBox, NoMemory},
    };
    for (const Case& c : cases) {
        RunStateScope state;
        SeamAnswerBoxes({});
        SeamFail(c.call, c.code);
        EXPECT_EQ(MakeFullPath("/srv", SourceRole), nullptr);
        ASSERT_EQ(SeamBoxes().size(), 1u);
        EXPECT_EQ(SeamBoxes()[0].text, *c.box);
        EXPECT_EQ(SeamBoxes()[0].style, MB_ICONERROR);
        EXPECT_EQ(RunStatus, c.status);
    }
}

// ---- The path arguments --------------------------------------------------

struct Argv {
    std::vector<std::string> strings;
    std::vector<char*> pointers;
    explicit Argv(const std::vector<std::string>& args) : strings{"aclone"} {
        strings.insert(strings.end(), args.begin(), args.end());
        for (std::string& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
};

TEST(ParsePathArguments, ClassesEveryArgument) {
    InFolder here;
    std::u16string cwd = here.Win();
    const std::u16string none = u"(null)";
    struct Case {
        std::vector<std::string> args;
        bool slashSwitches;
        int result;
        std::u16string source, destination, log;
        bool append;
        std::vector<std::string> boxes;
        DWORD status;
    } cases[] = {
        {.args = {}, .slashSwitches = true, .result = 1, .source = none, .destination = none, .log = none,
         .append = false, .boxes = {}, .status = 0},
        {.args = {"a"}, .slashSwitches = true, .result = 1, .source = cwd + u"\\a\\*.*", .destination = none,
         .log = none, .append = false, .boxes = {}, .status = 0},
        {.args = {"-s", "a", "-z", "b", "-r"}, .slashSwitches = true, .result = 1, .source = cwd + u"\\a\\*.*",
         .destination = cwd + u"\\b\\", .log = none, .append = false, .boxes = {}, .status = 0},
        {.args = {"a", "b", "c"}, .slashSwitches = true, .result = 0, .source = cwd + u"\\a\\*.*",
         .destination = cwd + u"\\b\\", .log = none, .append = false, .boxes = {TooManyPathsBox}, .status = BadPath},
        // Nothing after the failing argument is looked at.
        {.args = {"a", "b", "c", ">log"}, .slashSwitches = true, .result = 0, .source = cwd + u"\\a\\*.*",
         .destination = cwd + u"\\b\\", .log = none, .append = false, .boxes = {TooManyPathsBox}, .status = BadPath},
        {.args = {">log"}, .slashSwitches = true, .result = 1, .source = none, .destination = none,
         .log = cwd + u"\\log", .append = false, .boxes = {}, .status = 0},
        {.args = {">>log"}, .slashSwitches = true, .result = 1, .source = none, .destination = none,
         .log = cwd + u"\\log", .append = true, .boxes = {}, .status = 0},
        {.args = {">>>log"}, .slashSwitches = true, .result = 1, .source = none, .destination = none,
         .log = cwd + u"\\>log", .append = true, .boxes = {}, .status = 0},
        {.args = {">one", ">>two", "a", ">three"}, .slashSwitches = true, .result = 1, .source = cwd + u"\\a\\*.*",
         .destination = none, .log = cwd + u"\\one", .append = false, .boxes = {MultipleLogsBox, MultipleLogsBox},
         .status = 0},
        {.args = {">"}, .slashSwitches = true, .result = 0, .source = none, .destination = none, .log = none,
         .append = false, .boxes = {ConversionFailedBox}, .status = BadPath},
        {.args = {">>"}, .slashSwitches = true, .result = 0, .source = none, .destination = none, .log = none,
         .append = false, .boxes = {ConversionFailedBox}, .status = BadPath},
        {.args = {""}, .slashSwitches = true, .result = 0, .source = none, .destination = none, .log = none,
         .append = false, .boxes = {ConversionFailedBox}, .status = BadPath},
        {.args = {">log", ""}, .slashSwitches = true, .result = 0, .source = none, .destination = none,
         .log = cwd + u"\\log", .append = false, .boxes = {ConversionFailedBox}, .status = BadPath},
        {.args = {"<in", "-", "/x"}, .slashSwitches = true, .result = 1, .source = none, .destination = none,
         .log = none, .append = false, .boxes = {}, .status = 0},
        // On Linux "/" begins an absolute path.
        {.args = {"/srv/a", "/srv/b"}, .slashSwitches = false, .result = 1, .source = u"Z:\\srv\\a\\*.*",
         .destination = u"Z:\\srv\\b\\", .log = none, .append = false, .boxes = {}, .status = 0},
        {.args = {"/srv/a", "/srv/b"}, .slashSwitches = true, .result = 1, .source = none, .destination = none,
         .log = none, .append = false, .boxes = {}, .status = 0},
        {.args = {"/srv/a", "-s", "/srv/b", "/srv/c"}, .slashSwitches = false, .result = 0,
         .source = u"Z:\\srv\\a\\*.*", .destination = u"Z:\\srv\\b\\", .log = none, .append = false,
         .boxes = {TooManyPathsBox}, .status = BadPath},
    };
    for (const Case& c : cases) {
        RunStateScope state;
        SlashSwitches = c.slashSwitches;
        SeamAnswerBoxes({});
        Argv a(c.args);
        int result = ParsePathArguments(a.argc(), a.argv());
        SlashSwitches = true;
        std::string where;
        for (const std::string& s : c.args) where += "[" + s + "] ";
        EXPECT_EQ(result, c.result) << where;
        EXPECT_EQ(Str(SourcePattern), c.source) << where;
        EXPECT_EQ(Str(DestinationFolder), c.destination) << where;
        EXPECT_EQ(Str(LogPath), c.log) << where;
        EXPECT_EQ(OutputChannel.appendLog, c.append) << where;
        EXPECT_EQ(RunStatus, c.status) << where;
        ASSERT_EQ(SeamBoxes().size(), c.boxes.size()) << where;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(SeamBoxes()[i].text, c.boxes[i]) << where;
            EXPECT_EQ(SeamBoxes()[i].style, c.boxes[i] == MultipleLogsBox ? MB_ICONWARNING : MB_ICONERROR) << where;
        }
    }
}

// ---- Whole runs ----------------------------------------------------------

struct RunOutcome {
    DWORD status;
    std::string out;
    std::vector<SeamBox> boxes;
    unsigned allocations;  // AllocateMemory calls, when the arm counts uses
    int openedDescriptors;  // descriptors open after the run that were not before
};

int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) ++n;
    return n;
}

// Runs RunMain in process with the standard output on a pipe and every box
// answered 0 unless `answers` says otherwise; `arm` arms faults first.
template <typename Arm>
RunOutcome RunInProcess(const std::vector<std::string>& args, Arm arm, bool slashSwitches = false) {
    SeamReset();
    ResetRunState();
    SlashSwitches = slashSwitches;
    SeamAnswerBoxes({});
    arm();
    Argv a(args);
    StdoutCapture out(StdoutCapture::Pipe);
    int before = OpenDescriptors();
    DWORD status = RunMain(a.argc(), a.argv());
    int opened = OpenDescriptors() - before;
    RunOutcome outcome{status, out.Finish(), SeamBoxes(), SeamUses(SeamCall::Allocate), opened};
    // Everything the run held is released.
    EXPECT_EQ(WorkBufferA, nullptr);
    EXPECT_EQ(WorkBufferB, nullptr);
    EXPECT_EQ(SourcePattern, nullptr);
    EXPECT_EQ(DestinationFolder, nullptr);
    EXPECT_EQ(LogPath, nullptr);
    EXPECT_EQ(OutputChannel.oemBuffer, nullptr);
    EXPECT_EQ(OutputChannel.logHandle, INVALID_HANDLE_VALUE);
    SlashSwitches = true;
    SeamReset();
    ResetRunState();
    return outcome;
}

RunOutcome RunInProcess(const std::vector<std::string>& args) {
    return RunInProcess(args, [] {});
}

TEST(RunMain, WithoutBothPathsTheUsageTextIsWritten) {
    InFolder here;
    struct Case {
        std::vector<std::string> args;
        signed char language;
        std::vector<std::string> boxes;
        DWORD status;
    } cases[] = {
        {{}, Both, {}, 0},
        {{"-l:e"}, English, {}, 0},
        {{"-l:r"}, Russian, {}, 0},
        {{"src"}, Both, {}, 0},
        {{"-L:E", "src"}, English, {}, 0},
        {{"a", "b", "c"}, Both, {TooManyPathsBox}, BadPath},
        {{""}, Both, {ConversionFailedBox}, BadPath},
        {{">"}, Both, {ConversionFailedBox}, BadPath},
        {{"-s", "-r", "-b:a", "-o:y"}, Both, {}, 0},
        {{"-z"}, Both, {"Invalid switch: -z - ignored\n\nНедопустимый ключ: -z - ключ пропущен"}, BadSwitch},
    };
    for (const auto& c : cases) {
        RunOutcome r = RunInProcess(c.args);
        std::string where;
        for (const std::string& s : c.args) where += "[" + s + "] ";
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_EQ(r.out, UsageText(c.language, "\n")) << where;
        ASSERT_EQ(r.boxes.size(), c.boxes.size()) << where;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) EXPECT_EQ(r.boxes[i].text, c.boxes[i]) << where;
    }
}

TEST(RunMain, TheUsageTextGoesIntoTheLogFile) {
    InFolder here;
    struct Case {
        std::vector<std::string> args;
        std::string before;
        std::string after;
        std::size_t boxes;
    } cases[] = {
        {{">run.log"}, "", UsageText(Both, "\r\n"), 0},
        {{">run.log"}, "old\r\n", UsageText(Both, "\r\n"), 0},
        {{">>run.log"}, "old\r\n", "old\r\n" + UsageText(Both, "\r\n"), 0},
        {{">>run.log", "-l:r"}, "", UsageText(Russian, "\r\n"), 0},
        {{">run.log", ">other.log"}, "", UsageText(Both, "\r\n"), 1},
        {{"-l:e", "src", ">run.log", ">>other.log", "a", "b"}, "", UsageText(English, "\r\n"), 2},
    };
    for (const auto& c : cases) {
        unlink("run.log");
        unlink("other.log");
        if (!c.before.empty()) WriteFileBytes("run.log", c.before);
        RunOutcome r = RunInProcess(c.args);
        std::string where;
        for (const std::string& s : c.args) where += "[" + s + "] ";
        EXPECT_EQ(ReadFileBytes("run.log"), c.after) << where;
        EXPECT_EQ(access("other.log", F_OK), -1) << where;
        EXPECT_EQ(r.out, "") << where;
        EXPECT_EQ(r.boxes.size(), c.boxes) << where;
        if (c.boxes > 0) {
            EXPECT_EQ(r.boxes[0].text,
                      c.args[0] == "-l:e" ? MultipleLogsBox.substr(0, MultipleLogsBox.find("\n\n")) : MultipleLogsBox);
        }
    }
}

TEST(RunMain, StartUpFailuresEndTheRunWithABoxAndNoOutput) {
    InFolder here;
    mkdir("src", 0755);
    mkdir("dst", 0755);
    struct Case {
        std::vector<std::string> args;
        SeamCall call;
        unsigned nth;
        std::string box;
        DWORD status;
    } cases[] = {
        {{"src", "dst"}, SeamCall::Allocate, 1, NoMemoryBox, NoMemory},
        {{"src", "dst"}, SeamCall::Allocate, 2, NoMemoryBox, NoMemory},
        {{"src", "dst"}, SeamCall::GetVersionExA, 1,
         "Can'n get operating system version\n\nНевозможно определить версию операционной системы", WrongSystem},
        {{"-l:e", "src", "dst"}, SeamCall::GetVersionExA, 1, "Can'n get operating system version", WrongSystem},
        {{"src", "dst"}, SeamCall::Allocate, 3, NoMemoryBox, NoMemory},  // the heap copy of the source
    };
    for (const auto& c : cases) {
        RunOutcome r = RunInProcess(c.args, [&] {
            SeamCountUses();
            SeamFail(c.call, ERROR_NOT_ENOUGH_MEMORY, c.nth);
        });
        EXPECT_EQ(r.status, c.status);
        ASSERT_EQ(r.boxes.size(), 1u);
        EXPECT_EQ(r.boxes[0].text, c.box);
        EXPECT_EQ(r.boxes[0].style, MB_ICONERROR);
        // A failed path argument writes the usage text; the others nothing.
        EXPECT_EQ(r.out, c.nth == 3 ? UsageText(Both, "\n") : "");
        // Both work buffers are asked for before either is tested.
        if (c.call == SeamCall::Allocate && c.nth < 3) {
            EXPECT_EQ(r.allocations, 2u);
        }
    }
    // A bad switch adds its bit to the failure's.
    RunOutcome r = RunInProcess({"-q", "src", "dst"}, [] { SeamFail(SeamCall::GetVersionExA, ERROR_NOT_SUPPORTED); });
    EXPECT_EQ(r.status, DWORD{BadSwitch | WrongSystem});
    EXPECT_EQ(r.boxes.size(), 2u);
}


// ---- Runs that reach the passes ------------------------------------------

const std::string CopyHeading = "Copying files and folders:\nКопирование файлов и каталогов:\n";
const std::string RightsHeading = "Copying user access rights:\nКопирование прав доступа пользователей:\n";

// A small source tree and an empty destination in the current folder.
// With `mirrored`, the destination holds the same items (for rights-only runs).
struct Trees : InFolder {
    explicit Trees(bool mirrored = false) {
        for (const char* top : {"src", "dst"}) {
            if (std::strcmp(top, "dst") == 0 && !mirrored) {
                mkdir(top, 0755);
                continue;
            }
            std::string t = top;
            mkdir(t.c_str(), 0755);
            mkdir((t + "/sub").c_str(), 0755);
            WriteFileBytes(t + "/a.txt", "a");
            WriteFileBytes(t + "/sub/b.txt", "b");
        }
    }
};

mode_t ModeOf(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(RunMain, TheHeadingsFrameThePasses) {
    Trees here;
    RunOutcome copy = RunInProcess({"-b:c", "src", "dst"});
    EXPECT_EQ(copy.status, 0u) << copy.out;
    ASSERT_EQ(copy.out.compare(0, CopyHeading.size(), CopyHeading), 0) << copy.out;
    std::size_t rights = copy.out.find(RightsHeading);
    ASSERT_NE(rights, std::string::npos) << copy.out;
    EXPECT_NE(copy.out.find("a.txt"), std::string::npos);
    EXPECT_LT(copy.out.find("a.txt"), rights);
    EXPECT_EQ(ReadFileBytes("dst/sub/b.txt"), "b");

    RunOutcome only = RunInProcess({"-s", "-b:c", "src", "dst"});
    EXPECT_EQ(only.status, 0u) << only.out;
    EXPECT_EQ(only.out.compare(0, RightsHeading.size(), RightsHeading), 0) << only.out;
    EXPECT_EQ(only.out.find(CopyHeading), std::string::npos);

    RunOutcome english = RunInProcess({"-l:e", "-s", "src", "dst"});
    EXPECT_EQ(english.out.compare(0, 28, "Copying user access rights:\n"), 0) << english.out;
    EXPECT_EQ(english.out.find("Копирование"), std::string::npos);
}

TEST(RunMain, AnAbortInAPassEndsTheRun) {
    // The search of the source tree fails with a code of no class in the
    // n-th walk (counted over all levels): the run stops there.
    struct Case {
        std::vector<std::string> args;
        unsigned failingSearch;
        bool rightsHeading;
        bool rootRights;  // the root folder's rights were carried over
    } cases[] = {
        // A folder is listed once for its files and its folders.
        {{"-b:c", "-r", "src", "dst"}, 1, false, false},  // the copy passes at the root
        {{"-b:c", "-r", "src", "dst"}, 2, false, false},  // the copy passes in sub
        {{"-b:c", "-r", "-s", "src", "dst"}, 1, true, false},  // the rights passes at the root
        {{"-b:c", "-r", "-s", "src", "dst"}, 2, true, false},  // the rights passes in sub
        {{"-b:c", "-r", "-s", "src", "dst"}, 99, true, true},  // no failure
    };
    for (const auto& c : cases) {
        Trees here(c.args[2] == "-s");
        chmod("src", 0750);
        RunOutcome r = RunInProcess(c.args, [&] {
            SeamCountUses();
            SeamFail(SeamCall::FindFirstFileW, ERROR_SHARING_VIOLATION, c.failingSearch);
        });
        std::string where = std::to_string(c.failingSearch) + " " + c.args[2];
        bool failed = c.failingSearch != 99;
        EXPECT_EQ(r.status, failed ? DWORD{SystemError} : 0u) << where << "\n" << r.out;
        EXPECT_EQ(r.out.find(RightsHeading) != std::string::npos, c.rightsHeading) << where << "\n" << r.out;
        if (failed) {
            EXPECT_NE(r.out.find("System error 000032 while processing directory: "), std::string::npos) << r.out;
        }
        EXPECT_EQ(ModeOf("dst"), c.rootRights ? 0750u : 0755u) << where;
    }
}

TEST(RunMain, RootRightsNameTheFoldersThemselves) {
    // The trimmed source and destination reach the rights transfer as the
    // folders' own paths, with or without a trailing separator typed.
    for (const char* destination : {"dst", "dst/", "dst\\"}) {
        Trees here(true);
        std::u16string source = here.Win("src"), target = here.Win("dst");
        RunOutcome r = RunInProcess({"-b:c", "-r", "-s", ">run.log", "-l:e", "src", destination}, [&] {
            SeamFail(SeamCall::GetFileSecurityW, ERROR_ACCESS_DENIED, 1, source);
        });
        EXPECT_EQ(r.status, DWORD{AccessDenied});
        std::string log = ReadFileBytes("run.log");
        EXPECT_NE(log.find("Access denied: " + Utf8(source) + " - directory skipped\r\n"), std::string::npos) << log;
        r = RunInProcess({"-b:c", "-r", "-s", ">run.log", "-l:e", "src", destination}, [&] {
            SeamFail(SeamCall::SetFileSecurityW, ERROR_ACCESS_DENIED, 1, target);
        });
        EXPECT_EQ(r.status, DWORD{AccessDenied});
        log = ReadFileBytes("run.log");
        EXPECT_NE(log.find("Access denied: " + Utf8(target) + " - directory skipped\r\n"), std::string::npos) << log;
    }
}

TEST(RunMain, PrivilegesThatCannotBeEnabled) {
    Trees here;
    for (const char* bad : {"-l:e", "-q"}) {
        RunOutcome r = RunInProcess({bad, "src", "dst"}, [] { SeamFail(SeamCall::OpenProcessToken, ERROR_ACCESS_DENIED); });
        bool badSwitch = std::string(bad) == "-q";
        EXPECT_EQ(r.status, badSwitch ? 0x070u : 0x060u);
        ASSERT_EQ(r.boxes.size(), badSwitch ? 2u : 1u);
        EXPECT_EQ(r.boxes.back().text, badSwitch ? "Unable to obtain necessary privilege\n\n"
                                                   "Невозможно получить необходимые для работы привилегии"
                                                 : "Unable to obtain necessary privilege");
        EXPECT_EQ(r.boxes.back().style, MB_ICONERROR);
        EXPECT_EQ(r.out, "");
    }
}

TEST(RunMain, NothingIsLeftOpenOnAnyWayOut) {
    Trees here;
    struct Case {
        std::vector<std::string> args;
        SeamCall call;
        unsigned nth;
    } cases[] = {
        {{">run.log", "-b:c", "src", "dst"}, SeamCall::Count, 0},
        {{">run.log", "-b:c", "src", "dst"}, SeamCall::FindFirstFileW, 1},
        {{">run.log", "-b:c", "src", "dst"}, SeamCall::FindFirstFileW, 3},
        {{">run.log", "-b:c", "src", "dst"}, SeamCall::OpenProcessToken, 1},
        {{">run.log", "-b:c", "src", "dst"}, SeamCall::Allocate, 4},
        {{">run.log", "src"}, SeamCall::Count, 0},
        {{">>run.log", ">x", "src", "a", "b"}, SeamCall::Count, 0},
        {{"-b:c", "src", "dst"}, SeamCall::Count, 0},
    };
    for (const auto& c : cases) {
        RunOutcome r = RunInProcess(c.args, [&] {
            if (c.call != SeamCall::Count) SeamFail(c.call, ERROR_SHARING_VIOLATION, c.nth);
        });
        EXPECT_EQ(r.openedDescriptors, 0) << c.args[0] << " " << c.nth;
    }
}


TEST(RunMain, RootRightsOfADriveRootKeepItsBackslash) {
    // "/" is the root Z:\ of the Linux build. Every search of the passes
    // finds an empty folder, and every write of a descriptor is refused, so
    // that nothing of the real root is read through or changed; the lines
    // name the paths the root rights were given.
    Trees here;
    std::u16string target = here.Win("dst");
    struct Case {
        std::string from, to;
        std::string reported;  // the destination path in the refusal line
    } cases[] = {
        {"/", "dst", "Z:\\"},  // the read of the source root is refused
        {"src", "/", "Z:\\"},
        {"Z:\\", "Z:\\", "Z:\\"},
        {"src/", "dst\\", Utf8(target)},
    };
    for (const Case& c : cases) {
        unlink("run.log");
        RunOutcome r = RunInProcess({"-b:c", "-r", "-s", "-l:e", ">run.log", c.from, c.to}, [] {
            for (int pass = 0; pass < 4; ++pass) SeamFail(SeamCall::FindFirstFileW, ERROR_NO_MORE_FILES);
            for (int write = 0; write < 8; ++write) SeamFail(SeamCall::SetFileSecurityW, ERROR_ACCESS_DENIED);
            SeamFail(SeamCall::GetFileSecurityW, ERROR_ACCESS_DENIED, 1, u"Z:\\");
        });
        std::string log = ReadFileBytes("run.log");
        EXPECT_EQ(r.status, DWORD{AccessDenied}) << log;
        EXPECT_EQ(log, "Copying user access rights:\r\nAccess denied: " + c.reported + " - directory skipped\r\n");
    }
}

TEST(RunMain, AFailedCloseOfASearchStopsTheRunAsASystemError) {
    Trees here;
    RunOutcome r = RunInProcess({"-b:c", "-l:e", "src", "dst"}, [] { SeamFail(SeamCall::FindClose, ERROR_INVALID_HANDLE); });
    EXPECT_EQ(r.status, DWORD{SystemError});
    EXPECT_NE(r.out.find("System error 000006 while processing directory: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Copying user access rights:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace aclone::test
