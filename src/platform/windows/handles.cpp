// Handles, the standard handles, the log file and writing.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

HANDLE GetStdHandle(DWORD which) {
    if (SeamFails(SeamCall::GetStdHandle)) return INVALID_HANDLE_VALUE;
    return ::GetStdHandle(which);
}

DWORD GetFileType(HANDLE handle) {
    if (SeamFails(SeamCall::GetFileType)) return FILE_TYPE_UNKNOWN;
    return ::GetFileType(handle);
}

HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (SeamFails(SeamCall::CreateFileW, name)) return INVALID_HANDLE_VALUE;
    return ::CreateFileW(Wide(name), access, shareMode, reinterpret_cast<::SECURITY_ATTRIBUTES*>(security),
                         disposition, flags, templateFile);
}

BOOL WriteFile(HANDLE handle, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
    if (written != nullptr) *written = 0;
    if (SeamFails(SeamCall::WriteFile)) return FALSE;
    return ::WriteFile(handle, data, bytes, written, reinterpret_cast<::OVERLAPPED*>(overlapped));
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
    if (SeamFails(SeamCall::SetFilePointer)) return INVALID_SET_FILE_POINTER;
    return ::SetFilePointer(handle, distance, distanceHigh, method);
}

BOOL CloseHandle(HANDLE handle) {
    if (SeamFails(SeamCall::CloseHandle)) return FALSE;
    return ::CloseHandle(handle);
}

}  // namespace aclone
