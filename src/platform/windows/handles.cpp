// Handles, the standard handles, the log file and writing.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

HANDLE GetStdHandle(DWORD which) {
    // The system may also return null, when the process has no such handle.
    if (CallFails(LayerCall::GetStdHandle)) return INVALID_HANDLE_VALUE;
    return ::GetStdHandle(which);
}

DWORD GetFileType(HANDLE handle) {
    // The system can give this value for a valid handle too; the last error tells the cases apart.
    if (CallFails(LayerCall::GetFileType)) return FILE_TYPE_UNKNOWN;
    return ::GetFileType(handle);
}

BOOL GetConsoleMode(HANDLE console, DWORD* mode) {
    if (CallFails(LayerCall::GetConsoleMode)) return FALSE;
    return ::GetConsoleMode(console, mode);
}

// Has no CallFails check, so it cannot be made to fail.
ULONGLONG GetTickCount64() {
    return ::GetTickCount64();
}

HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (CallFails(LayerCall::CreateFileW, name)) return INVALID_HANDLE_VALUE;
    return ::CreateFileW(Wide(name), access, shareMode, reinterpret_cast<::SECURITY_ATTRIBUTES*>(security),
                         disposition, flags, templateFile);
}

BOOL WriteFile(HANDLE handle, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
    // Cleared before the fault check, so that an injected failure also reports 0 bytes written and
    // not an old count.
    if (written != nullptr) *written = 0;
    if (CallFails(LayerCall::WriteFile)) return FALSE;
    return ::WriteFile(handle, data, bytes, written, reinterpret_cast<::OVERLAPPED*>(overlapped));
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
    // With distanceHigh given, this value can also be the low half of a valid position, so the
    // last error decides.
    if (CallFails(LayerCall::SetFilePointer)) return INVALID_SET_FILE_POINTER;
    return ::SetFilePointer(handle, distance, distanceHigh, method);
}

BOOL FlushFileBuffers(HANDLE file) {
    if (CallFails(LayerCall::FlushFileBuffers)) return FALSE;
    if (::FlushFileBuffers(file)) return TRUE;
    // A folder's handle may not take the call on every file system; the
    // files written through the system's own copy are written back by it.
    DWORD code = ::GetLastError();
    ::BY_HANDLE_FILE_INFORMATION info;
    // Only a folder is forgiven: code 5 on a folder gives TRUE, while on a file it stays a
    // failure. The code is saved beforehand because the query may replace the last error, and a
    // failed query counts as no folder.
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION) && ::GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return TRUE;
    ::SetLastError(code);
    return FALSE;
}

BOOL CloseHandle(HANDLE handle) {
    // A failure, injected or real, still closes the handle.
    bool injected = CallFails(LayerCall::CloseHandle);
    // Saved now because the real close below may replace it; without an injected failure the value
    // is not used.
    DWORD injectedCode = ::GetLastError();
    // Runs in either case, so the handle is gone even when FALSE is returned for an injected
    // failure, and the caller must not close it again.
    BOOL closed = ::CloseHandle(handle);
    if (!injected) return closed;
    ::SetLastError(injectedCode);
    return FALSE;
}

}  // namespace aclone
