// Message boxes and the output channel, in process: boxes through the seam,
// lines through real log files, real pipes and real files as the standard
// output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/output.h"
#include "state/buffers.h"
#include "state/settings.h"
#include "support/pty.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Each half has a line feed of its own, so the single line feed inside a half can be told from the
// blank line that parts the two halves.
const Text Greeting = {.english = "Hello\nworld", .russian = "Привет\nмир"};

// With Both the halves are joined by a blank line, English first; with one language its half
// stands alone. Two boxes are shown per language, one with an icon only and one with two buttons,
// so that the style is seen to reach the box unchanged.
TEST(ShowMessage, PicksTheHalvesByLanguageAndLeavesTheTextAlone) {
    struct Case {
        Language language;
        const char* shown;
    } cases[] = {
        {Both, "Hello\nworld\n\nПривет\nмир"},
        {English, "Hello\nworld"},
        {Russian, "Привет\nмир"},
    };
    for (const Case& c : cases) {
        RunStateScope state(false);
        RunSettings.language = c.language;
        // The answers are used up in this order: the first box returns IDOK and the second
        // IDCANCEL, which ties each return value to its own box.
        SeamAnswerBoxes({IDOK, IDCANCEL});
        // ShowMessage gets pointers into these writable copies, not into string literals. Had it
        // edited the text in place, for example to join the halves, the comparison with Greeting
        // below would show it.
        std::string english = Greeting.english;
        std::string russian = Greeting.russian;
        const Text stored = {.english = english.c_str(), .russian = russian.c_str()};
        EXPECT_EQ(ShowMessage(stored, MB_ICONWARNING), IDOK);
        EXPECT_EQ(ShowMessage(stored, MB_ICONWARNING | MB_OKCANCEL), IDCANCEL);
        EXPECT_EQ(english, Greeting.english);
        EXPECT_EQ(russian, Greeting.russian);
        ASSERT_EQ(SeamBoxes().size(), 2u);
        for (const SeamBox& box : SeamBoxes()) {
            EXPECT_EQ(box.text, c.shown) << int(c.language);
            EXPECT_EQ(box.caption, "Aclone");
        }
        EXPECT_EQ(SeamBoxes()[0].style, MB_ICONWARNING);
        EXPECT_EQ(SeamBoxes()[1].style, MB_ICONWARNING | MB_OKCANCEL);
    }
}

// With no answer set up no box comes about, and the result is 0, which differs from IDOK and
// IDCANCEL. A caller can therefore tell "not shown" from either button.
TEST(ShowMessage, AnswersZeroWhenNoBoxCanBeShown) {
    RunStateScope state(false);
    SeamAnswerBoxes({});
    EXPECT_EQ(ShowMessage(Greeting, MB_ICONERROR), 0);
}

