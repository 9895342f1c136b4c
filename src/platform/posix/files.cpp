// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

DWORD GetFileAttributesW(const WCHAR*) { posix::FailWith(ERROR_NOT_SUPPORTED); return INVALID_FILE_ATTRIBUTES; }
BOOL SetFileAttributesW(const WCHAR*, DWORD) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL CreateDirectoryExW(const WCHAR*, const WCHAR*, SECURITY_ATTRIBUTES*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL DeviceIoControl(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
HANDLE posix::OpenBackupHandle(const WCHAR*, DWORD) { posix::FailWith(ERROR_NOT_SUPPORTED); return INVALID_HANDLE_VALUE; }

}  // namespace aclone
