// The error policy: a failed system call on a path becomes a RunStatus bit,
// a box or a batch decision, a line, and a verdict.
#pragma once

#include "platform/win32.h"

namespace aclone {

// 1: skip the item and go on; 0: abort.
int ReportError(DWORD code, const WCHAR* path, int prefixLength, int folder);
// The report of a code of no other class; always means abort.
void ReportSystemError(DWORD code, const WCHAR* path, int prefixLength, int folder);

}  // namespace aclone