// Each half is built as text, colon, line feed, path, tail. The prefix is the number of UTF-16
// units of the path to show, or -1 for the whole of it: 7 units of "C:\Src\*.*" give "C:\Src\".
// With 0 the path is empty but the colon and line feed stay, so "Failed" with the tail "\nAgain?"
// becomes "Failed:\n\nAgain?".
TEST(ShowPathMessage, ShowsTextColonLineFeedPathAndTail) {
    struct Case {
        const char16_t* path;
        int prefix;
        // When set, the path is passed in WorkBufferB itself, so the message must be built without
        // spoiling its own input before both halves have used it.
        bool inWorkBufferB;
        const char* englishTail;
        const char* russianTail;
        const char* shown;
    } cases[] = {
        {.path = u"C:\\Src\\*.*", .prefix = -1, .inWorkBufferB = false, .englishTail = "", .russianTail = "",
         .shown = "Failed:\nC:\\Src\\*.*\n\nОшибка:\nC:\\Src\\*.*"},
        {.path = u"C:\\Src\\*.*", .prefix = 7, .inWorkBufferB = false, .englishTail = "", .russianTail = "",
         .shown = "Failed:\nC:\\Src\\\n\nОшибка:\nC:\\Src\\"},
        {.path = u"C:\\Src\\*.*", .prefix = 0, .inWorkBufferB = false, .englishTail = "\nAgain?",
         .russianTail = "\nЕщё?", .shown = "Failed:\n\nAgain?\n\nОшибка:\n\nЕщё?"},
        {.path = u"Z:\\dir\\файл", .prefix = -1, .inWorkBufferB = true, .englishTail = " end", .russianTail = " конец",
         .shown = "Failed:\nZ:\\dir\\файл end\n\nОшибка:\nZ:\\dir\\файл конец"},
        {.path = u"Z:\\dir\\файл", .prefix = 7, .inWorkBufferB = true, .englishTail = "", .russianTail = "",
         .shown = "Failed:\nZ:\\dir\\\n\nОшибка:\nZ:\\dir\\"},
    };
    for (const Case& c : cases) {
        RunStateScope state;
        SeamAnswerBoxes({IDOK});
        const WCHAR* path = c.path;
        if (c.inWorkBufferB) {
            std::u16string p(c.path);
            // The terminator is copied too, since with prefix -1 the end of the path is found by
            // it alone: the 11 units of the path here take 12 units, 24 bytes.
            std::memcpy(WorkBufferB, p.c_str(), (p.size() + 1) * sizeof(WCHAR));
            path = static_cast<WCHAR*>(WorkBufferB);
        }
        EXPECT_EQ(ShowPathMessage(path, c.prefix, {.english = "Failed", .russian = "Ошибка"},
                                  {.english = c.englishTail, .russian = c.russianTail}, 0x31),
                  IDOK);
        ASSERT_EQ(SeamBoxes().size(), 1u);
        EXPECT_EQ(SeamBoxes()[0].text, c.shown) << Utf8(c.path) << " " << c.prefix;
        EXPECT_EQ(SeamBoxes()[0].style, 0x31u);
    }
}

// When the conversion of the path fails, the box still comes, with the tail directly behind the
// text. This differs from an empty prefix, where the colon and line feed are kept.
TEST(ShowPathMessage, APathThatCannotBeConvertedDropsColonAndLineFeed) {
    RunStateScope state;
    RunSettings.language = English;
    SeamAnswerBoxes({IDOK});
    // Only English is set above, so the expected text has one half and the result does not depend
    // on how a second half would fare after the failure.
    SeamFail(SeamCall::WideCharToMultiByte, ERROR_INSUFFICIENT_BUFFER);
    ShowPathMessage(u"Z:\\log", -1, {.english = "Cannot create log file", .russian = "Невозможно открыть файл протокола"},
                    {.english = "\nThe standard output will be used for logging",
                     .russian = "\nБудет использован стандартный вывод"},
                    0x31);
    ASSERT_EQ(SeamBoxes().size(), 1u);
    EXPECT_EQ(SeamBoxes()[0].text, "Cannot create log file\nThe standard output will be used for logging");
}

TEST(ShowPathMessage, AVeryLongPathIsShortenedAlikeInBothHalvesWithinTheBuffer) {
    // 5000 Cyrillic letters: 10000 bytes in the ANSI form, so both halves
    // together would need twice the room of a work buffer.
    std::u16string path = u"Z:\\";
    // The letters alternate so that a shift in the kept part would show. The last index, 4999, is
    // odd, so the run ends in "ж", the letter expected before "\end.txt" below.
    for (int i = 0; i < 5000; ++i) path += (i % 2) ? u'ж' : u'ы';
    path += u"\\end.txt";
    for (Language language : {Both, English, Russian}) {
        RunStateScope state;
        RunSettings.language = language;
        SeamAnswerBoxes({IDOK});
        ShowPathMessage(path.c_str(), -1, {.english = "Access denied", .russian = "Доступ запрещён"}, NoText,
                        MB_ICONWARNING);
        ASSERT_EQ(SeamBoxes().size(), 1u);
        const std::string& text = SeamBoxes()[0].text;
        std::string english = "Access denied:\n...";
        std::string russian = "Доступ запрещён:\n...";
        // Only a box in both languages has the blank line. For English alone find returns npos,
        // and substr(0, npos) is then the whole text.
        std::size_t halves = text.find("\n\n");
        std::string first = language == Russian ? text : text.substr(0, halves);
        ASSERT_EQ(first.compare(0, (language == Russian ? russian : english).size(),
                                language == Russian ? russian : english),
                  0);
        // Ten bytes, not ten characters: "ж" takes two and "\end.txt" eight. The end of the path
        // survives because the cut is made at its front.
        EXPECT_EQ(first.substr(first.size() - 10), "ж\\end.txt");
        // No character is cut: the kept part is valid UTF-8 from its start.
        std::size_t kept = first.find("...") + 3;
        // A UTF-8 continuation byte has the form 10xxxxxx, so masking it with 0xC0 gives 0x80. The
        // letters take two bytes each, and a cut in the middle of one would leave such a byte
        // first: "ж" is D0 B6, where D0 passes and B6 fails.
        EXPECT_TRUE((static_cast<unsigned char>(first[kept]) & 0xC0) != 0x80);
        if (language == Both) {
            std::string second = text.substr(halves + 2);
            // Both halves must keep the same tail although their leading texts differ in length;
            // otherwise the two languages would seem to name different items.
            EXPECT_EQ(first.substr(first.find("...")), second.substr(second.find("...")));
        }
        // The box text is as long as its stored form, terminator included.
        EXPECT_LE(text.size() + 1, WorkBufferBytes);
    }
}

