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

}  // namespace aclone
