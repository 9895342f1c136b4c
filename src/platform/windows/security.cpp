// Security descriptors of files and folders.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL layer::GetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor,
                             DWORD length, DWORD* neededLength) {
    return ::GetFileSecurityW(Wide(name), parts, descriptor, length, neededLength);
}

BOOL layer::SetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor) {
    return ::SetFileSecurityW(Wide(name), parts, descriptor);
}

}  // namespace aclone
