// The error policy: a failed system call on a path becomes a RunStatus bit,
// a box or a batch decision, a line, and a verdict.
#pragma once

#include "platform/win32.h"

namespace aclone {

// 1: skip the item and go on; 0: abort.
int ReportError(DWORD code, const WCHAR* path, int prefixLength, int folder);
// The report of a code of no other class; always means abort.
void ReportSystemError(DWORD code, const WCHAR* path, int prefixLength, int folder);
// The decision on a conflict that is no system error (an item of the wrong
// kind in the way, a file that cannot be overwritten): Continue skips and
// Abort aborts without a box; Interactive asks in a warning box naming the
// whole path, where OK skips and any other answer aborts. 1 skip, 0 abort.
// The caller writes its own line.
int DecideConflict(const WCHAR* path, const char* englishText, const char* russianText);

}  // namespace aclone
