// Attributes and folders.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

DWORD layer::GetFileAttributesW(const WCHAR* name) {
    return ::GetFileAttributesW(Wide(name));
}

BOOL layer::SetFileAttributesW(const WCHAR* name, DWORD attributes) {
    return ::SetFileAttributesW(Wide(name), attributes);
}

// Always TRUE, nothing done: on Windows a file's extended attributes and
// streams come only with CopyFileW, and its attributes with
// SetFileAttributesW.
BOOL layer::CopyUserAttributes(const WCHAR* source, const WCHAR* destination) {
    (void)source;
    (void)destination;
    return TRUE;
}

BOOL layer::CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security) {
    return ::CreateDirectoryExW(Wide(templateFolder), Wide(newFolder),
                                reinterpret_cast<::SECURITY_ATTRIBUTES*>(security));
}

}  // namespace aclone
