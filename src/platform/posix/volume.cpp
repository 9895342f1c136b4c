// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

BOOL GetVolumeInformationW(const WCHAR*, WCHAR*, DWORD, DWORD*, DWORD*, DWORD*, WCHAR*, DWORD) { return posix::FailWith(ERROR_NOT_SUPPORTED); }

}  // namespace aclone
