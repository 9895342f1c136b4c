// The process token and its privileges.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

HANDLE GetCurrentProcess() {
    return ::GetCurrentProcess();
}

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (SeamFails(SeamCall::OpenProcessToken)) return FALSE;
    return ::OpenProcessToken(process, access, token);
}

BOOL LookupPrivilegeValueW(const WCHAR* systemName, const WCHAR* name, LUID* luid) {
    if (SeamFails(SeamCall::LookupPrivilegeValueW)) return FALSE;
    return ::LookupPrivilegeValueW(Wide(systemName), Wide(name), reinterpret_cast<::LUID*>(luid));
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
    if (SeamFails(SeamCall::AdjustTokenPrivileges)) return FALSE;
    return ::AdjustTokenPrivileges(token, disableAll, reinterpret_cast<::TOKEN_PRIVILEGES*>(newState), bufferLength,
                                   reinterpret_cast<::TOKEN_PRIVILEGES*>(previousState), returnLength);
}

}  // namespace aclone
