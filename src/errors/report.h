// The error policy: a failed system call on a path becomes a RunStatus bit,
// a box or a batch decision, a line, and a verdict.
#pragma once

#include "output/output.h"
#include "platform/win32.h"

namespace aclone {

// Texts that the reports share with the volume check.
extern const Text AccessDeniedText;
extern const Text BadPathText;

// Whether a code says that an item, a folder on its way or a network path
// is not there (2, 3 and 67).
int IsNotFound(DWORD code);
// 1: skip the item and go on; 0: abort.
int ReportError(DWORD code, const WCHAR* path, int prefixLength, int folder);
// The report of a code of no other class; always means abort.
void ReportSystemError(DWORD code, const WCHAR* path, int prefixLength, int folder);
// A conflict that is no system error (an item of the wrong kind in the way,
// a file that cannot be overwritten), settled: `bit` joins RunStatus; then
// Continue skips and Abort aborts without a box, and Interactive asks in a
// warning box naming the whole path, where OK skips and any other answer
// aborts. Its line, in each language in use: the prefix, the path and the
// outcome (ConflictOutcome); with the prefix OwnLine the caller writes a
// line of its own. 1 skip, 0 abort.
int SettleConflict(DWORD bit, const WCHAR* path, Text text, Text prefix);
inline constexpr Text OwnLine = {.english = nullptr, .russian = nullptr};
// The words that end the line of a settled conflict: " - skipped" or
// " - operation aborted".
Text ConflictOutcome(int skip);

}  // namespace aclone
