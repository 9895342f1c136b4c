// The progress line of a long copy.
//
// While one file takes more than half a second to copy, one line on the
// standard error, when that is a terminal, tells how far it is, redrawn at
// most every 200 ms:
//
//     ...\backup\disk.img  42%  1.2 GiB / 2.9 GiB  85.3 MiB/s
//
// The path is the one the copy was given, converted for the terminal as the
// console lines are (its control characters shown as '?') and shortened from
// the left to fit the terminal's width. The line is erased ("\r", then clear
// to the end of the line) when the copy ends, before anything else is written
// to a terminal, before a box, and when a signal ends the run, so that the
// next line starts on a clean line. When the standard error is no terminal,
// nothing is written at all: the line never reaches a log, a pipe or a file.
//
// The clock is read once for each piece of the copy, and only while a line
// can be shown; no thread, no timer.
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

constexpr long long FirstDrawNs = 500000000;  // a copy shorter than this shows nothing
constexpr long long RedrawNs = 200000000;
constexpr long long PieceNs = 100000000;  // a piece of the copy takes about this long
constexpr std::size_t SmallestPiece = 1 << 20;
constexpr std::size_t NameBytes = 3 * 32768 + 4;  // the longest path, converted
constexpr std::size_t FiguresBytes = 96;
constexpr std::size_t ShortestName = 8;  // columns; a narrower terminal gets the figures alone

struct Progress {
    int terminal = -1;  // whether the standard error is a terminal; -1: not asked yet
    bool running = false;  // a copy is under way that may show the line
    const WCHAR* name = nullptr;
    bool converted = false;  // `text` holds the name as the terminal shows it
    std::size_t textBytes = 0;
    unsigned long long total = 0;
    unsigned long long done = 0;
    long long startNs = 0;
    long long lastNs = 0;  // the last read of the clock
    long long drawAtNs = 0;
};
Progress progress;
volatile sig_atomic_t shown = 0;

// The name's terminal form and the line, allocated when a line is first
// drawn and kept.
char* text = nullptr;
char* line = nullptr;

void WriteToTerminal(const char* bytes, std::size_t n) {
    WriteAll(2, bytes, n);
}

