// Message boxes of a console program: a prompt on the controlling terminal.
//
// A box is shown on /dev/tty, never on the standard output or the log. The
// words it adds around its text (the icon, the buttons, the prompt) are in
// the run's language (SetBoxLanguage); in both languages, the default, the
// English ones come first:
//
//     (empty line)
//     == Aclone: Warning / Предупреждение ==
//     Cannot create log file:
//     Z:\srv\log.txt
//     The standard output will be used for logging
//     (empty line)
//     Невозможно открыть файл протокола:
//     Z:\srv\log.txt
//     Будет использован стандартный вывод
//     [O] OK (default)   [C] Cancel
//     [О] ОК (по умолчанию)   [Т] Отмена
//     Answer O or C, Enter for OK / Ответьте О или Т, Enter - ОК:
//
// The keys: OK O (Cyrillic О as well, which looks the same), Cancel C and Т,
// Yes Y and Д, No N and Н. The answer is a button's key or its word, in
// either case; the English ones are taken in every language, the Russian
// ones where Russian is shown, typed in the terminal's character set (the
// locale's). Enter takes the default button. End of input answers Cancel
// where there is one, OK on a box with OK alone. Anything else asks again.
// What was typed before the box was shown is discarded unread: a key pressed
// while the run was busy never answers a question the user has not seen.
//
// Without a terminal the box cannot be shown: 0 at once, so that an
// unattended run never waits. Its text then goes to the standard error
// instead, so that the mail or journal of an unattended run still holds it,
// on one line (its line feeds joined by blanks), with a second line for the
// answer taken. The words these lines add are in the run's language, as the
// text is; in both languages the English ones come first:
//
//     Aclone: Warning: Cannot create log file: Z:\srv\log.txt The standard output will be used for logging
//     Aclone: no terminal, no answer (0)
//
//     Aclone: Предупреждение: Невозможно открыть файл протокола: Z:\srv\log.txt Будет использован ...
//     Aclone: нет терминала, ответа нет (0)
//
//     Aclone: Error / Ошибка: Insufficient memory Недостаточно памяти для запуска программы
//     Aclone: no terminal, answered: OK / нет терминала, ответ: ОК
//
// A box with OK alone has had its OK. A box with more buttons answers 0,
// which the program reads box by box (the overwrite question as No, the
// log-file warning as OK, an error box as Cancel), so the line says no more
// than that.
//
// A dry run (-n) asks nothing, terminal or not: each box is answered and
// written so, with an answer line that says the dry run took the answer:
//
//     Aclone: Question: File already exists: Z:\srv\copy\a.txt Overwrite?
//     Aclone: dry run, no answer (0)
//
//     Aclone: Вопрос: Файл уже существует: Z:\srv\copy\a.txt Переписать?
//     Aclone: пробный запуск, ответа нет (0)
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/posix.h"

namespace aclone::posix {

bool dryRun = false;

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

namespace {

// The run's language: -1 both, 0 English, 1 Russian.
int boxLanguage = -1;

bool ShowsEnglish() {
    return boxLanguage <= 0;
}

bool ShowsRussian() {
    return boxLanguage != 0;
}

struct Button {
    const char* word;         // as shown, English
    const char* key;          // upper case
    const char* russianWord;  // as shown, Russian (UTF-8)
    const char* russianKey;   // upper case (UTF-8)
    int answer;
};

constexpr Button OkButton = {"OK", "O", "ОК", "О", IDOK};
constexpr Button CancelButton = {"Cancel", "C", "Отмена", "Т", IDCANCEL};
constexpr Button YesButton = {"Yes", "Y", "Да", "Д", IDYES};
constexpr Button NoButton = {"No", "N", "Нет", "Н", IDNO};

// The icon's word in English or Russian.
const char* IconWord(UINT style, bool russian) {
    switch (style & 0xF0) {
        case MB_ICONERROR: return russian ? "Ошибка" : "Error";
        case MB_ICONQUESTION: return russian ? "Вопрос" : "Question";
        case MB_ICONWARNING: return russian ? "Предупреждение" : "Warning";
        case 0x40: return russian ? "Информация" : "Information";
        default: return nullptr;
    }
}

// The words in the languages shown, English first: "Warning / Предупреждение".
std::string InLanguagesShown(const char* english, const char* russian) {
    std::string words;
    if (ShowsEnglish() && english != nullptr) words = english;
    if (ShowsRussian() && russian != nullptr) {
        if (!words.empty()) words += " / ";
        words += russian;
    }
    return words;
}

// The caption with the icon's words: "Aclone: Warning / Предупреждение".
std::string Heading(const CHAR* caption, UINT style) {
    std::string head = caption != nullptr ? caption : "Error";
    std::string icon = InLanguagesShown(IconWord(style, false), IconWord(style, true));
    if (!icon.empty()) head += ": " + icon;
    return head;
}

void WriteText(int fd, const std::string& text) {
    WriteAll(fd, text.data(), text.size());
}

// The other case of a Latin or Cyrillic letter; any other character as it is.
char32_t OtherCase(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;  // а..я
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;  // А..Я
    if (c == 0x451) return 0x401;                   // ё
    if (c == 0x401) return 0x451;                   // Ё
    return c;
}

// The character `c` as the terminal's character set writes it; empty when
// the set lacks it.
std::string TerminalForm(char32_t c) {
    char bytes[4];
    std::size_t len = PutUtf8(c, bytes);
    char form[4];
    std::size_t formLen = ToLocaleText(bytes, len, form);
    if (formLen == 1 && form[0] == '?' && c != '?') return std::string();
    return std::string(form, formLen);
}

// Whether the answer, as typed on the terminal, is `word` (UTF-8) in any
// mix of cases.
bool SameWord(const std::string& answer, const char* word) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(word);
    std::size_t left = std::strlen(word);
    std::size_t at = 0;
    while (left > 0) {
        char32_t c;
        std::size_t len = Utf8Sequence(p, left, &c);
        if (len == 0) return false;
        bool found = false;
        for (char32_t form : {c, OtherCase(c)}) {
            std::string typed = TerminalForm(form);
            if (!typed.empty() && answer.compare(at, typed.size(), typed) == 0) {
                at += typed.size();
                found = true;
                break;
            }
        }
        if (!found) return false;
        p += len;
        left -= len;
    }
    return at == answer.size();
}

// Whether the answer names the button, by its key or its word.
bool Names(const std::string& answer, const Button& button) {
    if (SameWord(answer, button.key) || SameWord(answer, button.word)) return true;
    return ShowsRussian() && (SameWord(answer, button.russianKey) || SameWord(answer, button.russianWord));
}

// Reads one line from the terminal. False at the end of input (or when the
// terminal can no longer be read); a last line without its line feed still
// counts as a line.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    char chunk[256];
    for (;;) {
        ssize_t n = sys::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') return true;
            line += chunk[i];
        }
    }
}

