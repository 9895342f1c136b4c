// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

HANDLE FindFirstFileW(const WCHAR*, WIN32_FIND_DATAW*) { posix::FailWith(ERROR_NOT_SUPPORTED); return INVALID_HANDLE_VALUE; }
BOOL FindNextFileW(HANDLE, WIN32_FIND_DATAW*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL FindClose(HANDLE) { return posix::FailWith(ERROR_NOT_SUPPORTED); }

}  // namespace aclone
