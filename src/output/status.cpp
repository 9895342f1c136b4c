// The status line of the run: while it works, one line on the standard
// error, when that is a console, tells how far it is:
//
//     copy: 1204 done, 15.2 MB written, 4.5 MB/s: ...\backup\photos\2019\img_0042.jpg
//     copy: 12 done, 1.2 GB written, 85.3 MB/s, 42% of 2.9 GB: ...\backup\disk.img
//     rights: 310 done, 15.2 MB written: ...\backup\photos
//     dry run, copy: 1204 done, 15.2 MB to write: ...\backup\photos\2019\img_0042.jpg
//
// In Russian "копирование: готово 1204, записано 15,2 МБ, 4,5 МБ/с: ...",
// "права: ...", "пробный запуск, копирование: ..., к записи 15,2 МБ: ...".
// A run in both languages shows the English line alone: its first
// language, as in the summary; both would leave no room for the item.
//
// The items done are those of the pass before the one at hand; the bytes
// are the data written (what the summary counts), with the long file under
// way; the rate is that of the whole run. The line is first drawn half a
// second after the run began, then with the next item or piece of a long
// copy once 200 ms have passed since it was drawn, and with the next item
// at once after it was erased for a line written to the same console. The
// clock read is GetTickCount64, once for each item and each piece of a
// long copy (on Linux the monotonic clock of the vDSO, no system call); no
// thread, no timer.
//
// It is erased before every line written to the standard output when that
// is the console, before every box and before the summary; the Linux layer
// also erases it before anything else it writes to a terminal and when a
// signal ends the run. The layer draws it (ShowStatusLine), shortening the
// item from the left to fit the width; when the standard error is no
// console nothing is drawn at all.
#include <cstdio>

#include "output/output.h"
#include "state/counts.h"
#include "state/settings.h"

namespace aclone {

StatusLineRecord StatusLine = InitialStatusLine;

namespace {

constexpr ULONGLONG FirstDrawMs = 500;
constexpr ULONGLONG RedrawMs = 200;
constexpr std::size_t FigureBytes = 48;
constexpr std::size_t TextBytes = 320;

void Draw(ULONGLONG age) {
    StatusFigures figures = {.pass = StatusLine.pass,
                             .dryRun = RunSettings.dryRun,
                             .done = StatusLine.done,
                             .bytes = RunCounts.bytes + StatusLine.fileWritten,
                             .ms = age,
                             .fileSize = StatusLine.fileSize,
                             .fileAt = StatusLine.fileAt};
    char text[TextBytes];
    StatusText(text, sizeof text, figures, ShowsEnglish() ? English : Russian);
    // The lines written so far come first.
    if (StatusLine.outputToConsole) std::fflush(stdout);
    ShowStatusLine(text, StatusLine.item);
    StatusLine.shown = true;
    StatusLine.erased = false;
    StatusLine.drawnMs = age;
}

// Times are the run's age, its milliseconds since it began.
void DrawIfDue() {
    ULONGLONG age = GetTickCount64() - RunCounts.startMs;
    if (age < FirstDrawMs) return;
    if (!StatusLine.erased && StatusLine.drawnMs != 0 && age - StatusLine.drawnMs < RedrawMs) return;
    Draw(age);
}

// Called by the layer as a long copy goes on, on the run's thread.
void CopyProgress(ULONGLONG written, ULONGLONG reached, ULONGLONG size) {
    if (StatusLine.console != 1 || StatusLine.item == nullptr) return;
    StatusLine.fileWritten = written;
    StatusLine.fileAt = reached;
    StatusLine.fileSize = size;
    DrawIfDue();
}

// Whether the standard error is a console, asked once for the run, with
// whether the lines go to a console too; the last error stays as it was.
bool OnConsole() {
    if (StatusLine.console >= 0) return StatusLine.console == 1;
    DWORD code = GetLastError();
    DWORD mode;
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    StatusLine.console =
        errors != INVALID_HANDLE_VALUE && errors != nullptr && GetConsoleMode(errors, &mode) ? 1 : 0;
    if (StatusLine.console == 1) {
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        StatusLine.outputToConsole = OutputChannel.logHandle == INVALID_HANDLE_VALUE &&
                                     out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode);
        SetCopyProgressRoutine(CopyProgress);
    }
    SetLastError(code);
    return StatusLine.console == 1;
}

}  // namespace

void StatusText(char* out, std::size_t room, const StatusFigures& figures, Language language) {
    bool russian = language == Russian;
    char bytes[FigureBytes];
    FormatAmount(bytes, sizeof bytes, figures.bytes, language);
    char rate[FigureBytes + 16] = "";
    if (figures.pass == CopyPass && !figures.dryRun && figures.bytes > 0 && figures.ms > 0) {
        char amount[FigureBytes];
        FormatAmount(amount, sizeof amount, BytesPerSecond(figures.bytes, figures.ms), language);
        std::snprintf(rate, sizeof rate, russian ? ", %s/с" : ", %s/s", amount);
    }
    char share[FigureBytes + 16] = "";
    if (figures.fileSize > 0) {
        unsigned long long at = figures.fileAt < figures.fileSize ? figures.fileAt : figures.fileSize;
        unsigned percent = static_cast<unsigned>(static_cast<double>(at) * 100.0 / static_cast<double>(figures.fileSize));
        char size[FigureBytes];
        FormatAmount(size, sizeof size, figures.fileSize, language);
        std::snprintf(share, sizeof share, russian ? ", %u%% из %s" : ", %u%% of %s", percent, size);
    }
    const char* pass;
    if (figures.pass == CopyPass)
        pass = russian ? "копирование" : "copy";
    else
        pass = russian ? "права" : "rights";
    const char* dry = !figures.dryRun ? "" : russian ? "пробный запуск, " : "dry run, ";
    if (russian)
        std::snprintf(out, room, "%s%s: готово %llu, %s %s%s%s: ", dry, pass, figures.done,
                      figures.dryRun ? "к записи" : "записано", bytes, rate, share);
    else
        std::snprintf(out, room, "%s%s: %llu done, %s %s%s%s: ", dry, pass, figures.done, bytes,
                      figures.dryRun ? "to write" : "written", rate, share);
}

void StatusItem(StatusPass pass, const WCHAR* path) {
    if (!OnConsole()) return;
    if (pass != StatusLine.pass) {
        StatusLine.pass = pass;
        StatusLine.done = 0;
    } else if (StatusLine.item != nullptr) {
        ++StatusLine.done;
    }
    StatusLine.item = path;
    StatusLine.fileWritten = StatusLine.fileAt = StatusLine.fileSize = 0;
    DrawIfDue();
}

void EraseStatus() {
    if (!StatusLine.shown) return;
    EraseStatusLine();
    StatusLine.shown = false;
    StatusLine.erased = true;
}

}  // namespace aclone
