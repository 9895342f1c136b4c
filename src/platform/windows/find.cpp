// Listing a folder.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

HANDLE layer::FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    return ::FindFirstFileW(Wide(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL layer::FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
    return ::FindNextFileW(search, reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL layer::FindClose(HANDLE search) {
    return ::FindClose(search);
}

}  // namespace aclone
