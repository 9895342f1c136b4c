// Access rights: security descriptors, privileges, the volume check.
#pragma once

#include "errors/report.h"
#include "platform/win32.h"

namespace aclone {

// Carries the security descriptor of one item over. ItemDone (a folder is
// descended into), ItemSkipped or ItemAborts.
ItemOutcome CopySecurity(const WCHAR* source, const WCHAR* destination, ItemKind kind);
// Enables the privileges of the run; nonzero when the system accepted.
int EnablePrivileges();
// 1 when the volume of `path` keeps persistent access lists and per-file
// compression; 0 after its box and bit.
int CheckVolume(const WCHAR* path);

}  // namespace aclone
