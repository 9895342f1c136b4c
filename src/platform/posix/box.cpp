// Message boxes of a console program: a prompt on the controlling terminal.
//
// A box is shown on /dev/tty, never on the standard output or the log:
//
//     (empty line)
//     == Aclone: Warning ==
//     Cannot create log file:
//     Z:\srv\log.txt
//     The standard output will be used for logging
//     [O] OK (default)   [C] Cancel
//     Answer O or C, Enter for OK:
//
// The answer is a button's key (either case) or its word, and Enter takes
// the default button. End of input answers Cancel where there is one, OK on
// a box with OK alone. Anything else asks again. Without a terminal the box
// cannot be shown: 0 at once, so that an unattended run never waits. Its
// text then goes to the standard error instead, so that the mail or journal
// of an unattended run still holds it, on one line (its line feeds joined by
// blanks), with a second line for the answer taken:
//
//     Aclone: Warning: Cannot create log file: Z:\srv\log.txt The standard output will be used for logging
//     Aclone: no terminal, no answer (0)
//
// A box with OK alone has had its OK. A box with more buttons answers 0,
// which the program reads box by box (the overwrite question as No, the
// log-file warning as OK, an error box as Cancel), so the line says no more
// than that.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/posix/posix.h"

namespace aclone {

namespace {

struct Button {
    const char* word;  // as shown
    char key;          // upper case
    int answer;
};

constexpr Button OkButton = {"OK", 'O', IDOK};
constexpr Button CancelButton = {"Cancel", 'C', IDCANCEL};
constexpr Button YesButton = {"Yes", 'Y', IDYES};
constexpr Button NoButton = {"No", 'N', IDNO};

const char* IconWord(UINT style) {
    switch (style & 0xF0) {
        case MB_ICONERROR: return "Error";
        case MB_ICONQUESTION: return "Question";
        case MB_ICONWARNING: return "Warning";
        case 0x40: return "Information";
        default: return nullptr;
    }
}

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The text in the terminal's character set. Control characters other than
// line feed and tab (C0, DEL, and C1 in their UTF-8 form) are shown as '?':
// a name can hold any byte, and the terminal must never take one for a
// command of its own.
std::string ForTerminal(const char* text) {
    std::string s;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if ((*p < 0x20 && *p != '\n' && *p != '\t') || *p == 0x7F) {
            s += '?';
        } else if (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
            s += '?';
            ++p;
        } else {
            s += static_cast<char>(*p);
        }
    }
    s.resize(posix::ToLocaleText(s.data(), s.size(), s.data()));
    return s;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameWord(const std::string& answer, const char* word) {
    std::size_t i = 0;
    for (; word[i] != 0; ++i)
        if (i >= answer.size() || Upper(answer[i]) != Upper(word[i])) return false;
    return i == answer.size();
}

// Reads one line from the terminal. False at the end of input (or when the
// terminal can no longer be read); a last line without its line feed still
// counts as a line.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    char chunk[256];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line.empty();
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') return true;
            line += chunk[i];
        }
    }
}

// The box as two lines for the standard error: caption, icon word and text
// (each run of line feeds a blank), then the answer taken.
std::string NoTerminalLines(const CHAR* text, const CHAR* caption, UINT style, bool okAlone) {
    std::string name = ForTerminal(caption != nullptr ? caption : "Error");
    std::string lines = name;
    if (const char* icon = IconWord(style)) {
        lines += ": ";
        lines += icon;
    }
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
    lines += name;
    lines += okAlone ? ": no terminal, answered: OK\n" : ": no terminal, no answer (0)\n";
    return lines;
}

std::string Trimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

}  // namespace

int MessageBoxA(HWND owner, const CHAR* text, const CHAR* caption, UINT style) {
    (void)owner;
    if (SeamFails(SeamCall::MessageBoxA)) return 0;
    int scripted;
    if (SeamBoxAnswer(text, caption, style, &scripted)) return scripted;

    Button buttons[3];
    int count;
    int cancelAt;  // the button that end of input gives
    switch (style & 0xF) {
        case MB_OK: buttons[0] = OkButton; count = 1; cancelAt = 0; break;
        case MB_OKCANCEL: buttons[0] = OkButton; buttons[1] = CancelButton; count = 2; cancelAt = 1; break;
        case MB_YESNOCANCEL:
            buttons[0] = YesButton; buttons[1] = NoButton; buttons[2] = CancelButton; count = 3; cancelAt = 2;
            break;
        default: posix::FailWith(ERROR_INVALID_PARAMETER); return 0;
    }
    int defaultAt = static_cast<int>((style >> 8) & 0xF);
    if (defaultAt >= count) defaultAt = 0;

    // What was written before the box comes first.
    std::fflush(stdout);
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        int err = errno;
        WriteAll(2, NoTerminalLines(text, caption, style, count == 1));
        posix::FailErrno(err);
        return 0;
    }
    // A terminal left without line editing or echo gets both for the answer.
    termios saved;
    bool restore = false;
    if (tcgetattr(tty, &saved) == 0 && (saved.c_lflag & (ICANON | ECHO)) != (ICANON | ECHO)) {
        termios edited = saved;
        edited.c_lflag |= ICANON | ECHO;
        restore = tcsetattr(tty, TCSANOW, &edited) == 0;
    }

    std::string shown = "\n== ";
    shown += ForTerminal(caption != nullptr ? caption : "Error");
    if (const char* icon = IconWord(style)) {
        shown += ": ";
        shown += icon;
    }
    shown += " ==\n";
    if (text != nullptr && *text != 0) {
        shown += ForTerminal(text);
        if (shown.back() != '\n') shown += '\n';
    }
    std::string choice;  // "O or C"
    for (int i = 0; i < count; ++i) {
        if (i > 0) shown += "   ";
        shown += '[';
        shown += buttons[i].key;
        shown += "] ";
        shown += buttons[i].word;
        if (i == defaultAt) shown += " (default)";
        if (i > 0) choice += i + 1 == count ? " or " : ", ";
        choice += buttons[i].key;
    }
    shown += '\n';
    std::string prompt = count == 1 ? std::string("Press Enter for OK: ")
                                    : "Answer " + choice + ", Enter for " + buttons[defaultAt].word + ": ";
    WriteAll(tty, shown);

    int answer = 0;
    std::string line;
    while (answer == 0) {
        WriteAll(tty, prompt);
        if (!ReadLine(tty, line)) {
            WriteAll(tty, "\n");
            answer = buttons[cancelAt].answer;
            break;
        }
        std::string given = Trimmed(line);
        if (given.empty()) {
            answer = buttons[defaultAt].answer;
            break;
        }
        for (int i = 0; i < count; ++i)
            if ((given.size() == 1 && Upper(given[0]) == buttons[i].key) || SameWord(given, buttons[i].word))
                answer = buttons[i].answer;
    }
    if (restore) tcsetattr(tty, TCSANOW, &saved);
    close(tty);
    return answer;
}

HWND GetActiveWindow() {
    return nullptr;
}

}  // namespace aclone
