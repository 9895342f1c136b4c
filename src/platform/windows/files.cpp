// Attributes and folders.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

DWORD GetFileAttributesW(const WCHAR* name) {
    if (CallFails(LayerCall::GetFileAttributesW, name)) return INVALID_FILE_ATTRIBUTES;
    return ::GetFileAttributesW(Wide(name));
}

BOOL SetFileAttributesW(const WCHAR* name, DWORD attributes) {
    if (CallFails(LayerCall::SetFileAttributesW, name)) return FALSE;
    return ::SetFileAttributesW(Wide(name), attributes);
}

// Always TRUE, nothing done: on Windows a file's extended attributes and
// streams come only with CopyFileW, and its attributes with
// SetFileAttributesW.
BOOL CopyUserAttributes(const WCHAR* source, const WCHAR* destination) {
    (void)source;
    return CallFails(LayerCall::CopyUserAttributes, destination) ? FALSE : TRUE;
}

BOOL CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security) {
    if (CallFails(LayerCall::CreateDirectoryExW, newFolder)) return FALSE;
    return ::CreateDirectoryExW(Wide(templateFolder), Wide(newFolder),
                                reinterpret_cast<::SECURITY_ATTRIBUTES*>(security));
}

}  // namespace aclone
