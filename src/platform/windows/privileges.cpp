// The process token and its privileges.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

HANDLE GetCurrentProcess() {
    return ::GetCurrentProcess();
}

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (CallFails(LayerCall::OpenProcessToken)) return FALSE;
    return ::OpenProcessToken(process, access, token);
}

BOOL LookupPrivilegeValueW(const WCHAR* systemName, const WCHAR* name, LUID* luid) {
    if (CallFails(LayerCall::LookupPrivilegeValueW)) return FALSE;
    return ::LookupPrivilegeValueW(Wide(systemName), Wide(name), reinterpret_cast<::LUID*>(luid));
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
    if (CallFails(LayerCall::AdjustTokenPrivileges)) return FALSE;
    return ::AdjustTokenPrivileges(token, disableAll, reinterpret_cast<::TOKEN_PRIVILEGES*>(newState), bufferLength,
                                   reinterpret_cast<::TOKEN_PRIVILEGES*>(previousState), returnLength);
}

}  // namespace aclone
