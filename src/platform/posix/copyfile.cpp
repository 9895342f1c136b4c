// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

BOOL CopyFileW(const WCHAR*, const WCHAR*, BOOL) { return posix::FailWith(ERROR_NOT_SUPPORTED); }

}  // namespace aclone
