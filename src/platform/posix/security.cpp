// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

BOOL GetFileSecurityW(const WCHAR*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, DWORD*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL SetFileSecurityW(const WCHAR*, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR) { return posix::FailWith(ERROR_NOT_SUPPORTED); }

}  // namespace aclone