// The box as two lines for the standard error: caption, icon words and text
// (each run of line feeds a blank), then the answer taken, without a
// terminal or in a dry run (`dry`).
std::string UnaskedLines(const CHAR* text, const CHAR* caption, UINT style, bool okAlone, bool dry) {
    std::string lines = ForTerminal(Heading(caption, style).c_str());
    std::string shown = ForTerminal(text != nullptr ? text : "");
    std::size_t b = 0, e = shown.size();
    while (b < e && shown[b] == '\n') ++b;
    while (e > b && shown[e - 1] == '\n') --e;
    if (b < e) lines += ": ";
    for (std::size_t i = b; i < e; ++i) {
        if (shown[i] != '\n')
            lines += shown[i];
        else if (shown[i - 1] != '\n')
            lines += ' ';
    }
    lines += '\n';
    std::string answer = caption != nullptr ? caption : "Error";
    answer += ": ";
    if (dry)
        answer += okAlone ? InLanguagesShown("dry run, answered: OK", "пробный запуск, ответ: ОК")
                          : InLanguagesShown("dry run, no answer (0)", "пробный запуск, ответа нет (0)");
    else
        answer += okAlone ? InLanguagesShown("no terminal, answered: OK", "нет терминала, ответ: ОК")
                          : InLanguagesShown("no terminal, no answer (0)", "нет терминала, ответа нет (0)");
    lines += ForTerminal(answer.c_str());
    lines += '\n';
    return lines;
}

// The line of buttons in one language, the default marked.
std::string ButtonLine(const Button* buttons, int count, int defaultAt, bool russian) {
    std::string line;
    for (int i = 0; i < count; ++i) {
        if (i > 0) line += "   ";
        line += '[';
        line += russian ? buttons[i].russianKey : buttons[i].key;
        line += "] ";
        line += russian ? buttons[i].russianWord : buttons[i].word;
        if (i == defaultAt) line += russian ? " (по умолчанию)" : " (default)";
    }
    return line + '\n';
}

// The request for an answer in one language, without its closing colon:
// "Answer O or C, Enter for OK".
std::string Prompt(const Button* buttons, int count, int defaultAt, bool russian) {
    if (count == 1) return russian ? "Нажмите Enter - ОК" : "Press Enter for OK";
    std::string prompt = russian ? "Ответьте " : "Answer ";
    for (int i = 0; i < count; ++i) {
        if (i > 0) prompt += i + 1 == count ? (russian ? " или " : " or ") : ", ";
        prompt += russian ? buttons[i].russianKey : buttons[i].key;
    }
    prompt += russian ? ", Enter - " : ", Enter for ";
    prompt += russian ? buttons[defaultAt].russianWord : buttons[defaultAt].word;
    return prompt;
}

