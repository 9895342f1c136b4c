// The run's settings (its switches and paths) and its status.
#pragma once

#include "platform/win32.h"

namespace aclone {

// The three three-valued settings are signed 8-bit values, asked by the
// named checks below; the overwrite rule has a fourth value, Update (-o:u):
// an existing file is replaced only when its size or its modification time
// differs from the source's.
enum Language : signed char { Both = -1, English = 0, Russian = 1 };
enum OverwriteRule : signed char { Ask = -1, Never = 0, Always = 1, Update = 2 };
enum ErrorRule : signed char { Interactive = -1, Continue = 0, Abort = 1 };

// The most workers that -t:N may ask for.
constexpr unsigned MaxWorkers = 64;

struct RunSettingsRecord {
    Language language;
    OverwriteRule overwrite;
    ErrorRule errorAction;
    bool rightsOnly;
    bool rootRights;
    unsigned char workers;  // -t:N, the items copied at once; 0: as many as suit the machine
    bool mirror;            // -m: the copy pass removes what the source no longer has
    bool dryRun;            // -n: every line and bit of the run, and nothing changed anywhere
    bool compareData;       // -c: under -o:u a file current by size and time is also read on both sides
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

// The settings of a run without switches: what RunSettings holds at the start
// of the process and after ResetRunState.
inline constexpr RunSettingsRecord InitialRunSettings = {.language = Both,
                                                         .overwrite = Ask,
                                                         .errorAction = Interactive,
                                                         .rightsOnly = false,
                                                         .rootRights = false,
                                                         .workers = 0,
                                                         .mirror = false,
                                                         .dryRun = false,
                                                         .compareData = false};

extern RunSettingsRecord RunSettings;

// The languages in use (-l): English for Both and English, Russian for Both
// and Russian. (The layer's boxes keep their own copy, SetBoxLanguage.)
inline bool ShowsEnglish() {
    return RunSettings.language != Russian;
}
inline bool ShowsRussian() {
    return RunSettings.language != English;
}
// The error rule (-b): ask in a box, go on past the item, or abort.
inline bool AsksOnError() {
    return RunSettings.errorAction == Interactive;
}
inline bool ContinuesOnError() {
    return RunSettings.errorAction == Continue;
}
inline bool AbortsOnError() {
    return RunSettings.errorAction == Abort;
}
// The overwrite rule (-o) for a file that stands at the destination: ask,
// always replace it, never, or only when it differs from the source.
inline bool AsksToOverwrite() {
    return RunSettings.overwrite == Ask;
}
inline bool AlwaysOverwrites() {
    return RunSettings.overwrite == Always;
}
inline bool NeverOverwrites() {
    return RunSettings.overwrite == Never;
}
inline bool OverwritesChangedOnly() {
    return RunSettings.overwrite == Update;
}
// -c: a file that the update rule finds current is also compared, byte for
// byte, with its source, and replaced where its data differ.
inline bool ComparesData() {
    return RunSettings.compareData && OverwritesChangedOnly();
}
extern DWORD RunStatus;
// -x:PATTERN, the patterns of the items left out of the run, in the order
// given: ExcludedPatternCount of them, each in UTF-16 on the heap
// (AllocateMemory), with leading backslashes made one and every "/" made a
// "\"; on Windows in upper case. Null while there are none.
extern WCHAR** ExcludedPatterns;
extern std::size_t ExcludedPatternCount;
// Whether -x leaves anything out: without it, no item is matched at all.
inline bool ExcludesItems() {
    return ExcludedPatternCount != 0;
}
// The full paths of the run, on the heap (AllocateMemory); null until set.
extern WCHAR* SourcePattern;
extern WCHAR* DestinationFolder;
extern WCHAR* LogPath;
// Whether "/" starts a switch as "-" does. True on Windows; the Linux entry
// point clears it, since there every absolute path begins with "/".
extern bool SlashSwitches;

}  // namespace aclone