// The log file of a run, set up as the path arguments would set it.
struct LogFile {
    // Must stay before path: members are initialised in the order of their declaration, and path
    // is made from dir.
    TempDir dir;
    std::string path = dir / "run.log";
    // Sets only the path and the append flag and opens nothing, so it has to come before
    // OpenOutput. A LogFile that is never named leaves the output on the standard output.
    void Name(bool append) {
        LogPath = HeapPath(WinPath(path));
        OutputChannel.appendLog = append;
    }
};

TEST(OpenOutput, ALogFileIsReplacedOrAppendedTo) {
    for (bool append : {false, true}) {
        RunStateScope state;
        LogFile log;
        WriteFileBytes(log.path, "old\r\n");
        log.Name(append);
        // The file already holds a line, so the two modes differ: appending gives
        // "old\r\nnew\r\n", replacing gives "new\r\n". A log on disk needs no OEM buffer.
        ASSERT_EQ(OpenOutput(), 1);
        EXPECT_TRUE(OutputChannel.toDisk);
        EXPECT_EQ(OutputChannel.oemBuffer, nullptr);
        WriteText("new", EndOfLine);
        // The log is read while its handle is still open, so WriteText must have handed the line
        // to the file by the time it returns.
        EXPECT_EQ(ReadFileBytes(log.path), append ? "old\r\nnew\r\n" : "new\r\n");
    }
}

// IDOK lets the run go on with the standard output; IDCANCEL makes OpenOutput return 0 and sets
// RunStatus to LogRefused. An answer of 0, the value ShowMessage gives when no box can be shown,
// counts as consent and leaves the status at 0.
TEST(OpenOutput, ALogFileThatCannotBeCreated) {
    struct Case {
        int answer;
        int result;
        DWORD status;
    } cases[] = {{IDOK, 1, 0}, {IDCANCEL, 0, LogRefused}, {0, 1, 0}};
    for (const Case& c : cases) {
        // The question comes under every one of these error actions: neither Continue nor Abort
        // answers it in place of the user.
        for (ErrorRule action : {Interactive, Continue, Abort}) {
            RunStateScope state;
            RunSettings.errorAction = action;
            RunSettings.language = English;
            TempDir dir;
            // The folder "missing" is never made, so creating a file in it fails.
            LogPath = HeapPath(WinPath(dir / "missing/run.log"));
            SeamAnswerBoxes({c.answer});
            // The capture has to be in place before OpenOutput, which takes up the standard output
            // as it finds it.
            StdoutCapture out(StdoutCapture::File);
            EXPECT_EQ(OpenOutput(), c.result);
            EXPECT_EQ(RunStatus, c.status);
            EXPECT_EQ(OutputChannel.logHandle, INVALID_HANDLE_VALUE);
            ASSERT_EQ(SeamBoxes().size(), 1u);
            EXPECT_EQ(SeamBoxes()[0].text, "Cannot create log file:\n" + Utf8(WinPath(dir / "missing/run.log")) +
                                               "\nThe standard output will be used for logging");
            EXPECT_EQ(SeamBoxes()[0].style, 0x31u);
            if (c.result) {
                // The fallback is a real change of channel: the line ends in "\n" as on the
                // standard output, not in the "\r\n" of a log.
                WriteText("to stdout", EndOfLine);
                EXPECT_EQ(out.Finish(), "to stdout\n");
            }
        }
    }
}

