// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }
BOOL OpenProcessToken(HANDLE, DWORD, HANDLE*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL LookupPrivilegeValueW(const WCHAR*, const WCHAR*, LUID*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL AdjustTokenPrivileges(HANDLE, BOOL, TOKEN_PRIVILEGES*, DWORD, TOKEN_PRIVILEGES*, DWORD*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }

}  // namespace aclone