std::string Trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// The buttons of the box's style, and the one that end of input gives
// (*cancelAt); false for a style without them.
bool ButtonsOf(UINT style, Button* buttons, int* count, int* cancelAt) {
    switch (style & 0xF) {
        case MB_OK: buttons[0] = OkButton; *count = 1; *cancelAt = 0; return true;
        case MB_OKCANCEL: buttons[0] = OkButton; buttons[1] = CancelButton; *count = 2; *cancelAt = 1; return true;
        case MB_YESNOCANCEL:
            buttons[0] = YesButton; buttons[1] = NoButton; buttons[2] = CancelButton; *count = 3; *cancelAt = 2;
            return true;
        default: return false;
    }
}

// A terminal left without line editing or echo gets both for the answer;
// true when *saved is to be set again afterwards.
bool EditingOn(int tty, termios* saved) {
    if (tcgetattr(tty, saved) != 0 || (saved->c_lflag & (ICANON | ECHO)) == (ICANON | ECHO)) return false;
    termios edited = *saved;
    edited.c_lflag |= ICANON | ECHO;
    return tcsetattr(tty, TCSANOW, &edited) == 0;
}

// The box as the terminal shows it before its prompt: the caption with the
// icon's words, the text, the lines of buttons. The words are put together
// in UTF-8 and converted with the text.
std::string BoxLines(const CHAR* text, const CHAR* caption, UINT style, const Button* buttons, int count,
                     int defaultAt) {
    std::string shown = ForTerminal(("\n== " + Heading(caption, style) + " ==\n").c_str());
    if (text != nullptr && *text != 0) {
        shown += ForTerminal(text);
        if (shown.back() != '\n') shown += '\n';
    }
    std::string words;
    if (ShowsEnglish()) words += ButtonLine(buttons, count, defaultAt, false);
    if (ShowsRussian()) words += ButtonLine(buttons, count, defaultAt, true);
    shown += ForTerminal(words.c_str());
    return shown;
}

// The prompt in the languages shown, with its colon.
std::string FullPrompt(const Button* buttons, int count, int defaultAt) {
    std::string prompt;
    if (ShowsEnglish()) prompt = Prompt(buttons, count, defaultAt, false);
    if (ShowsRussian()) prompt += (prompt.empty() ? "" : " / ") + Prompt(buttons, count, defaultAt, true);
    return ForTerminal((prompt + ": ").c_str());
}

// Asks on the terminal until an answer names a button: Enter takes the
// default one, end of input the one at `cancelAt`.
int ReadAnswer(int tty, const std::string& prompt, const Button* buttons, int count, int defaultAt, int cancelAt) {
    int answer = 0;
    std::string line;
    while (answer == 0) {
        WriteText(tty, prompt);
        if (!ReadLine(tty, line)) {
            WriteText(tty, "\n");
            answer = buttons[cancelAt].answer;
            break;
        }
        std::string given = Trimmed(line);
        if (given.empty()) {
            answer = buttons[defaultAt].answer;
            break;
        }
        for (int i = 0; i < count && answer == 0; ++i)
            if (Names(given, buttons[i])) answer = buttons[i].answer;
    }
    return answer;
}

}  // namespace

void SetBoxLanguage(int language) {
    boxLanguage = language < 0 ? -1 : language > 0 ? 1 : 0;
}

void SetDryRun(BOOL dry) {
    dryRun = dry != FALSE;
}

int layer::MessageBoxA(HWND owner, const CHAR* text, const CHAR* caption, UINT style) {
    (void)owner;
    Button buttons[3];
    int count;
    int cancelAt;  // the button that end of input gives
    bool known = ButtonsOf(style, buttons, &count, &cancelAt);
    // A dry run asks nothing, not even a test's script.
    int scripted;
    if (!dryRun && BoxAnswered(text, caption, style, &scripted)) return scripted;
    if (!known) {
        FailWith(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int defaultAt = static_cast<int>((style >> 8) & 0xF);
    if (defaultAt >= count) defaultAt = 0;

    // What was written before the box comes first, on a clean line.
    EraseTerminalLine();
    std::fflush(stdout);
    FlushWrittenFiles();
    ForgetAllKnown();  // while the box waits, anything may change
    if (dryRun) {
        WriteText(2, UnaskedLines(text, caption, style, count == 1, true));
        FailWith(ERROR_SUCCESS);
        return 0;
    }
    int tty = OpenAt(AT_FDCWD, "/dev/tty", O_RDWR);
    if (tty < 0) {
        int err = errno;
        WriteText(2, UnaskedLines(text, caption, style, count == 1, false));
        FailErrno(err);
        return 0;
    }
    termios saved;
    bool restore = EditingOn(tty, &saved);
    // Keys typed before the box is shown (an Enter or a 'y' pressed while
    // the run was busy) answer nothing: only what is typed after it counts.
    tcflush(tty, TCIFLUSH);
    WriteText(tty, BoxLines(text, caption, style, buttons, count, defaultAt));
    int answer = ReadAnswer(tty, FullPrompt(buttons, count, defaultAt), buttons, count, defaultAt, cancelAt);
    if (restore) tcsetattr(tty, TCSANOW, &saved);
    close(tty);
    return answer;
}

HWND GetActiveWindow() {
    return nullptr;
}

}  // namespace aclone
