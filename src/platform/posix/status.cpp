// The status line of the run on the terminal, and the progress of a long
// copy that it shows.
//
// ShowStatusLine draws the program's text and the item at hand on the
// standard error, when that is a terminal, over the line shown: "\r", the
// text, the item, clear to the end of the line. The item is the path the
// program gave, converted for the terminal as the console lines are (its
// control characters shown as '?') and shortened from the left ("...") so
// that the line keeps clear of the terminal's last column, where it would
// wrap; a terminal too narrow for the text and a few columns of the item
// gets the text alone, cut to fit. The line is erased ("\r", then clear to
// the end of the line) by EraseStatusLine, before anything else the layer
// writes to a terminal, before a box, and when a signal ends the run, so
// that the next line starts on a clean line. When the standard error is no
// terminal, nothing is written at all: the line never reaches a log, a pipe
// or a file.
//
// While a regular file of 8 MiB or more is copied on the run's thread, the
// program's progress routine (SetCopyProgressRoutine) is called for each
// piece of the copy with the bytes written so far; the pieces are sized to
// take about 100 ms each, so that the line can be redrawn in time. The copy
// is handed the record of its progress by the call that starts it
// (ProgressBegins), and a copy without one calls nothing. The clock is read
// once for each piece, and only while a routine is called; no thread, no
// timer.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/posix/posix.h"

