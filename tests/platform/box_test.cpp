// Message boxes on a real pseudo-terminal, and without one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone {
namespace {

using test::PtyResult;
using test::PtyStep;
using test::RunFunctionOnPty;

// The same English text goes into each box of the table below, whatever the box's language, so
// only the words the box adds itself change from row to row.
const char* const LogText = "Cannot create log file:\nZ:\\srv\\log.txt\nThe standard output will be used for logging";

// The text in KOI8-R, as a terminal of a KOI8-R locale shows it.
std::string Koi8(const std::string& utf8) {
    // An empty result stands for failure here: an unknown character set, or a letter KOI8-R does
    // not have. Callers that search for the result have to rule that out first, because a search
    // for an empty string always succeeds.
    iconv_t cd = iconv_open("KOI8-R", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    // The output needs no more room than the input, as KOI8-R spends one byte on a character and
    // UTF-8 at least one. The input is copied because iconv wants a pointer to characters that are
    // not const.
    std::string in = utf8, out(utf8.size(), '\0');
    char* ip = in.data();
    char* op = out.data();
    std::size_t il = in.size(), ol = out.size();
    std::size_t done = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (done == static_cast<std::size_t>(-1)) return std::string();
    // What iconv left unused is cut off: "да" is 4 bytes in UTF-8, 2 are written, ol ends at 2,
    // and 4 - 2 leaves the two letters.
    out.resize(out.size() - ol);
    return out;
}

// One box and the dialogue held with it: the style and language decide what is asked, the steps
// play the user, and the answer and the pieces are what must come of it.
struct BoxCase {
    const char* name;
    int language;  // for SetBoxLanguage: English 0, Russian 1, both -1
    UINT style;
    // Each step names the text to wait for and the keys to type after it; a third value of true
    // ends the input after those keys.
    std::vector<PtyStep> steps;
    // The ID that MessageBoxA returns. It travels back as the status of the function run on the
    // terminal, which works because these IDs are small numbers.
    int answer;
    // Where the list is empty, the row checks only the answer, the steps and, for a single
    // language, the absence of the other one's words.
    std::vector<std::string> shown;  // pieces of the transcript, in this order
};

// Each row runs one box on a terminal of its own. Three outcomes are kept apart: Enter takes the
// default button, end of input takes Cancel where there is one and OK where there is not, and a
// line that names no button brings the prompt again.
TEST(MessageBox, AnswersOnATerminal) {
    const int En = 0, Ru = 1, Both = -1;
    const std::string okCancel = "Answer O or C, Enter for OK: ";
    const std::string yesNo = "Answer Y, N or C, Enter for No: ";
    const std::string okCancelRu = "Ответьте О или Т, Enter - ОК: ";
    const std::string yesNoRu = "Ответьте Д, Н или Т, Enter - Нет: ";
    // With both languages the prompt is one line, so its English part ends in " / " and not in a
    // colon. Waiting for the English prompt with its colon therefore cannot succeed on a box in
    // both languages.
    const std::string yesNoBoth = "Answer Y, N or C, Enter for No / Ответьте Д, Н или Т, Enter - Нет: ";
    // The second button, No, is the default, so Enter gives IDNO while end of input gives
    // IDCANCEL, and the rows can tell the two apart.
    const UINT question = MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2;
    // No default is named, so it is the first button, OK. End of input must still give IDCANCEL:
    // input that breaks off is not consent.
    const UINT warning = MB_ICONWARNING | MB_OKCANCEL;
    // The Cyrillic О and the Latin O look alike but are different bytes, so the Russian rows type
    // each of them. Those rows make Cancel the default, and the rows for н, НЕТ and N leave Yes as
    // the default, so the expected answer can come only from the key and not from the default.
    const BoxCase cases[] = {
        // English alone.
        {.name = "error, Enter", .language = En, .style = MB_ICONERROR, .steps = {{"Press Enter for OK: ", "\n"}},
         .answer = IDOK, .shown = {"== Aclone: Error ==\n", LogText, "\n[O] OK (default)\n", "Press Enter for OK: "}},
        {.name = "error, end of input", .language = En, .style = MB_ICONERROR, .steps = {{"Enter for OK: ", "", true}},
         .answer = IDOK, .shown = {"[O] OK (default)"}},
        {.name = "warning, o", .language = En, .style = MB_ICONWARNING, .steps = {{"Enter for OK: ", "o\n"}},
         .answer = IDOK, .shown = {"== Aclone: Warning =="}},
        {.name = "ok/cancel, Enter", .language = En, .style = warning, .steps = {{okCancel, "\n"}}, .answer = IDOK,
         .shown = {"== Aclone: Warning ==\n", "[O] OK (default)   [C] Cancel\n", okCancel}},
        {.name = "ok/cancel, C", .language = En, .style = warning, .steps = {{okCancel, "C\n"}}, .answer = IDCANCEL,
         .shown = {}},
        {.name = "ok/cancel, word", .language = En, .style = warning, .steps = {{okCancel, " cancel \n"}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "ok/cancel, end of input", .language = En, .style = warning, .steps = {{okCancel, "", true}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "ok/cancel, typed then end of input", .language = En, .style = warning,
         .steps = {{okCancel, "c", true}}, .answer = IDCANCEL, .shown = {}},
        {.name = "ok/cancel, wrong then right", .language = En, .style = warning,
         .steps = {{okCancel, "x\n"}, {okCancel, "o\n"}}, .answer = IDOK, .shown = {okCancel, "x", okCancel}},
        {.name = "ok/cancel, second default", .language = En, .style = warning | MB_DEFBUTTON2,
         .steps = {{"Enter for Cancel: ", "\n"}}, .answer = IDCANCEL, .shown = {"[O] OK   [C] Cancel (default)\n"}},
        {.name = "question, Enter", .language = En, .style = question, .steps = {{yesNo, "\n"}}, .answer = IDNO,
         .shown = {"== Aclone: Question ==\n", "[Y] Yes   [N] No (default)   [C] Cancel\n", yesNo}},
        {.name = "question, y", .language = En, .style = question, .steps = {{yesNo, "y\n"}}, .answer = IDYES,
         .shown = {}},
        {.name = "question, Y", .language = En, .style = question, .steps = {{yesNo, "Y\n"}}, .answer = IDYES,
         .shown = {}},
        {.name = "question, n", .language = En, .style = question, .steps = {{yesNo, "n\n"}}, .answer = IDNO,
         .shown = {}},
        {.name = "question, c", .language = En, .style = question, .steps = {{yesNo, "c\n"}}, .answer = IDCANCEL,
         .shown = {}},
        {.name = "question, end of input", .language = En, .style = question, .steps = {{yesNo, "", true}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "question, wrong twice", .language = En, .style = question,
         .steps = {{yesNo, "maybe\n"}, {yesNo, "ok\n"}, {yesNo, "yes\n"}}, .answer = IDYES, .shown = {}},
        {.name = "question, a Russian key is no answer in English", .language = En, .style = question,
         .steps = {{yesNo, "д\n"}, {yesNo, "да\n"}, {yesNo, "y\n"}}, .answer = IDYES, .shown = {}},
        // Russian alone: its words and keys, either case; the English keys
        // and words still answer.
        {.name = "ru error, Enter", .language = Ru, .style = MB_ICONERROR, .steps = {{"Нажмите Enter - ОК: ", "\n"}},
         .answer = IDOK,
         .shown = {"== Aclone: Ошибка ==\n", LogText, "\n[О] ОК (по умолчанию)\n", "Нажмите Enter - ОК: "}},
        {.name = "ru error, end of input", .language = Ru, .style = MB_ICONERROR,
         .steps = {{"Enter - ОК: ", "", true}}, .answer = IDOK, .shown = {}},
        {.name = "ru ok/cancel, Enter", .language = Ru, .style = warning, .steps = {{okCancelRu, "\n"}},
         .answer = IDOK,
         .shown = {"== Aclone: Предупреждение ==\n", "[О] ОК (по умолчанию)   [Т] Отмена\n", okCancelRu}},
        {.name = "ru ok/cancel, т", .language = Ru, .style = warning, .steps = {{okCancelRu, "т\n"}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "ru ok/cancel, Т", .language = Ru, .style = warning, .steps = {{okCancelRu, "Т\n"}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "ru ok/cancel, word", .language = Ru, .style = warning, .steps = {{okCancelRu, " оТМЕНА\n"}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "ru ok/cancel, Cyrillic о", .language = Ru, .style = warning | MB_DEFBUTTON2,
         .steps = {{"Enter - Отмена: ", "о\n"}}, .answer = IDOK, .shown = {"[О] ОК   [Т] Отмена (по умолчанию)\n"}},
        {.name = "ru ok/cancel, Latin O", .language = Ru, .style = warning | MB_DEFBUTTON2,
         .steps = {{"Enter - Отмена: ", "O\n"}}, .answer = IDOK, .shown = {}},
        {.name = "ru ok/cancel, c", .language = Ru, .style = warning, .steps = {{okCancelRu, "c\n"}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "ru ok/cancel, end of input", .language = Ru, .style = warning, .steps = {{okCancelRu, "", true}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "ru question, Enter", .language = Ru, .style = question, .steps = {{yesNoRu, "\n"}}, .answer = IDNO,
         .shown = {"== Aclone: Вопрос ==\n", "[Д] Да   [Н] Нет (по умолчанию)   [Т] Отмена\n", yesNoRu}},
        {.name = "ru question, д", .language = Ru, .style = question, .steps = {{yesNoRu, "д\n"}}, .answer = IDYES,
         .shown = {}},
        {.name = "ru question, Д", .language = Ru, .style = question, .steps = {{yesNoRu, "Д\n"}}, .answer = IDYES,
         .shown = {}},
        {.name = "ru question, да", .language = Ru, .style = question, .steps = {{yesNoRu, "Да\n"}}, .answer = IDYES,
         .shown = {}},
        {.name = "ru question, н", .language = Ru, .style = MB_ICONQUESTION | MB_YESNOCANCEL,
         .steps = {{"Enter - Да: ", "н\n"}}, .answer = IDNO, .shown = {}},
        {.name = "ru question, НЕТ", .language = Ru, .style = MB_ICONQUESTION | MB_YESNOCANCEL,
         .steps = {{"Enter - Да: ", "НЕТ\n"}}, .answer = IDNO, .shown = {}},
        {.name = "ru question, y", .language = Ru, .style = question, .steps = {{yesNoRu, "y\n"}}, .answer = IDYES,
         .shown = {}},
        {.name = "ru question, N", .language = Ru, .style = MB_ICONQUESTION | MB_YESNOCANCEL,
         .steps = {{"Enter - Да: ", "N\n"}}, .answer = IDNO, .shown = {}},
        {.name = "ru question, yes", .language = Ru, .style = question, .steps = {{yesNoRu, "yes\n"}}, .answer = IDYES,
         .shown = {}},
        {.name = "ru question, wrong then т", .language = Ru, .style = question,
         .steps = {{yesNoRu, "дн\n"}, {yesNoRu, "т\n"}}, .answer = IDCANCEL, .shown = {}},
        {.name = "ru question, end of input", .language = Ru, .style = question, .steps = {{yesNoRu, "", true}},
         .answer = IDCANCEL, .shown = {}},
        // Both: English first, then Russian; every key answers.
        {.name = "both error, Enter", .language = Both, .style = MB_ICONERROR,
         .steps = {{"Press Enter for OK / Нажмите Enter - ОК: ", "\n"}}, .answer = IDOK,
         .shown = {"== Aclone: Error / Ошибка ==\n", LogText, "\n[O] OK (default)\n[О] ОК (по умолчанию)\n",
          "Press Enter for OK / Нажмите Enter - ОК: "}},
        {.name = "both question, Enter", .language = Both, .style = question, .steps = {{yesNoBoth, "\n"}},
         .answer = IDNO,
         .shown = {"== Aclone: Question / Вопрос ==\n",
                   "[Y] Yes   [N] No (default)   [C] Cancel\n[Д] Да   [Н] Нет (по умолчанию)   [Т] Отмена\n",
                   yesNoBoth}},
        {.name = "both question, д", .language = Both, .style = question, .steps = {{yesNoBoth, "д\n"}},
         .answer = IDYES, .shown = {}},
        {.name = "both question, Y", .language = Both, .style = question, .steps = {{yesNoBoth, "Y\n"}},
         .answer = IDYES, .shown = {}},
        {.name = "both question, Т", .language = Both, .style = question, .steps = {{yesNoBoth, "Т\n"}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "both question, end of input", .language = Both, .style = question, .steps = {{yesNoBoth, "", true}},
         .answer = IDCANCEL, .shown = {}},
        {.name = "both ok/cancel, Enter", .language = Both, .style = warning,
         .steps = {{"Answer O or C, Enter for OK / Ответьте О или Т, Enter - ОК: ", "\n"}}, .answer = IDOK,
         .shown = {"== Aclone: Warning / Предупреждение ==\n",
                   "[O] OK (default)   [C] Cancel\n[О] ОК (по умолчанию)   [Т] Отмена\n"}},
    };
    for (const BoxCase& c : cases) {
        UINT style = c.style;
        int language = c.language;
        PtyResult r = RunFunctionOnPty(
            [style, language] {
                // Set inside the function that shows the box, so that the language is in place in
                // the process where MessageBoxA reads it.
                SetBoxLanguage(language);
                return MessageBoxA(nullptr, LogText, "Aclone", style);
            },
            c.steps);
        // The terminal turns each line feed into a carriage return and a line feed, while the
        // expected pieces are written with line feeds alone.
        std::string shown = test::WithoutCarriageReturns(r.transcript);
        EXPECT_EQ(r.status, c.answer) << c.name << "\n" << shown;
        // A box that answered without asking, or asked once too few, would leave steps undone even
        // if its answer happened to be right.
        EXPECT_EQ(r.stepsDone, c.steps.size()) << c.name;
        // The place from which the next piece is searched. For "x" between two prompts, the second
        // prompt has to be found behind the "x"; searching from the start would find the first one
        // again and prove nothing about the repeated question.
        std::size_t at = 0;
        for (const std::string& piece : c.shown) {
            std::size_t found = shown.find(piece, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": no \"" << piece << "\" in\n" << shown;
            // A missing piece leaves the place where it was, so the pieces after it are still
            // looked for and reported on their own.
            if (found != std::string::npos) at = found + piece.size();
        }
        // One language leaves out the other one's words.
        if (language == En) {
            // This word belongs to the mark of the default button, which each Russian list of
            // buttons carries, so its absence shows that no Russian list was written.
            EXPECT_EQ(shown.find("умолчанию"), std::string::npos) << c.name << "\n" << shown;
        }
        if (language == Ru) {
            // The message itself stays English in the Russian rows but does not contain this word,
            // so a hit can come only from the box's own English words.
            EXPECT_EQ(shown.find("default"), std::string::npos) << c.name << "\n" << shown;
        }
    }
}

// The same question as in the table above, but with input and output both in a single-byte set.
// The box has to convert its words on the way out and recognise the keys as the locale encodes
// them.
TEST(MessageBox, RussianKeysInTheTerminalsCharacterSet) {
    // A KOI8-R terminal: the words are shown in KOI8-R, and a Cyrillic key
    // is typed in KOI8-R too, in either case; its UTF-8 form is no key there.
    struct Case {
        const char* name;
        int language;
        // Lines before the last one must be refused. The two bytes of a UTF-8 д are two other
        // characters in KOI8-R, so that line names no button and the prompt comes again for the
        // "c".
        std::vector<std::string> typed;  // one line each, the last one answers
        int answer;
    } cases[] = {
        {"д", 1, {Koi8("д")}, IDYES},
        {"Д", 1, {Koi8("Д")}, IDYES},
        {"НеТ", 1, {Koi8("НеТ")}, IDNO},
        {"т", 1, {Koi8("т")}, IDCANCEL},
        {"Y", 1, {"Y"}, IDYES},
        {"both, д", -1, {Koi8("д")}, IDYES},
        {"UTF-8 д, then c", 1, {"д", "c"}, IDCANCEL},
    };
    // Only the Russian half is awaited. It is the whole prompt in Russian and the end of the
    // prompt in both languages, so one string serves all the cases.
    const std::string prompt = Koi8("Ответьте Д, Н или Т, Enter - Нет: ");
    // A failed conversion would give an empty prompt, and the steps would no longer be tied to the
    // box's question.
    ASSERT_FALSE(prompt.empty());
    for (const Case& c : cases) {
        std::vector<PtyStep> steps;
        // The same prompt is awaited for each line, because a refused line makes the box ask
        // again.
        for (const std::string& line : c.typed) steps.push_back({prompt, line + "\n"});
        int language = c.language;
        PtyResult r = RunFunctionOnPty(
            [language] {
                // The locale has to be set before the box is shown, as the box takes its character
                // set from it. 100 is none of the answers expected here, so it can mark a missing
                // locale.
                if (std::setlocale(LC_ALL, "ru_RU.KOI8-R") == nullptr) return 100;
                SetBoxLanguage(language);
                // The text is handed over as UTF-8 bytes although the locale is KOI8-R; the search
                // below expects it to come out converted.
                return MessageBoxA(nullptr, "\xd0\xa4\xd0\xb0\xd0\xb9\xd0\xbb", "Aclone",
                                   MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2);
            },
            steps);
        ASSERT_NE(r.status, 100) << "locale ru_RU.KOI8-R is missing";
        EXPECT_EQ(r.status, c.answer) << c.name;
        EXPECT_EQ(r.stepsDone, steps.size()) << c.name;
        // The transcript is searched as it came, with its carriage returns, so the pieces carry
        // them too. Koi8 leaves these and the other ASCII characters as they are.
        for (const char* piece : {"Вопрос ==\r\nФайл\r\n", "[Д] Да   [Н] Нет (по умолчанию)   [Т] Отмена\r\n"})
            EXPECT_NE(r.transcript.find(Koi8(piece)), std::string::npos) << c.name << "\n" << r.transcript;
    }
}

// The earlier keys are chosen so that heeding them would show: a stale "y" would give IDYES where
// IDNO is expected, and a partial "y" left on the line would turn the later "y" into "yy", which
// names no button.
TEST(MessageBox, KeysTypedBeforeTheBoxAnswerNothing) {
    // The user types while the program is busy; the box, shown only once
    // those keys are waiting on its terminal, takes the answer typed after
    // its prompt, whatever was typed before: lines, a partial line, an end
    // of input.
    struct Case {
        const char* name;
        // The whole line comes first because a terminal in line mode reports nothing to read until
        // a line is complete; with a partial line alone the loop below would run out.
        std::string before;  // typed while the program works; begins with a whole line
        std::string after;   // typed after the prompt
        int answer;
    } cases[] = {
        {"y, then n", "y\n", "n\n", IDNO},
        {"Enter, then y", "\n", "y\n", IDYES},
        {"lines, then Enter", "y\ny\nc\n", "\n", IDNO},
        {"a line and a partial one, then y", "n\ny", "y\n", IDYES},
        {"Enter and end of input, then c", "\n\x04", "c\n", IDCANCEL},
    };
    const std::string prompt = "Answer Y, N or C, Enter for No: ";
    for (const Case& c : cases) {
        PtyResult r = RunFunctionOnPty(
            [] {
                // Busy until the keys wait on the terminal, unread.
                int tty = open("/dev/tty", O_RDWR);
                // 100, 101 and 102 stand for a terminal that cannot be opened, a failed query and
                // keys that never came. None of them is a button's ID, so each shows up as a wrong
                // status.
                if (tty < 0) return 100;
                int pending = 0;
                // At most 2000 waits of 5 ms, ten seconds in all, so keys that do not arrive fail
                // the case instead of hanging it.
                for (int tries = 0; tries < 2000 && pending == 0; ++tries) {
                    // FIONREAD only counts the waiting bytes. Reading them here would take them
                    // away from the box, and there would be nothing left for it to discard.
                    if (ioctl(tty, FIONREAD, &pending) != 0) return 101;
                    if (pending == 0) usleep(5000);
                }
                close(tty);
                if (pending == 0) return 102;
                // English alone, to match the prompt that the second step waits for.
                SetBoxLanguage(0);
                return MessageBoxA(nullptr, "File already exists:\nZ:\\d\\a.txt\nOverwrite?", "Aclone",
                                   MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2);
            },
            {{"", c.before}, {prompt, c.after}});
        std::string shown = test::WithoutCarriageReturns(r.transcript);
        EXPECT_EQ(r.status, c.answer) << c.name << "\n" << shown;
        // Two steps done means the prompt was seen. The comparison below needs that, since it
        // would also hold if the prompt were missing and both searches found nothing.
        EXPECT_EQ(r.stepsDone, 2u) << c.name << "\n" << shown;
        // Asked once: the keys typed before were no wrong answer either.
        EXPECT_EQ(shown.find(prompt), shown.rfind(prompt)) << c.name << "\n" << shown;
    }
}

// The stream and the box reach the same terminal by separate ways, so text still held in the
// stream has to be flushed before the box is drawn, or it would appear after it.
TEST(MessageBox, LinesWrittenBeforeComeFirst) {
    PtyResult r = RunFunctionOnPty(
        [] {
            // Without a line feed, a stream on a terminal keeps the text in its buffer, so it can
            // be seen ahead of the box only if something flushes it.
            std::printf("line without its end");  // still in the stream's buffer
            return MessageBoxA(nullptr, "text", "Aclone", MB_ICONERROR);
        },
        {{"Enter - ОК: ", "\n"}});
    EXPECT_EQ(r.status, IDOK);
    std::size_t line = r.transcript.find("line without its end");
    std::size_t box = r.transcript.find("== Aclone");
    ASSERT_NE(line, std::string::npos);
    // Both finds must have succeeded before they are compared: a box not found gives the largest
    // possible position, and the comparison below would then pass.
    ASSERT_NE(box, std::string::npos);
    EXPECT_LT(line, box);
}

// A program whose output is redirected must still be able to ask its user, and the question must
// not end up in the redirected data.
TEST(MessageBox, NeverOnTheStandardOutput) {
    // Standard output to a file, the terminal still the controlling one.
    test::TempDir dir;
    const std::string file = dir / "out";
    PtyResult r = RunFunctionOnPty(
        [file] {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Descriptor 1 now leads to the file, while the session keeps its controlling
            // terminal, so the box has to reach that terminal by another way than the standard
            // output.
            if (fd < 0 || dup2(fd, 1) < 0) return 100;
            return MessageBoxA(nullptr, "to the terminal", "Aclone", MB_ICONWARNING | MB_OKCANCEL);
        },
        {{"Enter - ОК: ", "c\n"}});
    EXPECT_EQ(r.status, IDCANCEL);
    EXPECT_NE(r.transcript.find("to the terminal"), std::string::npos);
    // The file is compared as a whole, so a prompt or a list of buttons that strayed into it would
    // fail here as well as the text.
    EXPECT_EQ(test::ReadFileBytes(file), "");
}

TEST(MessageBox, ShownInTheTerminalsCharacterSet) {
    // "Невозможно открыть файл протокола" in UTF-8, shown on a KOI8-R terminal.
    const char* text = "\xd0\x9d\xd0\xb5\xd0\xb2\xd0\xbe\xd0\xb7\xd0\xbc\xd0\xbe\xd0\xb6\xd0\xbd\xd0\xbe";
    // The expected bytes are spelled out instead of being made with Koi8, so the check does not
    // depend on iconv giving the same result on both sides. Each letter is one byte here and two
    // in the text above.
    const std::string koi8 = "\xee\xc5\xd7\xcf\xda\xcd\xcf\xd6\xce\xcf";
    PtyResult r = RunFunctionOnPty(
        [text] {
            if (std::setlocale(LC_ALL, "ru_RU.KOI8-R") == nullptr) return 100;
            return MessageBoxA(nullptr, text, "Aclone", MB_ICONERROR);
        },
        {{Koi8("Enter - ОК: "), "\n"}});
    ASSERT_NE(r.status, 100) << "locale ru_RU.KOI8-R is missing";
    EXPECT_EQ(r.status, IDOK);
    EXPECT_NE(r.transcript.find(koi8), std::string::npos) << r.transcript;
    // The UTF-8 form must be absent as well: the text is shown converted, not in both forms.
    EXPECT_EQ(r.transcript.find(text), std::string::npos);
}

// Here the built program runs with its own arguments, so the box is reached through the real
// handling of a log file, and the order of box and later output can be checked.
TEST(MessageBox, TheProgramAsksOnItsTerminalInTheLocalesCharacterSet) {
    // A log file that cannot be created: the program's warning box, on the
    // terminal of a KOI8-R locale; Enter uses the standard output, which is
    // that terminal too.
    test::TempDir dir;
    test::MakeRunFolders(dir);
    test::WriteFileBytes(dir / "src/f", "x");
    test::PtyOptions options;
    // The program is a process of its own, so the locale reaches it through the environment and
    // not through a setlocale call as in the tests above.
    options.environment = {"LC_ALL=ru_RU.KOI8-R"};
    // No language switch is given, so both languages are asked. Only the Russian half needs
    // converting, as the English one is the same bytes in KOI8-R.
    const std::string prompt = "Answer O or C, Enter for OK / " + Koi8("Ответьте О или Т, Enter - ОК: ");
    const std::string koi8Cannot = "\xee\xc5\xd7\xcf\xda\xcd\xcf\xd6\xce\xcf";  // "Невозможно"
    const std::string koi8Copying = "\xeb\xcf\xd0\xc9\xd2\xcf\xd7\xc1\xce\xc9\xc5";  // "Копирование"
    // The folder "missing" is not made by this test, so the log file cannot be created in it and
    // the warning is raised. The ">" and the path form a single argument.
    const std::string log = std::string(">") + (dir / "missing/log");
    test::PtyResult r =
        test::RunOnPty({test::AcloneBinary(), dir / "src", dir / "dst", "-b:a", log}, {{prompt, "\n"}}, options);
    // Enter takes the default, OK, and the run then goes on to a normal end with status 0.
    EXPECT_EQ(r.status, 0) << r.transcript;
    std::string shown = test::WithoutCarriageReturns(r.transcript);
    std::size_t box = shown.find("== Aclone: Warning / " + Koi8("Предупреждение") + " ==\nCannot create log file:\n");
    EXPECT_NE(box, std::string::npos) << shown;
    // The English half of the message ends with a line feed and is parted from the Russian half by
    // an empty line.
    const std::string russianHalf = std::string("\nThe standard output will be used for logging\n\n") + koi8Cannot;
    EXPECT_NE(shown.find(russianHalf), std::string::npos) << shown;
    EXPECT_NE(shown.find("[O] OK (default)   [C] Cancel\n" + Koi8("[О] ОК (по умолчанию)   [Т] Отмена\n")),
              std::string::npos)
        << shown;
    // After the answer, the lines go to the terminal, converted.
    std::size_t heading = shown.find(std::string("Copying files and folders:\n") + koi8Copying);
    EXPECT_NE(heading, std::string::npos) << shown;
    // The question has to come before the first line of the copying, since its answer decides
    // where those lines go.
    EXPECT_LT(box, heading);
    EXPECT_NE(shown.find("src\\f => "), std::string::npos) << shown;
}

TEST(MessageBox, TheRunsLanguageSwitchDecidesTheWordsAndKeys) {
    // The program's log-file warning on a UTF-8 terminal: -l:e and -l:r
    // show their own words alone, and a Russian key answers where Russian
    // is shown (Cancel stops the run: 0x200, kept by Linux as 0x80).
    struct Case {
        const char* language;  // the switch, or none: both
        std::string prompt;
        const char* typed;
        // An exit status keeps only its low eight bits: 0x200 would arrive as 0 and look like
        // success, which is why a stopped run is expected as 0x80.
        int status;
        // The Russian prompt is also the end of the prompt in both languages, so the prompt alone
        // cannot prove that English was left out. The header can: with both, "Warning / " stands
        // between the program's name and the Russian word.
        const char* header;
    } cases[] = {
        {"-l:e", "Answer O or C, Enter for OK: ", "c\n", 0x80, "== Aclone: Warning ==\n"},
        {"-l:r", "Ответьте О или Т, Enter - ОК: ", "т\n", 0x80, "== Aclone: Предупреждение ==\n"},
        {"-l:r", "Ответьте О или Т, Enter - ОК: ", "C\n", 0x80, "== Aclone: Предупреждение ==\n"},
        {"-l:r", "Ответьте О или Т, Enter - ОК: ", "\n", 0, "== Aclone: Предупреждение ==\n"},
        {nullptr, "Answer O or C, Enter for OK / Ответьте О или Т, Enter - ОК: ", "Т\n", 0x80,
         "== Aclone: Warning / Предупреждение ==\n"},
    };
    for (const Case& c : cases) {
        // Fresh folders for each case, so that a run that goes on and copies leaves nothing behind
        // for the next one.
        test::TempDir dir;
        test::MakeRunFolders(dir);
        std::vector<std::string> argv = {test::AcloneBinary()};
        // The case for both languages passes no argument at all, not an empty one.
        if (c.language != nullptr) argv.push_back(c.language);
        std::string log = ">";
        log += dir / "missing/log";
        argv.insert(argv.end(), {dir / "src", dir / "dst", "-b:a", log});
        test::PtyOptions options;
        options.environment = {"LC_ALL=C.UTF-8"};
        test::PtyResult r = test::RunOnPty(argv, {{c.prompt, c.typed}}, options);
        std::string shown = test::WithoutCarriageReturns(r.transcript);
        std::string where = c.language != nullptr ? c.language : "both";
        where += ' ';
        where += c.typed;
        // The one step is done only if the prompt appeared in the wording expected for this
        // switch.
        EXPECT_EQ(r.stepsDone, 1u) << where << "\n" << shown;
        EXPECT_EQ(r.status, c.status) << where << "\n" << shown;
        EXPECT_NE(shown.find(c.header), std::string::npos) << where << "\n" << shown;
    }
}

TEST(MessageBox, ControlCharactersOfANameNeverReachTheTerminal) {
    // A path with an escape sequence, a bell, a carriage return and a C1
    // control in its UTF-8 form: shown as '?', line feeds and tabs kept.
    PtyResult r = RunFunctionOnPty(
        [] {
            // The literal is split after \x9b because a hex escape takes in all the hex digits
            // that follow, and the "2" would become part of it.
            return MessageBoxA(nullptr, "Access denied:\nZ:\\a\x1b]0;title\x07\rb\xc2\x9b" "2J\tc\x7f", "Aclone",
                               MB_ICONWARNING | MB_OKCANCEL);
        },
        {{"Enter - ОК: ", "\n"}});
    EXPECT_EQ(r.status, IDOK);
    std::string shown = test::WithoutCarriageReturns(r.transcript);
    // The bell and the carriage return give one '?' each, hence the two in a row after the title,
    // while the two bytes of the C1 control give a single '?'. A carriage return left in place
    // would be stripped from this copy, and one '?' would be missing.
    EXPECT_NE(shown.find("Access denied:\nZ:\\a?]0;title??b?2J\tc?\n"), std::string::npos) << shown;
    // Searched in the untouched transcript, so no escape character may come from the box's own
    // drawing either.
    EXPECT_EQ(r.transcript.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.transcript.find('\x07'), std::string::npos);
}

// Runs `body` in a child of its own session, without a controlling
// terminal and with standard input from /dev/null (and its standard error
// into the file `errorFile` when one is named); returns its status, or -1
// when it did not end within five seconds (it is killed then).
int WithoutTerminal(const std::function<int()>& body, const std::string& errorFile = std::string()) {
    pid_t pid = fork();
    // The failures are negative, -2 for no child, -3 for a child ended by a signal and -1 for a
    // timeout, so none can be mistaken for an exit status, which lies between 0 and 255.
    if (pid < 0) return -2;
    if (pid == 0) {
        // A new session has no controlling terminal. Without this call the child would keep the
        // one of the shell that started the tests, and the box could ask there.
        setsid();
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        if (!errorFile.empty()) {
            int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // A status of its own for an error file that cannot be opened; the callers expect 0,
            // so it fails the check.
            if (err < 0) _exit(0xFE);
            dup2(err, 2);
        }
        // _exit leaves out the exit handlers and stream buffers inherited from the test program,
        // which belong to the parent and would otherwise be run or written a second time.
        _exit(body() & 0xFF);
    }
    int status = 0;
    // 1000 looks of 5 ms each make up the five seconds. WNOHANG returns 0 while the child still
    // runs, so a box that waits for an answer cannot block the tests.
    for (int waited = 0; waited < 5000; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    // This wait may block, as the child has just been killed; it collects the child so that none
    // is left as a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

// 0 is the ID of no button, so a caller can tell that nobody was asked. An answer that did not
// come at once would show as -1 after five seconds.
TEST(MessageBox, WithoutATerminalAnswersZeroAtOnce) {
    EXPECT_EQ(WithoutTerminal([] { return MessageBoxA(nullptr, "x", "Aclone", MB_ICONQUESTION | MB_YESNOCANCEL); }),
              0);
    EXPECT_EQ(WithoutTerminal([] { return MessageBoxA(nullptr, "x", "Aclone", MB_ICONERROR); }), 0);
}

TEST(MessageBox, WithoutATerminalTheTextAndTheAnswerGoToTheStandardError) {
    const int En = 0, Ru = 1, Both = -1;
    struct Case {
        const char* text;
        UINT style;
        int language;
        // The message is folded into one line: "file:\nZ:" becomes "file: Z:", an empty line
        // between the halves gives one blank, and a final line feed gives none. A second line
        // tells the outcome, worded according to whether the box has only an OK button.
        std::string lines;
        const char* locale = nullptr;  // the C locale unless named
    } cases[] = {
        {LogText, MB_ICONWARNING | MB_OKCANCEL, En,
         "Aclone: Warning: Cannot create log file: Z:\\srv\\log.txt The standard output will be used for logging\n"
         "Aclone: no terminal, no answer (0)\n"},
        {"File already exists:\nZ:\\d\\a.txt\nOverwrite?", MB_ICONQUESTION | MB_YESNOCANCEL | MB_DEFBUTTON2, En,
         "Aclone: Question: File already exists: Z:\\d\\a.txt Overwrite?\nAclone: no terminal, no answer (0)\n"},
        // A name cannot drive a terminal that reads the standard error.
        {"Access denied:\nZ:\\a\x1b]0;t\x07\rb", MB_ICONWARNING | MB_OKCANCEL, En,
         "Aclone: Warning: Access denied: Z:\\a?]0;t??b\nAclone: no terminal, no answer (0)\n"},
        {"", MB_OK, En, "Aclone\nAclone: no terminal, answered: OK\n"},
        // The words of the lines are in the run's language, as its text is.
        {"Исходный и целевой каталоги совпадают", MB_ICONERROR, Ru,
         "Aclone: Ошибка: Исходный и целевой каталоги совпадают\nAclone: нет терминала, ответ: ОК\n"},
        {"Файл уже существует:\nZ:\\d\\a.txt\nПерезаписать?", MB_ICONQUESTION | MB_YESNOCANCEL, Ru,
         "Aclone: Вопрос: Файл уже существует: Z:\\d\\a.txt Перезаписать?\nAclone: нет терминала, ответа нет (0)\n"},
        {"", MB_OK, Ru, "Aclone\nAclone: нет терминала, ответ: ОК\n"},
        // Both languages, English first; the empty line between the halves
        // of the text is one blank too.
        {"Source and destination are the same folder\n\nИсходный и целевой каталоги совпадают\n", MB_ICONERROR, Both,
         "Aclone: Error / Ошибка: Source and destination are the same folder Исходный и целевой каталоги совпадают\n"
         "Aclone: no terminal, answered: OK / нет терминала, ответ: ОК\n"},
        {"File already exists:\nZ:\\d\\a.txt\nOverwrite?\n\nФайл уже существует:\nZ:\\d\\a.txt\nПерезаписать?",
         MB_ICONQUESTION | MB_YESNOCANCEL, Both,
         "Aclone: Question / Вопрос: File already exists: Z:\\d\\a.txt Overwrite? Файл уже существует: Z:\\d\\a.txt "
         "Перезаписать?\nAclone: no terminal, no answer (0) / нет терминала, ответа нет (0)\n"},
        // In the character set of the locale, as on its terminal.
        {"Файл уже существует:\nZ:\\d\\a.txt\nПерезаписать?", MB_ICONQUESTION | MB_YESNOCANCEL, Ru,
         Koi8("Aclone: Вопрос: Файл уже существует: Z:\\d\\a.txt Перезаписать?\nAclone: нет терминала, ответа нет (0)\n"),
         "ru_RU.KOI8-R"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        // Koi8 gives an empty string when it fails, and a box that wrote nothing would then match
        // it.
        ASSERT_FALSE(c.lines.empty());
        std::string file = dir / "err";
        // The returned value is 0 in each case, even where the line written says that the answer
        // was OK.
        EXPECT_EQ(WithoutTerminal(
                      [&c] {
                          // The locale is changed in the child alone, so the cases after it start
                          // again from the locale of the test program.
                          if (c.locale != nullptr && std::setlocale(LC_ALL, c.locale) == nullptr) return 100;
                          SetBoxLanguage(c.language);
                          return MessageBoxA(nullptr, c.text, "Aclone", c.style);
                      },
                      file),
                  0)
            << c.lines;
        // The file is emptied anew for each case, so the comparison sees the lines of this box
        // alone, and nothing else may have been written to the standard error.
        EXPECT_EQ(test::ReadFileBytes(file), c.lines);
    }
}

// Checks the seam with which other tests can replace the box: scripted answers, a record of what
// was asked, and forced failures.
TEST(MessageBox, SeamScriptsAndFails) {
    SeamAnswerBoxes({IDYES});
    EXPECT_EQ(MessageBoxA(nullptr, "question", "Aclone", 0x123), IDYES);
    // A box beyond the script gets 0, the same value as without a terminal, and not the last
    // scripted answer again.
    EXPECT_EQ(MessageBoxA(nullptr, "more", "Aclone", 0x10), 0);  // the script is spent
    // Both calls are recorded, the one that found no scripted answer included.
    ASSERT_EQ(SeamBoxes().size(), 2u);
    EXPECT_EQ(SeamBoxes()[0].text, "question");
    EXPECT_EQ(SeamBoxes()[0].caption, "Aclone");
    EXPECT_EQ(SeamBoxes()[0].style, 0x123u);
    SeamReset();
    // A forced failure returns the same 0 as a spent script, so the error code is checked as well,
    // right after the call.
    SeamFail(SeamCall::MessageBoxA, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(MessageBoxA(nullptr, "x", "Aclone", 0x10), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    SeamReset();
    EXPECT_EQ(GetActiveWindow(), nullptr);
}

}  // namespace
}  // namespace aclone
