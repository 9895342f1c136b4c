// The fronts of the Win32 calls of both layers: each asks the fault hook of
// a test build once (platform/hooks.h), then hands the call to its layer
// (platform/calls.h). In the program the hook is null, and a front costs one
// load and one untaken branch. A failure of a close, injected or real, still
// releases what it closes.
#include "platform/calls.h"
#include "platform/hooks.h"

namespace aclone {

// An injected failure returns the value by which this very call reports failure (FALSE, 0,
// INVALID_HANDLE_VALUE and so on), so callers need no special case for it. The layer is then not
// entered, and what the out parameters point to stays as the caller left it; here info is not
// filled in. Fronts that differ set a value before asking the hook or, for the closes, call the
// layer all the same.
BOOL GetVersionExA(OSVERSIONINFOA* info) {
    if (CallFails(LayerCall::GetVersionExA)) return FALSE;
    return layer::GetVersionExA(info);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const CHAR* text, int bytes, WCHAR* out, int outUnits) {
    if (CallFails(LayerCall::MultiByteToWideChar)) return 0;
    return layer::MultiByteToWideChar(codePage, flags, text, bytes, out, outUnits);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int units, CHAR* out, int outBytes,
                        const CHAR* defaultChar, BOOL* usedDefault) {
    // On this path usedDefault is not written, so its value means something only after a result
    // other than 0.
    if (CallFails(LayerCall::WideCharToMultiByte)) return 0;
    return layer::WideCharToMultiByte(codePage, flags, text, units, out, outBytes, defaultChar, usedDefault);
}

BOOL CharToOemA(const CHAR* text, CHAR* out) {
    if (CallFails(LayerCall::CharToOemA)) return FALSE;
    return layer::CharToOemA(text, out);
}

BOOL CharToOemBuffA(const CHAR* text, CHAR* out, DWORD bytes) {
    // Asks under CharToOemA, as the front above does: the two conversions share one kind of fault,
    // and a fault meant for either can reach both.
    if (CallFails(LayerCall::CharToOemA)) return FALSE;
    return layer::CharToOemBuffA(text, out, bytes);
}

DWORD GetFullPathNameW(const WCHAR* name, DWORD bufferUnits, WCHAR* buffer, WCHAR** filePart) {
    // Where a call works on a path, the path goes to the hook with the call; calls on handles pass
    // the kind of call alone.
    if (CallFails(LayerCall::GetFullPathNameW, name)) return 0;
    return layer::GetFullPathNameW(name, bufferUnits, buffer, filePart);
}

HANDLE GetStdHandle(DWORD which) {
    // Win32 has two answers without a usable handle: this one for a failure and null for a process
    // that has no such handle. Callers have to test for both, as OnConsole and WriteSummary do.
    if (CallFails(LayerCall::GetStdHandle)) return INVALID_HANDLE_VALUE;
    return layer::GetStdHandle(which);
}

DWORD GetFileType(HANDLE handle) {
    // FILE_TYPE_UNKNOWN can also be a true answer in Win32; only the last error tells a failure
    // from a handle of unknown type.
    if (CallFails(LayerCall::GetFileType)) return FILE_TYPE_UNKNOWN;
    return layer::GetFileType(handle);
}

BOOL GetConsoleMode(HANDLE console, DWORD* mode) {
    // To the callers FALSE means "not a console": a failure here makes WriteSummary write nothing,
    // and OnConsole, which asks once, keeps the status line off for the whole run.
    if (CallFails(LayerCall::GetConsoleMode)) return FALSE;
    return layer::GetConsoleMode(console, mode);
}

HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    if (CallFails(LayerCall::CreateFileW, name)) return INVALID_HANDLE_VALUE;
    return layer::CreateFileW(name, access, shareMode, security, disposition, flags, templateFile);
}

BOOL WriteFile(HANDLE handle, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
    // Zeroed before the hook is asked, so that an injected failure reports 0 bytes written and not
    // what the caller's variable held before. The pointer may be null, hence the test.
    if (written != nullptr) *written = 0;
    if (CallFails(LayerCall::WriteFile)) return FALSE;
    return layer::WriteFile(handle, data, bytes, written, overlapped);
}

DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
    // In Win32 this value, 0xFFFFFFFF, can also be the low half of a real position when
    // distanceHigh is given, so such a caller has to look at the last error too. After an injected
    // failure distanceHigh is unchanged.
    if (CallFails(LayerCall::SetFilePointer)) return INVALID_SET_FILE_POINTER;
    return layer::SetFilePointer(handle, distance, distanceHigh, method);
}