// The name as the console lines show it: in the ANSI form, then in the
// terminal's character set with its control characters masked. False when
// there is no room for the line at all.
bool Convert() {
    if (progress.converted) return true;
    if (text == nullptr) text = static_cast<char*>(std::malloc(NameBytes));
    if (line == nullptr) line = static_cast<char*>(std::malloc(NameBytes + FiguresBytes + 8));
    if (text == nullptr || line == nullptr) return false;
    int n = WideCharToMultiByte(CP_ACP, 0, progress.name, -1, text, static_cast<int>(NameBytes), nullptr, nullptr);
    std::size_t bytes = n > 0 ? static_cast<std::size_t>(n) - 1 : 0;  // a name too long is left out
    progress.textBytes = ToTerminalText(text, bytes, text, true);
    progress.converted = true;
    return true;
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

// Appends the name to `out` in at most `room` columns: whole, or "..." and
// as much of its end as fits. Returns the bytes appended.
std::size_t PutName(char* out, std::size_t room) {
    std::size_t width = 0;
    std::mbstate_t state = std::mbstate_t();
    for (std::size_t at = 0, len = 0; at < progress.textBytes; at += len)
        width += Columns(text + at, progress.textBytes - at, &len, &state);
    std::size_t from = 0;
    std::size_t put = 0;
    if (width > room) {
        std::memcpy(out, "...", 3);
        put = 3;
        state = std::mbstate_t();
        for (std::size_t len = 0; from < progress.textBytes && width > room - 3; from += len)
            width -= Columns(text + from, progress.textBytes - from, &len, &state);
    }
    std::memcpy(out + put, text + from, progress.textBytes - from);
    return put + progress.textBytes - from;
}

// An amount of bytes, in binary units above 1 KiB: "512 B", "1.5 GiB".
void Amount(char* out, std::size_t room, double bytes) {
    static const char units[] = "KMGTPE";
    if (bytes < 1024) {
        std::snprintf(out, room, "%.0f B", bytes);
        return;
    }
    int unit = -1;
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    std::snprintf(out, room, "%.1f %ciB", bytes, units[unit]);
}

// The figures after the name: "  42%  1.2 GiB / 2.9 GiB  85.3 MiB/s".
std::size_t Figures(char* out, long long now) {
    unsigned long long done = progress.done < progress.total ? progress.done : progress.total;
    unsigned percent = static_cast<unsigned>(done * 100.0 / static_cast<double>(progress.total));
    double seconds = static_cast<double>(now - progress.startNs) / 1e9;
    char doneText[24], totalText[24], rateText[24];
    Amount(doneText, sizeof doneText, static_cast<double>(done));
    Amount(totalText, sizeof totalText, static_cast<double>(progress.total));
    Amount(rateText, sizeof rateText, seconds > 0 ? static_cast<double>(done) / seconds : 0);
    int n = std::snprintf(out, FiguresBytes, "  %u%%  %s / %s  %s/s", percent, doneText, totalText, rateText);
    return n > 0 && static_cast<std::size_t>(n) < FiguresBytes ? static_cast<std::size_t>(n) : 0;
}

// Draws the line anew over the one shown: "\r", the line, clear to its end.
// It keeps clear of the last column, where a terminal would wrap.
void Draw(long long now) {
    if (!Convert()) {
        progress.running = false;
        return;
    }
    EndOnSignals();  // a signal that ends the run erases the line first
    struct winsize size;
    std::size_t columns = ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    std::size_t room = columns - 1;
    char figures[FiguresBytes];
    std::size_t figureBytes = Figures(figures, now);
    std::size_t at = 0;
    line[at++] = '\r';
    if (progress.textBytes > 0 && room >= figureBytes + ShortestName) {
        at += PutName(line + at, room - figureBytes);
        std::memcpy(line + at, figures, figureBytes);
        at += figureBytes;
    } else {
        std::size_t skip = figureBytes >= 2 ? 2 : 0;  // no blanks before the figures
        std::size_t n = figureBytes - skip < room ? figureBytes - skip : room;
        std::memcpy(line + at, figures + skip, n);
        at += n;
    }
    std::memcpy(line + at, "\033[K", 3);
    at += 3;
    shown = 1;
    WriteToTerminal(line, at);
}

}  // namespace

void ProgressBegins(const WCHAR* name, unsigned long long total) {
    if (progress.terminal < 0) progress.terminal = isatty(2) ? 1 : 0;
    progress.running = progress.terminal == 1 && total > 0 && name != nullptr;
    if (!progress.running) return;
    progress.name = name;
    progress.converted = false;
    progress.total = total;
    progress.done = 0;
    progress.startNs = progress.lastNs = NowNs();
    progress.drawAtNs = progress.startNs + FirstDrawNs;
}

void ProgressAt(unsigned long long done) {
    if (OnWorker() || !progress.running) return;
    progress.done = done;
    long long now = NowNs();
    progress.lastNs = now;
    if (now < progress.drawAtNs) return;
    progress.drawAtNs = now + RedrawNs;
    Draw(now);
}

std::size_t ProgressPiece(std::size_t most) {
    if (OnWorker() || !progress.running) return most;
    long long spent = progress.lastNs - progress.startNs;
    double piece = SmallestPiece;
    if (spent > 0 && progress.done > 0)
        piece = static_cast<double>(progress.done) / static_cast<double>(spent) * static_cast<double>(PieceNs);
    if (piece < SmallestPiece) piece = SmallestPiece;
    return piece < static_cast<double>(most) ? static_cast<std::size_t>(piece) : most;
}

void ProgressDone() {
    EraseProgress();
    progress.running = false;
    progress.name = nullptr;
}

void EraseProgress() {
    if (!shown) return;
    shown = 0;
    WriteToTerminal("\r\033[K", 4);
}

void EraseProgressBefore(int fd) {
    if (shown && isatty(fd)) EraseProgress();
}

}  // namespace aclone::posix