// What counts is whether the channel is a disk file, not whether a log was named: "/dev/null" is
// given as a log and still gets the buffer, while a standard output sent to a file does without
// it.
TEST(OpenOutput, TheDiskTestDecidesTheOemBuffer) {
    struct Case {
        const char* log;  // null: the standard output
        StdoutCapture::Kind stdoutKind;
        bool toDisk;
    } cases[] = {
        {nullptr, StdoutCapture::File, true},
        {nullptr, StdoutCapture::Pipe, false},
        {"/dev/null", StdoutCapture::Pipe, false},
        {"file", StdoutCapture::Pipe, true},
    };
    for (const Case& c : cases) {
        RunStateScope state;
        TempDir dir;
        StdoutCapture out(c.stdoutKind);
        // The word "file" stands for a new file in the temporary folder, whose name is not known
        // when the table is written; any other value is used as a path as it is.
        if (c.log != nullptr) LogPath = HeapPath(WinPath(std::strcmp(c.log, "file") == 0 ? dir / "log" : c.log));
        ASSERT_EQ(OpenOutput(), 1);
        EXPECT_EQ(OutputChannel.toDisk, c.toDisk) << (c.log ? c.log : "stdout");
        EXPECT_EQ(OutputChannel.oemBuffer != nullptr, !c.toDisk);
        // The standard output handle is set even when a log takes the lines.
        EXPECT_NE(OutputChannel.stdoutHandle, INVALID_HANDLE_VALUE);
    }
}