namespace aclone::posix {

// The program's progress routine, and the long copy under way that it is told of.
struct CopyProgress {
    CopyProgressRoutine routine = nullptr;
    unsigned long long total = 0;
    unsigned long long written = 0;
    unsigned long long reached = 0;
    long long startNs = 0;
    long long lastNs = 0;  // the last read of the clock
};

namespace {

constexpr long long PieceNs = 100000000;  // a piece of the copy takes about this long
constexpr std::size_t SmallestPiece = 1 << 20;
constexpr unsigned long long LongCopyBytes = 8ull << 20;  // a copy that may take more than a moment
constexpr std::size_t NameBytes = 3 * 32768 + 4;  // the longest path, converted
constexpr std::size_t TextBytes = 1024;
constexpr std::size_t ShortestName = 8;  // columns; a narrower terminal gets the text alone

int terminal = -1;  // whether the standard error is a terminal; -1: not asked yet
volatile sig_atomic_t shown = 0;

CopyProgress progress;

// The item's and the text's terminal forms and the line, allocated when a
// line is first drawn and kept.
char* name = nullptr;
char* text = nullptr;
char* line = nullptr;

bool OnTerminal() {
    if (terminal < 0) terminal = isatty(2) ? 1 : 0;
    return terminal == 1;
}

// The columns of the character at `p` (of `left` bytes), its length in *len.
// A byte that starts no character of the locale takes one column.
std::size_t Columns(const char* p, std::size_t left, std::size_t* len, std::mbstate_t* state) {
    wchar_t c;
    std::size_t r = std::mbrtowc(&c, p, left, state);
    if (r == 0 || r == static_cast<std::size_t>(-1) || r == static_cast<std::size_t>(-2)) {
        *state = std::mbstate_t();
        *len = 1;
        return 1;
    }
    *len = r;
    int w = wcwidth(c);
    return w < 0 ? 1 : static_cast<std::size_t>(w);
}

std::size_t Width(const char* s, std::size_t bytes) {
    std::size_t width = 0;
    std::mbstate_t state = std::mbstate_t();
    for (std::size_t at = 0, len = 0; at < bytes; at += len) width += Columns(s + at, bytes - at, &len, &state);
    return width;
}

// The bytes of the first characters of `s` that take at most `room` columns.
std::size_t Head(const char* s, std::size_t bytes, std::size_t room) {
    std::size_t width = 0;
    std::size_t at = 0;
    std::mbstate_t state = std::mbstate_t();
    while (at < bytes) {
        std::size_t len = 0;
        std::size_t w = Columns(s + at, bytes - at, &len, &state);
        if (width + w > room) break;
        width += w;
        at += len;
    }
    return at;
}

// Appends `s` to `out` in at most `room` columns (room > 3): whole, or
// "..." and as much of its end as fits. Returns the bytes appended.
std::size_t PutTail(char* out, const char* s, std::size_t bytes, std::size_t room) {
    std::size_t width = Width(s, bytes);
    std::size_t from = 0;
    std::size_t put = 0;
    if (width > room) {
        std::memcpy(out, "...", 3);
        put = 3;
        std::mbstate_t state = std::mbstate_t();
        for (std::size_t len = 0; from < bytes && width > room - 3; from += len)
            width -= Columns(s + from, bytes - from, &len, &state);
    }
    std::memcpy(out + put, s + from, bytes - from);
    return put + bytes - from;
}

bool Buffers() {
    if (name == nullptr) name = static_cast<char*>(std::malloc(NameBytes));
    if (text == nullptr) text = static_cast<char*>(std::malloc(TextBytes));
    if (line == nullptr) line = static_cast<char*>(std::malloc(NameBytes + TextBytes + 8));
    return name != nullptr && text != nullptr && line != nullptr;
}

}  // namespace

CopyProgress* ProgressBegins(unsigned long long total) {
    if (progress.routine == nullptr || total < LongCopyBytes || !OnTerminal()) return nullptr;
    progress.total = total;
    progress.written = progress.reached = 0;
    progress.startNs = progress.lastNs = NowNs();
    return &progress;
}

void ProgressAt(CopyProgress* copy, unsigned long long written, unsigned long long reached) {
    if (copy == nullptr) return;
    copy->written = written;
    copy->reached = reached;
    copy->lastNs = NowNs();
    copy->routine(written, reached, copy->total);
}

std::size_t ProgressPiece(const CopyProgress* copy, std::size_t most) {
    if (copy == nullptr) return most;
    long long spent = copy->lastNs - copy->startNs;
    double piece = SmallestPiece;
    if (spent > 0 && copy->reached > 0)
        piece = static_cast<double>(copy->reached) / static_cast<double>(spent) * static_cast<double>(PieceNs);
    if (piece < SmallestPiece) piece = SmallestPiece;
    return piece < static_cast<double>(most) ? static_cast<std::size_t>(piece) : most;
}

void EraseTerminalLine() {
    if (!shown) return;
    shown = 0;
    WriteAll(2, "\r\033[K", 4);
}

void EraseTerminalLineBefore(int fd) {
    if (shown && isatty(fd)) EraseTerminalLine();
}

void ForgetCopyProgress() {
    progress = CopyProgress();
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

void ShowStatusLine(const CHAR* shownText, const WCHAR* item) {
    if (!OnTerminal() || shownText == nullptr || !Buffers()) return;
    DWORD code = GetLastError();
    // The text and the item as the console lines show them: in the
    // terminal's character set, control characters masked, on one line.
    std::size_t textBytes = std::strlen(shownText);
    if (textBytes > TextBytes - 1) textBytes = TextBytes - 1;
    std::memcpy(text, shownText, textBytes);
    textBytes = ToTerminalText(text, textBytes, text, true);
    std::size_t nameBytes = 0;
    if (item != nullptr) {
        int n = WideCharToMultiByte(CP_ACP, 0, item, -1, name, static_cast<int>(NameBytes), nullptr, nullptr);
        nameBytes = n > 0 ? static_cast<std::size_t>(n) - 1 : 0;  // a name too long is left out
        nameBytes = ToTerminalText(name, nameBytes, name, true);
    }
    SetLastError(code);

    EndOnSignals();  // a signal that ends the run erases the line first
    struct winsize size;
    std::size_t columns = ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    std::size_t room = columns - 1;
    std::size_t textWidth = Width(text, textBytes);
    std::size_t at = 0;
    line[at++] = '\r';
    if (textWidth + ShortestName <= room) {
        std::memcpy(line + at, text, textBytes);
        at += textBytes;
        if (nameBytes > 0) at += PutTail(line + at, name, nameBytes, room - textWidth);
    } else {
        std::size_t head = Head(text, textBytes, room);
        std::memcpy(line + at, text, head);
        at += head;
    }
    std::memcpy(line + at, "\033[K", 3);
    at += 3;
    shown = 1;
    WriteAll(2, line, at);
}

void EraseStatusLine() {
    EraseTerminalLine();
}

void SetCopyProgressRoutine(CopyProgressRoutine routine) {
    progress.routine = routine;
}

}  // namespace aclone
