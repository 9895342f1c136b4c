// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

BOOL GetVersionExA(OSVERSIONINFOA*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
int MultiByteToWideChar(UINT, DWORD, const CHAR*, int, WCHAR*, int) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
int WideCharToMultiByte(UINT, DWORD, const WCHAR*, int, CHAR*, int, const CHAR*, BOOL*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL CharToOemA(const CHAR*, CHAR*) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
BOOL CharToOemBuffA(const CHAR*, CHAR*, DWORD) { return posix::FailWith(ERROR_NOT_SUPPORTED); }
CHAR* CharNextA(const CHAR* text) { return const_cast<CHAR*>(*text ? text + 1 : text); }

}  // namespace aclone
