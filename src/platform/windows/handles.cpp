// Handles, the standard handles, the log file and writing.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

HANDLE layer::GetStdHandle(DWORD which) {
    return ::GetStdHandle(which);
}

DWORD layer::GetFileType(HANDLE handle) {
    return ::GetFileType(handle);
}

BOOL layer::GetConsoleMode(HANDLE console, DWORD* mode) {
    return ::GetConsoleMode(console, mode);
}

// Has no CallFails check, so it cannot be made to fail.
ULONGLONG GetTickCount64() {
    return ::GetTickCount64();
}

HANDLE layer::CreateFileW(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
    return ::CreateFileW(Wide(name), access, shareMode, reinterpret_cast<::SECURITY_ATTRIBUTES*>(security),
                         disposition, flags, templateFile);
}

BOOL layer::WriteFile(HANDLE handle, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
    return ::WriteFile(handle, data, bytes, written, reinterpret_cast<::OVERLAPPED*>(overlapped));
}

DWORD layer::SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
    return ::SetFilePointer(handle, distance, distanceHigh, method);
}

BOOL layer::FlushFileBuffers(HANDLE file) {
    if (::FlushFileBuffers(file)) return TRUE;
    // A folder's handle may not take the call on every file system; the
    // files written through the system's own copy are written back by it.
    DWORD code = ::GetLastError();
    ::BY_HANDLE_FILE_INFORMATION info;
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION) && ::GetFileInformationByHandle(file, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return TRUE;
    ::SetLastError(code);
    return FALSE;
}

BOOL layer::CloseHandle(HANDLE handle) {
    return ::CloseHandle(handle);
}

}  // namespace aclone
