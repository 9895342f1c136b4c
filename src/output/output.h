// Messages and output: bilingual texts, message boxes, the output channel.
//
// Every text the program shows or writes in both languages is a Text: its
// English and its Russian form, each an 8-bit string. Every Text is written
// with named members, {.english = ..., .russian = ...}, so that a pair given
// the wrong way round is seen where it is written, and one given the members
// in the wrong order does not compile.
#pragma once

#include <cstddef>

#include "platform/win32.h"
#include "state/settings.h"

namespace aclone {

// One text in the two languages of the program.
struct Text {
    const char* english;
    const char* russian;
};

// The empty text: the tail of a box or the suffix of a line that has none.
inline constexpr Text NoText = {.english = "", .russian = ""};

// Where the texts of the run go: the log file or the standard output.
constexpr std::size_t OemBufferBytes = 5120;

struct OutputChannelRecord {
    HANDLE stdoutHandle;  // read by OpenOutput; only for the disk test
    HANDLE logHandle;     // the open log file, or INVALID_HANDLE_VALUE
    bool toDisk;          // texts are written without OEM conversion
    char* oemBuffer;      // OemBufferBytes; only when toDisk is false
    bool appendLog;       // the log was named with ">>"
};

// No log, no conversion: what OutputChannel holds at the start of the
// process and after ResetRunState.
inline const OutputChannelRecord InitialOutputChannel = {.stdoutHandle = INVALID_HANDLE_VALUE,
                                                         .logHandle = INVALID_HANDLE_VALUE,
                                                         .toDisk = false,
                                                         .oemBuffer = nullptr,
                                                         .appendLog = false};

extern OutputChannelRecord OutputChannel;

// Shows a Text in a box by RunSettings.language (in both: the English
// form, an empty line, the Russian form); returns the answer (IDOK,
// IDCANCEL, IDYES, IDNO) or 0 when no box could be shown.
int ShowMessage(Text text, UINT style);
// The box of a run that has no memory for what it must hold (an error box),
// and its bit, NoMemory.
void ShowNoMemory();
// Shows "text:\npath" + tail in each language in use. prefixLength < 0: the
// whole path; otherwise only its first prefixLength units.
int ShowPathMessage(const WCHAR* path, int prefixLength, Text text, Text tail, UINT style);
// Opens the log file (or takes the standard output); 1 ready, 0 stop.
int OpenOutput();
// Whether a text written ends its line: the line end is the channel's, "\r\n"
// in the log file and "\n" on the standard output.
enum LineEnd : int { MidLine = 0, EndOfLine = 1 };
void WriteText(const char* text, LineEnd end);
// One line per language in use.
void WriteHeading(Text text);
// Writes a UTF-16 path converted to the ANSI code page, by way of
// WorkBufferA (the path is never there).
void WritePath(const WCHAR* path, LineEnd end);
// One line per language in use: prefix, path (or its first prefixLength
// units), suffix, line end.
void LogPathLine(const WCHAR* path, int prefixLength, Text prefix, Text suffix);
// The summary of the run (RunCounts), in the languages in use, on the
// standard error when that is a console and the run reached its passes;
// nothing otherwise, and never to the log.
void WriteSummary();
// An amount of bytes in decimal units (1 kB is 1000 bytes) rounded to a
// tenth, into `out` (of `room` bytes): "512 B", "15.2 MB"; in Russian
// "512 Б", "15,2 МБ". The one form of an amount: the summary's and the
// status line's.
void FormatAmount(char* out, std::size_t room, unsigned long long bytes, Language language);
// Bytes a second of `bytes` in `ms` milliseconds; 0 when no time passed.
unsigned long long BytesPerSecond(unsigned long long bytes, unsigned long long ms);

// ---- The status line ---------------------------------------------------------
//
// While the run works, one line on the standard error, when that is a
// console, tells how far it is: the pass, the items done in it, the bytes
// written and their rate, the share of a long file, and the item at hand,
// drawn by the layer (ShowStatusLine) and erased before every line the run
// writes to the console, every box and the summary. Nothing of it goes to a
// log, a pipe or a file.

// The pass whose items the line counts.
enum StatusPass : int { CopyPass = 0, RightsPass = 1 };

// What the line says, but for the item.
struct StatusFigures {
    StatusPass pass;
    bool dryRun;
    unsigned long long done;       // items done in this pass
    unsigned long long bytes;      // data written (under -n: to write), the file under way included
    unsigned long long ms;         // since the run began
    unsigned long long fileSize;   // the long file under way, 0 for none
    unsigned long long fileAt;     // how far its copy is
};
// The line's text before the item, ending in ": ", in `language` (English or
// Russian), into `out` of `room` bytes:
//     copy: 120 done, 15.2 MB written, 4.5 MB/s, 42% of 2.9 GB: 
//     копирование: готово 120, записано 15,2 МБ, 4,5 МБ/с, 42% из 2,9 ГБ: 
void StatusText(char* out, std::size_t room, const StatusFigures& figures, Language language);

struct StatusLineRecord {
    signed char console;      // the standard error is a console: 1, is not: 0, not asked yet: -1
    bool outputToConsole;     // the lines go to the standard output, which is a console
    bool shown;               // a line is on the console
    bool erased;              // a line was erased for a text: drawn again with the next item
    StatusPass pass;
    const WCHAR* item;        // the item at hand, while it is
    unsigned long long done;  // items done in the pass before the one at hand
    unsigned long long fileWritten;  // of the long file under way
    unsigned long long fileAt;
    unsigned long long fileSize;
    ULONGLONG drawnMs;        // the run's age (ms since RunCounts.startMs) when it was drawn last
};

// Nothing shown, nothing asked: what StatusLine holds at the start of the
// process and after ResetRunState.
inline constexpr StatusLineRecord InitialStatusLine = {.console = -1,
                                                       .outputToConsole = false,
                                                       .shown = false,
                                                       .erased = false,
                                                       .pass = CopyPass,
                                                       .item = nullptr,
                                                       .done = 0,
                                                       .fileWritten = 0,
                                                       .fileAt = 0,
                                                       .fileSize = 0,
                                                       .drawnMs = 0};

extern StatusLineRecord StatusLine;

// The item at hand of `pass` (its source path, which stays as it is while
// the item is worked on); the line is drawn when it is due.
void StatusItem(StatusPass pass, const WCHAR* path);
// Erases the line if it is shown, before a box or the summary.
void EraseStatus();

}  // namespace aclone
