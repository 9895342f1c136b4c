// Attributes, copying and folders.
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

BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    return ::CopyFileW(Wide(existingName), Wide(newName), failIfExists);
}

BOOL CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security) {
    if (CallFails(LayerCall::CreateDirectoryExW, newFolder)) return FALSE;
    return ::CreateDirectoryExW(Wide(templateFolder), Wide(newFolder),
                                reinterpret_cast<::SECURITY_ATTRIBUTES*>(security));
}

void OpenRunFolders(const WCHAR*, const WCHAR*) {}

void CloseRunFolders() {}

}  // namespace aclone
