// The identity and the real place of a file or folder.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

static_assert(sizeof(aclone::BY_HANDLE_FILE_INFORMATION) == sizeof(::BY_HANDLE_FILE_INFORMATION));
static_assert(offsetof(aclone::BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) ==
              offsetof(::BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber));
static_assert(offsetof(aclone::BY_HANDLE_FILE_INFORMATION, nFileIndexLow) ==
              offsetof(::BY_HANDLE_FILE_INFORMATION, nFileIndexLow));

HANDLE CreateFile2(const WCHAR* name, DWORD access, DWORD shareMode, DWORD disposition,
                   CREATEFILE2_EXTENDED_PARAMETERS* parameters) {
    if (CallFails(LayerCall::CreateFile2, name)) return INVALID_HANDLE_VALUE;
    // The very open that CreateFile2 makes, with its flags and attributes in
    // one word, on every version of Windows (CreateFile2 itself came with
    // Windows 8).
    DWORD flags = 0;
    ::SECURITY_ATTRIBUTES* security = nullptr;
    ::HANDLE templateFile = nullptr;
    if (parameters != nullptr) {
        flags = parameters->dwFileAttributes | parameters->dwFileFlags | parameters->dwSecurityQosFlags;
        security = reinterpret_cast<::SECURITY_ATTRIBUTES*>(parameters->lpSecurityAttributes);
        templateFile = parameters->hTemplateFile;
    }
    return ::CreateFileW(Wide(name), access, shareMode, security, disposition, flags, templateFile);
}

BOOL layer::GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    return ::GetFileInformationByHandle(handle, reinterpret_cast<::BY_HANDLE_FILE_INFORMATION*>(information));
}

DWORD layer::GetFinalPathNameByHandleW(HANDLE handle, WCHAR* path, DWORD pathUnits, DWORD flags) {
    // Found at run time, so that the program still starts on a system older
    // than Windows Vista, where the call fails as not implemented.
    typedef ::DWORD(WINAPI * Final)(::HANDLE, ::LPWSTR, ::DWORD, ::DWORD);
    static Final final = nullptr;
    static bool looked = false;
    if (!looked) {
        looked = true;
        if (::HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll"))
            final = reinterpret_cast<Final>(reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "GetFinalPathNameByHandleW")));
    }
    if (final == nullptr) {
        ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return 0;
    }
    return final(handle, Wide(path), pathUnits, flags);
}

DWORD layer::GetFolderShownBelow(HANDLE folder, HANDLE tree, WCHAR* path, DWORD pathUnits) {
    (void)folder;
    (void)tree;
    (void)path;
    (void)pathUnits;
    // A folder shows elsewhere only through a junction or a link, which the
    // walk copies as such and never enters.
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

}  // namespace aclone
