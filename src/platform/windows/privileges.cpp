// The process token and its privileges.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

HANDLE GetCurrentProcess() {
    return ::GetCurrentProcess();
}

BOOL layer::OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    return ::OpenProcessToken(process, access, token);
}

BOOL layer::LookupPrivilegeValueW(const WCHAR* systemName, const WCHAR* name, LUID* luid) {
    return ::LookupPrivilegeValueW(Wide(systemName), Wide(name), reinterpret_cast<::LUID*>(luid));
}

BOOL layer::AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                                  TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
    return ::AdjustTokenPrivileges(token, disableAll, reinterpret_cast<::TOKEN_PRIVILEGES*>(newState), bufferLength,
                                   reinterpret_cast<::TOKEN_PRIVILEGES*>(previousState), returnLength);
}

}  // namespace aclone
