// CopyFileW: one item copied to a new name.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    // The fault is matched against the source name; newName plays no part in it.
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    return ::CopyFileW(Wide(existingName), Wide(newName), failIfExists);
}

BOOL ExamineCopySource(const WCHAR* existingName) {
    // Uses the same call and name as CopyFileW, so a fault set for the copy is met here too.
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    ::HANDLE source = ::CreateFileW(Wide(existingName), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // The error of the open is still the last error when the caller reads it.
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    ::CloseHandle(source);
    return TRUE;
}

}  // namespace aclone
