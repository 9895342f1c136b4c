// The process-wide state of one run and the program's own heap allocation.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace aclone {

// The three three-valued settings are signed 8-bit values, tested by sign.
enum Language : signed char { Both = -1, English = 0, Russian = 1 };
enum OverwriteRule : signed char { Ask = -1, Never = 0, Always = 1 };
enum ErrorRule : signed char { Interactive = -1, Continue = 0, Abort = 1 };

struct RunSettingsRecord {
    signed char language;     // Language
    signed char overwrite;    // OverwriteRule
    signed char errorAction;  // ErrorRule
    bool rightsOnly;
    bool rootRights;
};

// The bits of RunStatus: the kinds of trouble met, and the exit code.
enum RunStatusBit : DWORD {
    NotFound = 0x001,
    AccessDenied = 0x002,
    FileExists = 0x004,
    TypeConflict = 0x008,
    BadSwitch = 0x010,
    BadPath = 0x020,
    NoMemory = 0x040,
    WrongSystem = 0x080,
    NotNtfs = 0x100,
    LogRefused = 0x200,
    VolumeError = 0x400,
    SystemError = 0x800,  // a system error of no other class stopped the run
};

struct OutputChannelRecord {
    HANDLE stdoutHandle;  // read by OpenOutput; only for the disk test
    HANDLE logHandle;     // the open log file, or INVALID_HANDLE_VALUE
    bool toDisk;          // texts are written without OEM conversion
    char* oemBuffer;      // OemBufferBytes; only when toDisk is false
    bool appendLog;       // the log was named with ">>"
};

enum WalkPass { CopyFiles = 0, CopyFolders = 1, FileRights = 2, FolderRights = 3 };

constexpr std::size_t WorkBufferBytes = 10240;
constexpr std::size_t WorkBufferUnits = WorkBufferBytes / sizeof(WCHAR);
constexpr std::size_t OemBufferBytes = 5120;

extern RunSettingsRecord RunSettings;
extern DWORD RunStatus;
extern OutputChannelRecord OutputChannel;
extern void* WorkBufferA;
extern void* WorkBufferB;
extern WCHAR* SourcePattern;
extern WCHAR* DestinationFolder;
extern WCHAR* LogPath;
extern WIN32_FIND_DATAW FindData;  // shared by every level of the walk
// Whether "/" starts a switch as "-" does. True on Windows; the Linux entry
// point clears it, since there every absolute path begins with "/".
extern bool SlashSwitches;

// Every heap block of the program comes from here (tests can make it fail).
void* AllocateMemory(std::size_t bytes);
void FreeMemory(void* block);

// Puts every process-wide variable back to its initial value, as at the
// start of the process (the caller has released what was held).
void ResetRunState();

}  // namespace aclone
