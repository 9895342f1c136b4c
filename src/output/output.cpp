// Messages and output: bilingual texts, message boxes, the output channel.
#include "output/output.h"

#include <cstdio>
#include <cstring>

#include "state/buffers.h"
#include "state/memory.h"
#include "state/settings.h"

namespace aclone {

OutputChannelRecord OutputChannel = InitialOutputChannel;

namespace {

// Output bytes a path may take in its ANSI form, with its terminator.
constexpr int PathBytes = 10230;

// The box text of both languages, composed here so that the caller's Text
// stays as it is: the English form, "\n\n", the Russian form. A box text
// made with a path always fits (ShowPathMessage); any other is cut to the
// buffer.
char boxText[WorkBufferBytes];

// The first `prefixLength` units of `path` as a string of their own in
// WorkBufferB (the path may itself lie there), or the path itself when
// prefixLength is negative. A prefix too long for WorkBufferB goes into a
// heap string of its own size, *heap, which the caller frees; where the
// heap has no room it is cut to WorkBufferB.
const WCHAR* PathShown(const WCHAR* path, int prefixLength, WCHAR** heap) {
    *heap = nullptr;
    if (prefixLength < 0) return path;
    std::size_t n = static_cast<std::size_t>(prefixLength);
    if (n > WorkBufferUnits - 1) {
        *heap = static_cast<WCHAR*>(AllocateMemory((n + 1) * sizeof(WCHAR)));
        if (*heap != nullptr) {
            std::memcpy(*heap, path, n * sizeof(WCHAR));
            (*heap)[n] = 0;
            return *heap;
        }
        n = WorkBufferUnits - 1;
    }
    WCHAR* prefix = static_cast<WCHAR*>(WorkBufferB);
    std::memmove(prefix, path, n * sizeof(WCHAR));
    prefix[n] = 0;
    return prefix;
}

// Bytes of `text` from its start that make whole characters and are no more
// than `limit`.
std::size_t WholeCharacters(const char* text, std::size_t limit) {
    const char* p = text;
    for (;;) {
        const char* next = CharNextA(p);
        if (next == p || static_cast<std::size_t>(next - text) > limit) break;
        p = next;
    }
    return static_cast<std::size_t>(p - text);
}

// Writes `bytes` bytes to the channel in use, as they are.
void WriteBytes(const char* bytes, std::size_t count) {
    if (OutputChannel.logHandle == INVALID_HANDLE_VALUE) {
        if (StatusLine.shown && StatusLine.outputToConsole) EraseStatus();  // the line starts on a clean line
        std::fwrite(bytes, 1, count, stdout);
    } else if (count > 0) {
        DWORD written;
        WriteFile(OutputChannel.logHandle, bytes, static_cast<DWORD>(count), &written, nullptr);
    }
}

// Converts `count` bytes of whole characters (fewer than OemBufferBytes)
// into oemBuffer and writes them; when the conversion fails, the bytes are
// written as they are rather than lost.
void WriteConverted(const char* text, std::size_t count) {
    char* oem = OutputChannel.oemBuffer;
    oem[count] = 0;
    if (!CharToOemBuffA(text, oem, static_cast<DWORD>(count))) {
        WriteBytes(text, count);
        return;
    }
    WriteBytes(oem, std::strlen(oem));
}

}  // namespace

int ShowMessage(Text text, UINT style) {
    EraseStatus();
    const char* shown;
    if (!ShowsEnglish()) {
        shown = text.russian;
    } else if (!ShowsRussian()) {
        shown = text.english;
    } else {
        std::size_t englishBytes = std::strlen(text.english);
        std::size_t russianBytes = std::strlen(text.russian);
        if (englishBytes > sizeof boxText - 1) englishBytes = sizeof boxText - 1;
        std::memcpy(boxText, text.english, englishBytes);
        std::size_t at = englishBytes;
        for (const char* joint = "\n\n"; *joint != 0 && at < sizeof boxText - 1; ++joint) boxText[at++] = *joint;
        if (russianBytes > sizeof boxText - 1 - at) russianBytes = sizeof boxText - 1 - at;
        std::memcpy(boxText + at, text.russian, russianBytes);
        boxText[at + russianBytes] = 0;
        shown = boxText;
    }
    return MessageBoxA(GetActiveWindow(), shown, "Aclone", style);
}

void ShowNoMemory() {
    ShowMessage({.english = "Insufficient memory", .russian = "Недостаточно памяти для запуска программы"},
                MB_ICONERROR);
    RunStatus |= NoMemory;
}

namespace {

// A path as a box shows it: ":\n" and the path's characters (head), then,
// where it was shortened, "..." (cut) and the characters kept (rest).
struct BoxPath {
    const char* head;
    std::size_t headBytes;
    const char* cut;
    const char* rest;
    std::size_t restBytes;
};

// ":\n" and the ANSI form of `shown`, in WorkBufferA, or where it does not
// fit there in a heap block of its own size, *heap, which the caller
// frees; empty when the path cannot be converted.
const char* BoxPathText(const WCHAR* shown, char** heap) {
    *heap = nullptr;
    char* pathText = static_cast<char*>(WorkBufferA);
    pathText[0] = ':';
    pathText[1] = '\n';
    if (WideCharToMultiByte(CP_ACP, 0, shown, -1, pathText + 2, PathBytes, nullptr, nullptr) != 0) return pathText;
    int need = WideCharToMultiByte(CP_ACP, 0, shown, -1, nullptr, 0, nullptr, nullptr);
    if (need > PathBytes) *heap = static_cast<char*>(AllocateMemory(static_cast<std::size_t>(need) + 2));
    if (*heap != nullptr && WideCharToMultiByte(CP_ACP, 0, shown, -1, *heap + 2, need, nullptr, nullptr) != 0) {
        (*heap)[0] = ':';
        (*heap)[1] = '\n';
        return *heap;
    }
    if (*heap != nullptr) FreeMemory(*heap);
    *heap = nullptr;
    pathText[0] = 0;
    return pathText;
}

// The path of a box that holds `fixed` bytes of its own texts and the path
// twice, once in each half. When both would not fit WorkBufferB, the path
// is shortened alike in both: its last characters are kept (they name the
// item) behind "...".
BoxPath FitPath(const char* pathText, std::size_t fixed) {
    std::size_t pathBytes = std::strlen(pathText);
    BoxPath path = {pathText, pathBytes, "", "", 0};
    if (fixed + 2 * pathBytes > WorkBufferBytes && pathBytes > 2) {
        std::size_t room = fixed + 2 * 5 < WorkBufferBytes ? (WorkBufferBytes - fixed) / 2 - 5 : 0;
        const char* name = pathText + 2;
        std::size_t nameBytes = pathBytes - 2;
        const char* p = name;
        while (*p != 0 && static_cast<std::size_t>(name + nameBytes - p) > room) p = CharNextA(p);
        path.headBytes = 2;
        path.cut = "...";
        path.rest = p;
        path.restBytes = static_cast<std::size_t>(name + nameBytes - p);
    }
    return path;
}

// Appends `bytes` bytes of `piece` to the box text at box[at].
void PutPiece(char* box, std::size_t& at, const char* piece, std::size_t bytes) {
    std::memcpy(box + at, piece, bytes);
    at += bytes;
}

// One half of the box text: the text, the path and the tail.
void PutHalf(char* box, std::size_t& at, const char* text, const BoxPath& path, const char* tail) {
    PutPiece(box, at, text, std::strlen(text));
    PutPiece(box, at, path.head, path.headBytes);
    PutPiece(box, at, path.cut, std::strlen(path.cut));
    PutPiece(box, at, path.rest, path.restBytes);
    PutPiece(box, at, tail, std::strlen(tail));
}

}  // namespace

int ShowPathMessage(const WCHAR* path, int prefixLength, Text text, Text tail, UINT style) {
    WCHAR* heapPath;
    char* heapText;
    const WCHAR* pathShown = PathShown(path, prefixLength, &heapPath);
    const char* pathText = BoxPathText(pathShown, &heapText);
    if (heapPath != nullptr) FreeMemory(heapPath);
    // The texts of both halves, and the joint and terminator that
    // ShowMessage adds in both languages.
    std::size_t fixed = std::strlen(text.english) + std::strlen(tail.english) + std::strlen(text.russian) +
                        std::strlen(tail.russian) + 3;
    BoxPath shown = FitPath(pathText, fixed);

    // The two halves of the box, one after the other in WorkBufferB, each
    // with its terminator.
    char* box = static_cast<char*>(WorkBufferB);
    std::size_t at = 0;
    PutHalf(box, at, text.english, shown, tail.english);
    box[at++] = 0;
    std::size_t russianAt = at;
    PutHalf(box, at, text.russian, shown, tail.russian);
    box[at] = 0;
    if (heapText != nullptr) FreeMemory(heapText);
    return ShowMessage({.english = box, .russian = box + russianAt}, style);
}

int OpenOutput() {
    OutputChannel.stdoutHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (LogPath != nullptr) {
        OutputChannel.logHandle = CreateFileW(LogPath, GENERIC_WRITE, 0, nullptr,
                                              OutputChannel.appendLog ? OPEN_ALWAYS : CREATE_ALWAYS,
                                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (OutputChannel.logHandle == INVALID_HANDLE_VALUE) {
            int answer = ShowPathMessage(
                LogPath, -1, {.english = "Cannot create log file", .russian = "Невозможно открыть файл протокола"},
                {.english = "\nThe standard output will be used for logging",
                 .russian = "\nБудет использован стандартный вывод"},
                MB_ICONWARNING | MB_OKCANCEL);
            if (answer == IDCANCEL) {
                RunStatus |= LogRefused;
                return 0;
            }
        } else if (OutputChannel.appendLog) {
            SetFilePointer(OutputChannel.logHandle, 0, nullptr, FILE_END);
        }
    }
    if (OutputChannel.logHandle != INVALID_HANDLE_VALUE) {
        OutputChannel.toDisk = GetFileType(OutputChannel.logHandle) == FILE_TYPE_DISK;
    } else if (OutputChannel.stdoutHandle != INVALID_HANDLE_VALUE) {
        OutputChannel.toDisk = GetFileType(OutputChannel.stdoutHandle) == FILE_TYPE_DISK;
    }
    if (OutputChannel.toDisk) return 1;
    OutputChannel.oemBuffer = static_cast<char*>(AllocateMemory(OemBufferBytes));
    if (OutputChannel.oemBuffer == nullptr) {
        ShowNoMemory();
        return 0;
    }
    return 1;
}

void WriteText(const char* text, LineEnd end) {
    if (OutputChannel.toDisk || OutputChannel.oemBuffer == nullptr) {
        WriteBytes(text, std::strlen(text));
    } else {
        // The OEM form is never longer than the text; a text longer than
        // the buffer goes through it in pieces cut between characters.
        std::size_t left = std::strlen(text);
        if (left < OemBufferBytes) {
            char* oem = OutputChannel.oemBuffer;
            if (CharToOemA(text, oem))
                WriteBytes(oem, std::strlen(oem));
            else
                WriteBytes(text, left);
        }
        while (left >= OemBufferBytes) {
            std::size_t piece = WholeCharacters(text, OemBufferBytes - 1);
            WriteConverted(text, piece);
            text += piece;
            left -= piece;
            if (left < OemBufferBytes) WriteConverted(text, left);
        }
    }
    if (end == EndOfLine) {
        if (OutputChannel.logHandle == INVALID_HANDLE_VALUE)
            WriteBytes("\n", 1);
        else
            WriteBytes("\r\n", 2);
    }
}

void WriteHeading(Text text) {
    if (ShowsEnglish()) WriteText(text.english, EndOfLine);
    if (ShowsRussian()) WriteText(text.russian, EndOfLine);
}

namespace {

// A control character (C0 with CR and LF, DEL, C1), or one that steers the
// direction of the text around it (the embeddings, overrides and isolates,
// and the marks): written as '?', so that a name cannot break a line, forge
// one, or show its characters in another order, wherever the line goes.
bool IsControl(WCHAR unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x061C || unit == 0x200E || unit == 0x200F ||
           (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

}  // namespace

namespace {

// The ANSI form of `path` in `buffer` (`bytes` bytes, its terminator
// among them), converted a run of units at a time between its control
// characters, each of which becomes '?'. The bytes of the form, or -1 when
// it does not fit, whether its letters or its '?'s are what is too many.
// Without a buffer: the bytes the form takes, or -1 when it cannot be
// converted.
long long ConvertPath(const WCHAR* path, char* buffer, long long bytes) {
    long long at = 0;
    const WCHAR* run = path;
    for (const WCHAR* p = path;; ++p) {
        if (*p != 0 && !IsControl(*p)) continue;
        if (p > run) {
            // No room left is no room: a size of 0 would only ask the size.
            long long room = bytes - 1 - at;
            int units = static_cast<int>(p - run);
            int n = 0;
            if (buffer == nullptr)
                n = WideCharToMultiByte(CP_ACP, 0, run, units, nullptr, 0, nullptr, nullptr);
            else if (room > 0)
                n = WideCharToMultiByte(CP_ACP, 0, run, units, buffer + at,
                                        room > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(room), nullptr, nullptr);
            if (n == 0) return -1;
            at += n;
        }
        if (*p == 0) break;
        if (buffer != nullptr && at >= bytes - 1) return -1;
        if (buffer != nullptr) buffer[at] = '?';
        ++at;
        run = p + 1;
    }
    if (buffer != nullptr) buffer[at] = 0;
    return at;
}

// The ANSI form of `path`: in `buffer` (`bytes` bytes) where it fits, else
// in a heap block of its own size, *heap, which the caller frees. Null
// when it cannot be converted (or the heap has no room for it).
const char* PathText(const WCHAR* path, char* buffer, int bytes, char** heap) {
    *heap = nullptr;
    if (ConvertPath(path, buffer, bytes) >= 0) return buffer;
    // A form that would fit the buffer failed for another reason than room.
    long long need = ConvertPath(path, nullptr, 0);
    if (need < bytes) return nullptr;
    *heap = static_cast<char*>(AllocateMemory(static_cast<std::size_t>(need) + 1));
    if (*heap == nullptr) return nullptr;
    if (ConvertPath(path, *heap, need + 1) >= 0) return *heap;
    FreeMemory(*heap);
    *heap = nullptr;
    return nullptr;
}

}  // namespace

void WritePath(const WCHAR* path, LineEnd end) {
    // A form that does not fit PathBytes of WorkBufferA takes a heap block
    // of its own size; one that cannot be converted at all is written as
    // an empty path.
    char* buffer = static_cast<char*>(WorkBufferA);
    char* heap;
    const char* text = PathText(path, buffer, PathBytes, &heap);
    if (text == nullptr) {
        buffer[0] = 0;
        text = buffer;
    }
    WriteText(text, end);
    if (heap != nullptr) FreeMemory(heap);
}

void LogPathLine(const WCHAR* path, int prefixLength, Text prefix, Text suffix) {
    WCHAR* heap;
    const WCHAR* shown = PathShown(path, prefixLength, &heap);
    if (ShowsEnglish()) {
        WriteText(prefix.english, MidLine);
        WritePath(shown, MidLine);
        WriteText(suffix.english, EndOfLine);
    }
    if (ShowsRussian()) {
        WriteText(prefix.russian, MidLine);
        WritePath(shown, MidLine);
        WriteText(suffix.russian, EndOfLine);
    }
    if (heap != nullptr) FreeMemory(heap);
}

}  // namespace aclone
