// Security descriptors of files and folders.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL GetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      DWORD* neededLength) {
    if (CallFails(LayerCall::GetFileSecurityW, name)) return FALSE;
    return ::GetFileSecurityW(Wide(name), parts, descriptor, length, neededLength);
}

BOOL SetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor) {
    if (CallFails(LayerCall::SetFileSecurityW, name)) return FALSE;
    return ::SetFileSecurityW(Wide(name), parts, descriptor);
}

}  // namespace aclone