BOOL CloseHandle(HANDLE handle) {
    // A failure, injected or real, still releases the handle: nothing of it
    // is left open behind a failed close.
    bool injected = CallFails(LayerCall::CloseHandle);
    // Read at once, before the layer's close can put its own code in the last error. It is used
    // only when the failure was injected.
    DWORD injectedCode = GetLastError();
    BOOL released = layer::CloseHandle(handle);
    // Without an injected failure the layer's result goes back as it is, and the last error is
    // left as the layer set it.
    if (!injected) return released;
    // The close in between may have changed the last error. With an injected failure and a layer
    // close that returns TRUE, the caller still sees FALSE and the injected code, while the handle
    // is gone and must not be closed again.
    SetLastError(injectedCode);
    return FALSE;
}

BOOL FlushFileBuffers(HANDLE file) {
    if (CallFails(LayerCall::FlushFileBuffers)) return FALSE;
    return layer::FlushFileBuffers(file);
}

int MessageBoxA(HWND owner, const CHAR* text, const CHAR* caption, UINT style) {
    // 0 is no button's number (IDOK is 1), so a caller can tell a box that failed from any answer.
    if (CallFails(LayerCall::MessageBoxA)) return 0;
    return layer::MessageBoxA(owner, text, caption, style);
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    // A failed search is INVALID_HANDLE_VALUE, not null, and must not be handed to FindClose. The
    // hook gets the whole pattern, not the folder's name alone.
    if (CallFails(LayerCall::FindFirstFileW, pattern)) return INVALID_HANDLE_VALUE;
    return layer::FindFirstFileW(pattern, data);
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
    // In Win32 FALSE also ends a complete listing, with ERROR_NO_MORE_FILES as the last error. A
    // caller must check that code, or a listing broken off by a failure would pass for a complete
    // one.
    if (CallFails(LayerCall::FindNextFileW)) return FALSE;
    return layer::FindNextFileW(search, data);
}

BOOL FindClose(HANDLE search) {
    // A failure, injected or real, still releases the search: nothing of it
    // is left open behind a failed close.
    bool injected = CallFails(LayerCall::FindClose);
    // The same order as in CloseHandle: the injected code is kept, the search released, the code
    // put back.
    DWORD injectedCode = GetLastError();
    BOOL released = layer::FindClose(search);
    if (!injected) return released;
    SetLastError(injectedCode);
    return FALSE;
}

// A listing made ahead of its turn (the walk's look at the folders that
// come next) is the same listing, without the fault check: what a test
// fails is the run's own listing of a folder, in its turn.
HANDLE FindFirstFileAheadW(const WCHAR* pattern, WIN32_FIND_DATAW* data) {
    return layer::FindFirstFileW(pattern, data);
}

BOOL FindNextFileAheadW(HANDLE search, WIN32_FIND_DATAW* data) {
    return layer::FindNextFileW(search, data);
}

// With no injected failure to report, there is no last error to keep and restore as in FindClose;
// the layer's result and code reach the caller directly.
BOOL FindCloseAheadW(HANDLE search) {
    return layer::FindClose(search);
}

DWORD GetFileAttributesW(const WCHAR* name) {
    // INVALID_FILE_ATTRIBUTES has every bit set, so it must be compared before a single attribute
    // is tested: a failure would otherwise look like a folder, read-only and hidden at once.
    if (CallFails(LayerCall::GetFileAttributesW, name)) return INVALID_FILE_ATTRIBUTES;
    return layer::GetFileAttributesW(name);
}

BOOL SetFileAttributesW(const WCHAR* name, DWORD attributes) {
    if (CallFails(LayerCall::SetFileAttributesW, name)) return FALSE;
    return layer::SetFileAttributesW(name, attributes);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* returnedBytes, OVERLAPPED* overlapped) {
    // Zeroed first as in WriteFile, so that no old count is taken for the length of the data in
    // out after an injected failure.
    if (returnedBytes != nullptr) *returnedBytes = 0;
    if (CallFails(LayerCall::DeviceIoControl)) return FALSE;
    return layer::DeviceIoControl(device, code, in, inBytes, out, outBytes, returnedBytes, overlapped);
}

BOOL GetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      DWORD* neededLength) {
    // An injected failure leaves neededLength unwritten. A caller that asks for the size first
    // should trust it only when the last error is ERROR_INSUFFICIENT_BUFFER.
    if (CallFails(LayerCall::GetFileSecurityW, name)) return FALSE;
    return layer::GetFileSecurityW(name, parts, descriptor, length, neededLength);
}

BOOL SetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor) {
    if (CallFails(LayerCall::SetFileSecurityW, name)) return FALSE;
    return layer::SetFileSecurityW(name, parts, descriptor);
}

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (CallFails(LayerCall::OpenProcessToken)) return FALSE;
    return layer::OpenProcessToken(process, access, token);
}

