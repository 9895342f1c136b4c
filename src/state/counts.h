// What the run has done, counted for the summary at its end.
#pragma once

#include "platform/win32.h"

namespace aclone {

struct RunCountsRecord {
    unsigned long long copied;   // files and folders made or replaced; under -s, items given their rights
    unsigned long long left;     // folders reused, and files left as they are (-o:u)
    unsigned long long removed;  // items removed from the destination
    unsigned long long skipped;  // items the run went past after a conflict or an error
    unsigned long long failed;   // errors reported, and a conflict that stopped the run
    unsigned long long bytes;    // the data of the files copied
    ULONGLONG startMs;           // GetTickCount64 when the run began
    bool due;                    // the run reached its passes: the summary is written at its end
    unsigned long long compared;  // -c: files current by size and time whose data were compared
    unsigned long long differed;  // -c: those of them whose data differed from their source's
    unsigned long long excluded;  // source items that -x left out, each with all it holds
};

// Nothing done yet: what RunCounts holds at the start of the process and
// after ResetRunState.
inline constexpr RunCountsRecord InitialRunCounts = {};

extern RunCountsRecord RunCounts;

}  // namespace aclone
