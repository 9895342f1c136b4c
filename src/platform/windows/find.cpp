// Listing a folder.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

// Lists a folder through the system's search: a first call opens it and gives one entry, further
// calls step on, and FindClose ends it. The system fills our records in place.
HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    if (CallFails(LayerCall::FindFirstFileW, pattern)) return INVALID_HANDLE_VALUE;
    return ::FindFirstFileW(Wide(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

// Asks no CallFails, so a listing made through here meets no injected fault.
HANDLE FindFirstFileAheadW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    return ::FindFirstFileW(Wide(pattern), reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
    if (CallFails(LayerCall::FindNextFileW)) return FALSE;
    return ::FindNextFileW(search, reinterpret_cast<::WIN32_FIND_DATAW*>(data));
}

BOOL FindClose(HANDLE search) {
    // A failure, injected or real, still closes the search.
    bool injected = CallFails(LayerCall::FindClose);
    // Kept before the real close, which may overwrite the injected error.
    DWORD injectedCode = ::GetLastError();
    BOOL closed = ::FindClose(search);
    if (!injected) return closed;
    ::SetLastError(injectedCode);
    return FALSE;
}

}  // namespace aclone