// The standard output is a pipe here because only a channel off the disk allocates the buffer;
// with a file the allocation would not be asked for and could not fail.
TEST(OpenOutput, NoOemBufferStopsTheRun) {
    RunStateScope state;
    RunSettings.language = English;
    StdoutCapture out(StdoutCapture::Pipe);
    SeamAnswerBoxes({IDOK});
    SeamFail(SeamCall::Allocate, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(OpenOutput(), 0);
    EXPECT_EQ(RunStatus, DWORD{NoMemory});
    ASSERT_EQ(SeamBoxes().size(), 1u);
    EXPECT_EQ(SeamBoxes()[0].text, "Insufficient memory");
    EXPECT_EQ(SeamBoxes()[0].style, MB_ICONERROR);
    // The failure is told in the box alone; nothing has reached the standard output.
    EXPECT_EQ(out.Finish(), "");
}

// Opens the output on one of the three channels and returns what the
// writes in `body` put there.
enum Channel { LogOnDisk, StdoutFile, StdoutPipe };

// Makes its own run state, so a setting such as the language has to be made inside body; one made
// by the caller beforehand belongs to another state. The body runs once the channel is open.
template <typename Body>
std::string Written(Channel channel, Body body) {
    RunStateScope state;
    LogFile log;
    // For a log on disk the standard output is captured as well, so that a line going astray there
    // is noticed below.
    StdoutCapture out(channel == StdoutPipe ? StdoutCapture::Pipe : StdoutCapture::File);
    if (channel == LogOnDisk) log.Name(false);
    // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string.
    if (OpenOutput() != 1) ADD_FAILURE() << "OpenOutput";
    body();
    std::string shown = out.Finish();
    if (channel != LogOnDisk) return shown;
    EXPECT_EQ(shown, "");
    // The log is closed before it is read, and the handle is then marked invalid so that nothing
    // later takes the closed handle for an open log.
    if (OutputChannel.logHandle != INVALID_HANDLE_VALUE) CloseHandle(OutputChannel.logHandle);
    OutputChannel.logHandle = INVALID_HANDLE_VALUE;
    return ReadFileBytes(log.path);
}

// Only the line end differs between the channels: "\r\n" in a log, "\n" on the standard output.
// Line feeds and tabs inside the text stay as they are even in a log, and percent signs are plain
// characters, so the text must never serve as a format string. An empty text with MidLine writes
// nothing.
TEST(WriteText, LineEndsAndBytesOnEachChannel) {
    struct Case {
        const char* text;
        LineEnd endOfLine;
        const char* onLog;
        const char* onStdout;
    } cases[] = {
        {"", EndOfLine, "\r\n", "\n"},
        {"", MidLine, "", ""},
        {"plain", MidLine, "plain", "plain"},
        {"100% %s %n %%", EndOfLine, "100% %s %n %%\r\n", "100% %s %n %%\n"},
        {"a\nb\tc", EndOfLine, "a\nb\tc\r\n", "a\nb\tc\n"},
        {"Копирование", EndOfLine, "Копирование\r\n", "Копирование\n"},
    };
    for (const Case& c : cases) {
        for (Channel channel : {LogOnDisk, StdoutFile, StdoutPipe}) {
            std::string got = Written(channel, [&] { WriteText(c.text, c.endOfLine); });
            EXPECT_EQ(got, channel == LogOnDisk ? c.onLog : c.onStdout) << c.text << " on " << channel;
        }
    }
}

TEST(WriteText, ALongTextThroughTheOemBufferIsWrittenWhole) {
    // Longer than the OEM buffer, with two-byte characters across every cut.
    for (std::size_t bytes : {5119u, 5120u, 5121u, 10239u, 10240u, 30001u}) {
        std::string text;
        while (text.size() + 2 <= bytes) text += "ж";
        // The letters fill an even number of bytes, so an odd size needs one more: 5119 is 2559
        // letters and an "x".
        if (text.size() < bytes) text += "x";
        std::string got = Written(StdoutPipe, [&] { WriteText(text.c_str(), EndOfLine); });
        EXPECT_EQ(got, text + "\n") << bytes;
    }
}

// The byte FF never occurs in UTF-8. The length alone is compared: if each of the 3000 such bytes
// became a three-byte replacement character, 12000 bytes would come out in place of 6000.
TEST(WriteText, NotUtf8BytesPassThroughALongConversion) {
    std::string text;
    for (int i = 0; i < 6000; ++i) text += static_cast<char>(i % 2 ? '\xff' : 'a');
    std::string got = Written(StdoutPipe, [&] { WriteText(text.c_str(), MidLine); });
    EXPECT_EQ(got.size(), text.size());
}

TEST(WritePath, PathsOfEveryLengthAreWrittenWhole) {
    // A form that does not fit the 10230 bytes of the work buffer takes a
    // heap block of its own size: it is written whole all the same.
    struct Case {
        // The form takes 3 bytes for "Z:\" and 2 for each letter: 5110 letters make 10223 bytes,
        // which fit the work buffer with their terminator, and 5200 make 10403, which do not. The
        // last case is a path of 32767 units, the longest Windows allows.
        std::size_t letters;
    } cases[] = {{0}, {1}, {2600}, {5110}, {5200}, {32764}};
    for (const Case& c : cases) {
        std::u16string path = u"Z:\\";
        for (std::size_t i = 0; i < c.letters; ++i) path += u'ж';
        std::string ansi = Utf8(path);
        for (Channel channel : {LogOnDisk, StdoutPipe}) {
            std::string got = Written(channel, [&] {
                WritePath(path.c_str(), EndOfLine);
            });
            std::string end = channel == LogOnDisk ? "\r\n" : "\n";
            EXPECT_EQ(got, ansi + end) << c.letters << " on " << channel;
        }
    }
}

TEST(WritePath, ControlsAtTheEndOfTheRoomAreWrittenWhole) {
    // A control is written as '?'; with it, the form fits 10230 bytes (its
    // terminator included) and is written from the work buffer, or does not
    // and is written from a heap block of its own size: whole either way,
    // never cut and never past its buffer.
    struct Case {
        std::size_t before;  // letters before the control
        // U+202E would take three bytes in UTF-8 but is shown as the one byte "?", so the room has
        // to be reckoned from the form written, not from the character in the path.
        char16_t control;
        std::size_t after;   // letters after it
    } cases[] = {
        {100, u'\x01', 2},
        {10225, u'\x01', 0},        // "Z:\", the letters, '?': 10229 bytes
        {10224, u'\x202e', 1},      // the last byte is a letter after the '?'
        {10226, u'\x01', 0},        // the '?' is one byte too many for the buffer
        {10225, u'\x202e', 2},      // the '?' fits, the letters after it do not
        {10225, u'\x1b', 4000},     // far too many after it
        {10226, u'\x202e', 4000},
    };
    for (const Case& c : cases) {
        std::u16string path = u"Z:\\" + std::u16string(c.before, u'a') + c.control + std::u16string(c.after, u'b');
        std::string shown = "Z:\\" + std::string(c.before, 'a') + "?" + std::string(c.after, 'b');
        for (Channel channel : {LogOnDisk, StdoutPipe}) {
            std::string got = Written(channel, [&] {
                WritePath(path.c_str(), EndOfLine);
            });
            std::string end = channel == LogOnDisk ? "\r\n" : "\n";
            EXPECT_EQ(got, shown + end)
                << c.before << " + " << c.after << " on " << channel;
        }
    }
}

TEST(WritePath, EscapedBytesAndBackslashesOfNames) {
    // A name byte that is not UTF-8 is shown as U+FFFD; a "\" inside a name as "\".
    std::u16string path = u"Z:\\a";
    path += char16_t(0xDCFF);
    path += char16_t(0xF05C);
    path += u"b";
    std::string got = Written(LogOnDisk, [&] { WritePath(path.c_str(), MidLine); });
    EXPECT_EQ(got, "Z:\\a\xEF\xBF\xBD\\b");
}

// Unlike a box, a log gives each language a full line of its own, English first, with the path
// repeated in both. The prefix of 7 leaves out the pattern "*.*".
TEST(WriteHeadingAndLogPathLine, FollowTheLanguage) {
    struct Case {
        Language language;
        const char* heading;
        const char* line;
    } cases[] = {
        {Both, "Heading\r\nЗаголовок\r\n", "Gone: C:\\Src\\ - skipped\r\nНет: C:\\Src\\ - пропущен\r\n"},
        {English, "Heading\r\n", "Gone: C:\\Src\\ - skipped\r\n"},
        {Russian, "Заголовок\r\n", "Нет: C:\\Src\\ - пропущен\r\n"},
    };
    for (const Case& c : cases) {
        std::string heading = Written(LogOnDisk, [&] {
            RunSettings.language = c.language;
            WriteHeading({.english = "Heading", .russian = "Заголовок"});
        });
        EXPECT_EQ(heading, c.heading);
        std::string line = Written(LogOnDisk, [&] {
            RunSettings.language = c.language;
            LogPathLine(u"C:\\Src\\*.*", 7, {.english = "Gone: ", .russian = "Нет: "},
                        {.english = " - skipped", .russian = " - пропущен"});
        });
        EXPECT_EQ(line, c.line);
    }
}

TEST(LogPathLine, WholePathsPrefixesAndPathsInWorkBufferB) {
    const Text Prefix = {.english = "P ", .russian = "П "};
    const Text Suffix = {.english = " S", .russian = " С"};
    std::string whole = Written(LogOnDisk, [&] {
        RunSettings.language = English;
        LogPathLine(u"C:\\Dst\\a.txt", -1, Prefix, Suffix);
    });
    EXPECT_EQ(whole, "P C:\\Dst\\a.txt S\r\n");
    // A prefix of 0 drops the path but keeps the texts around it, hence the two spaces in a row:
    // "P " and then " S".
    std::string empty = Written(LogOnDisk, [&] {
        RunSettings.language = English;
        LogPathLine(u"C:\\Dst\\a.txt", 0, Prefix, Suffix);
    });
    EXPECT_EQ(empty, "P  S\r\n");
    // No language is set, so both lines are written, and the path in WorkBufferB must outlive the
    // writing of the first to be there for the second. Ten units are "Z:\volume\".
    std::string inB = Written(LogOnDisk, [&] {
        std::u16string p = u"Z:\\volume\\x";
        std::memcpy(WorkBufferB, p.c_str(), (p.size() + 1) * sizeof(WCHAR));
        LogPathLine(static_cast<WCHAR*>(WorkBufferB), 10, Prefix, Suffix);
    });
    EXPECT_EQ(inB, "P Z:\\volume\\ S\r\nП Z:\\volume\\ С\r\n");
    // A path that cannot be converted does not cost the line: it is written as if the path were
    // empty.
    std::string failed = Written(LogOnDisk, [&] {
        RunSettings.language = English;
        SeamFail(SeamCall::WideCharToMultiByte, ERROR_INSUFFICIENT_BUFFER);
        LogPathLine(u"C:\\Dst\\a.txt", -1, Prefix, Suffix);
    });
    EXPECT_EQ(failed, "P  S\r\n");
}

// A path longer than the work buffers, in a line as a prefix of a pattern
// and in a box: its whole form is written, from the heap.
TEST(LogPathLine, APrefixLongerThanTheWorkBuffersIsShownWhole) {
    std::u16string folder = u"Z:\\";
    for (int i = 0; i < 3000; ++i) folder += u"ж\\";
    std::u16string pattern = folder + u"*.*";
    std::string shown = Utf8(folder);
    // Guards the premise: the folder has 3 + 3000 * 2 = 6003 units, and if the work buffers grew
    // past that, the test would no longer reach the heap.
    ASSERT_GT(folder.size(), WorkBufferUnits);
    std::string line = Written(LogOnDisk, [&] {
        RunSettings.language = English;
        LogPathLine(pattern.c_str(), static_cast<int>(folder.size()), {.english = "P ", .russian = "П "},
                    {.english = " S", .russian = " С"});
    });
    EXPECT_EQ(line, "P " + shown + " S\r\n");

    // The state made inside Written ended with that call, so the box needs a new one with its
    // language set again.
    RunStateScope state;
    RunSettings.language = English;
    SeamAnswerBoxes({IDOK});
    ShowPathMessage(pattern.c_str(), static_cast<int>(folder.size()),
                    {.english = "Access denied", .russian = "Доступ запрещён"}, NoText, MB_ICONWARNING);
    ASSERT_EQ(SeamBoxes().size(), 1u);
    // Too long for a box in any case: its last characters, which name the
    // item, behind "...", as for any path too long for the box.
    const std::string& text = SeamBoxes()[0].text;
    // 18 is the length of "Access denied:", a line feed and "...", 14 + 1 + 3 bytes.
    EXPECT_EQ(text.compare(0, 18, "Access denied:\n..."), 0) << text.substr(0, 40);
    EXPECT_EQ(text.substr(text.size() - 20), shown.substr(shown.size() - 20));
    EXPECT_LE(text.size() + 1, WorkBufferBytes);
}


TEST(ShowMessage, EveryBoxFirstShowsTheLinesWrittenBeforeIt) {
    // On the terminal itself: a line not yet ended is still in the stream's
    // buffer when the box comes, and must appear before it.
    PtyResult onTerminal = RunFunctionOnPty(
        [] {
            // The values returned by the function come back as the status: 2 means that the output
            // could not be opened, 0 that it ran to its end.
            RunStateScope state;
            if (OpenOutput() != 1) return 2;
            WriteText("a whole line", EndOfLine);
            WriteText("a line not ended", MidLine);
            ShowMessage({.english = "The box", .russian = "Окно"}, MB_ICONWARNING);
            return 0;
        },
        {PtyStep{"The box", "\n"}});
    std::string shown = WithoutCarriageReturns(onTerminal.transcript);
    EXPECT_EQ(onTerminal.status, 0) << shown;
    // The two texts are searched for as one string, so nothing may come between them, and the
    // second must appear although no line end was written after it.
    std::size_t line = shown.find("a whole line\na line not ended");
    std::size_t box = shown.find("The box");
    ASSERT_NE(line, std::string::npos) << shown;
    EXPECT_LT(line, box) << shown;

    // With the standard output in a file: what was written is in the file
    // by the time the box has been answered.
    TempDir dir;
    std::string file = dir / "out.txt";
    PtyResult inFile = RunFunctionOnPty(
        [&] {
            // Descriptor 1 is replaced before OpenOutput runs, so the output is opened on the file
            // while the box is still answered from the terminal.
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) return 2;
            close(fd);
            RunStateScope state;
            if (OpenOutput() != 1 || !OutputChannel.toDisk) return 3;
            WriteText("before the box", EndOfLine);
            ShowMessage({.english = "The box", .russian = "Окно"}, MB_ICONWARNING);
            // The file is read before the function returns, so a flush at the end of the run
            // cannot make up for one missing before the box.
            return ReadFileBytes(file) == "before the box\n" ? 0 : 1;
        },
        {PtyStep{"The box", "\n"}});
    EXPECT_EQ(inFile.status, 0) << WithoutCarriageReturns(inFile.transcript);
}

}  // namespace
}  // namespace aclone::test
