// Messages and output: bilingual texts, message boxes, the output channel.
//
// A BilingualText is one 8-bit string: the English text, NUL, NUL, the
// Russian text, NUL.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace aclone {

// Where the texts of the run go: the log file or the standard output.
constexpr std::size_t OemBufferBytes = 5120;

struct OutputChannelRecord {
    HANDLE stdoutHandle;  // read by OpenOutput; only for the disk test
    HANDLE logHandle;     // the open log file, or INVALID_HANDLE_VALUE
    bool toDisk;          // texts are written without OEM conversion
    char* oemBuffer;      // OemBufferBytes; only when toDisk is false
    bool appendLog;       // the log was named with ">>"
};

extern OutputChannelRecord OutputChannel;

// Shows a BilingualText in a box by RunSettings.language; returns the answer
// (IDOK, IDCANCEL, IDYES, IDNO) or 0 when no box could be shown.
int ShowMessage(const char* text, UINT style);
// The box of a run that has no memory for what it must hold (an error box),
// and its bit, NoMemory.
void ShowNoMemory();
// Shows "text:\npath" + tail in each language in use. prefixLength < 0: the
// whole path; otherwise only its first prefixLength units.
int ShowPathMessage(const WCHAR* path, int prefixLength, const char* englishText, const char* englishTail,
                    const char* russianText, const char* russianTail, UINT style);
// Opens the log file (or takes the standard output); 1 ready, 0 stop.
int OpenOutput();
void WriteText(const char* text, int endOfLine);
void WriteHeading(const char* englishText, const char* russianText);
// Writes a UTF-16 path converted to the ANSI code page; `buffer` holds at
// least 10230 bytes (every caller passes WorkBufferA).
void WritePath(const WCHAR* path, char* buffer, int endOfLine);
// One line per language in use: prefix, path (or its first prefixLength
// units), suffix, line end.
void LogPathLine(const WCHAR* path, int prefixLength, const char* englishPrefix, const char* englishSuffix,
                 const char* russianPrefix, const char* russianSuffix);
// The summary of the run (RunCounts), in the languages in use, on the
// standard error when that is a console and the run reached its passes;
// nothing otherwise, and never to the log.
void WriteSummary();

}  // namespace aclone