BOOL LookupPrivilegeValueW(const WCHAR* systemName, const WCHAR* name, LUID* luid) {
    if (CallFails(LayerCall::LookupPrivilegeValueW)) return FALSE;
    return layer::LookupPrivilegeValueW(systemName, name, luid);
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
    if (CallFails(LayerCall::AdjustTokenPrivileges)) return FALSE;
    // In Win32 TRUE does not mean that every privilege was granted: the last error may be
    // ERROR_NOT_ALL_ASSIGNED. Nothing may therefore be put between this call and the return that
    // changes the last error.
    return layer::AdjustTokenPrivileges(token, disableAll, newState, bufferLength, previousState, returnLength);
}

BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameUnits) {
    if (CallFails(LayerCall::GetVolumeInformationW, root)) return FALSE;
    return layer::GetVolumeInformationW(root, volumeName, volumeNameUnits, serialNumber, maxComponentLength,
                                        fileSystemFlags, fileSystemName, fileSystemNameUnits);
}

BOOL GetVolumePathNameW(const WCHAR* name, WCHAR* volumePath, DWORD volumePathUnits) {
    if (CallFails(LayerCall::GetVolumePathNameW, name)) return FALSE;
    return layer::GetVolumePathNameW(name, volumePath, volumePathUnits);
}

BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    if (CallFails(LayerCall::GetFileInformationByHandle)) return FALSE;
    return layer::GetFileInformationByHandle(handle, information);
}

DWORD GetFinalPathNameByHandleW(HANDLE handle, WCHAR* path, DWORD pathUnits, DWORD flags) {
    // 0 is the failure. In Win32 a result larger than pathUnits is the room needed, and path then
    // does not hold the name.
    if (CallFails(LayerCall::GetFinalPathNameByHandleW)) return 0;
    return layer::GetFinalPathNameByHandleW(handle, path, pathUnits, flags);
}

BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime) {
    // When the failure is injected the layer is not entered, so a folder the Linux layer keeps for
    // this call stays kept.
    if (CallFails(LayerCall::SetFileTime)) return FALSE;
    return layer::SetFileTime(file, creationTime, lastAccessTime, lastWriteTime);
}

BOOL CreateHardLinkW(const WCHAR* fileName, const WCHAR* existingFileName, SECURITY_ATTRIBUTES* security) {
    // Of the two names the hook gets that of the link to be made, not that of the file it leads
    // to.
    if (CallFails(LayerCall::CreateHardLinkW, fileName)) return FALSE;
    return layer::CreateHardLinkW(fileName, existingFileName, security);
}

BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) {
    // Here the hook gets the old name, so a fault tied to a path has to name the file as it is
    // before the move.
    if (CallFails(LayerCall::MoveFileExW, existingFileName)) return FALSE;
    return layer::MoveFileExW(existingFileName, newFileName, flags);
}

BOOL DeleteFileW(const WCHAR* fileName) {
    if (CallFails(LayerCall::DeleteFileW, fileName)) return FALSE;
    return layer::DeleteFileW(fileName);
}

BOOL RemoveDirectoryW(const WCHAR* pathName) {
    if (CallFails(LayerCall::RemoveDirectoryW, pathName)) return FALSE;
    return layer::RemoveDirectoryW(pathName);
}

BOOL SameLinkText(const WCHAR* first, const WCHAR* second) {
    if (CallFails(LayerCall::SameLinkText, first)) return FALSE;
    return layer::SameLinkText(first, second);
}

DWORD GetFolderShownBelow(HANDLE folder, HANDLE tree, WCHAR* path, DWORD pathUnits) {
    if (CallFails(LayerCall::GetFolderShownBelow)) return 0;
    return layer::GetFolderShownBelow(folder, tree, path, pathUnits);
}

BOOL CopyUserAttributes(const WCHAR* source, const WCHAR* destination) {
    // The hook gets the destination, while for CopyFileW it gets the source: a fault tied to a
    // path must name the right side for each call.
    if (CallFails(LayerCall::CopyUserAttributes, destination)) return FALSE;
    return layer::CopyUserAttributes(source, destination);
}

BOOL SameFileData(const WCHAR* first, const WCHAR* second, DWORD* failing) {
    *failing = 1;
    // By now failing is already 1, so an injected failure names the first file, the same one whose
    // path the hook is given. Unlike the counts in WriteFile, failing is written without a test
    // and must not be null.
    if (CallFails(LayerCall::SameFileData, first)) return FALSE;
    return layer::SameFileData(first, second, failing);
}

BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    return layer::CopyFileW(existingName, newName, failIfExists);
}

// The copy's own faults: this is the part of the copy that the dry run makes.
BOOL ExamineCopySource(const WCHAR* existingName) {
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    return layer::ExamineCopySource(existingName);
}

BOOL CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security) {
    // The hook gets the folder to be made, not the template.
    if (CallFails(LayerCall::CreateDirectoryExW, newFolder)) return FALSE;
    return layer::CreateDirectoryExW(templateFolder, newFolder, security);
}

}  // namespace aclone
