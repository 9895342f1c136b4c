// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

DWORD GetFullPathNameW(const WCHAR*, DWORD, WCHAR*, WCHAR**) { return posix::FailWith(ERROR_NOT_SUPPORTED); }

}  // namespace aclone
