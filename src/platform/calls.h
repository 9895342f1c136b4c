// The Win32 calls as each layer carries them out, behind the fronts of
// fronts.cpp: a front asks the fault hook (CallFails) once, for both layers,
// and only then calls its layer's own call of the same name here, which
// never asks the hook itself. Only CreateFile2 still asks it in each layer:
// the Linux call first lets go of the folder it keeps for the next
// SetFileTime of a folder, whether the call then fails or not.
#pragma once

#include "platform/win32.h"

namespace aclone::layer {

BOOL GetVersionExA(OSVERSIONINFOA* info);
int MultiByteToWideChar(UINT codePage, DWORD flags, const CHAR* text, int bytes, WCHAR* out, int outUnits);
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int units, CHAR* out, int outBytes,
                        const CHAR* defaultChar, BOOL* usedDefault);
BOOL CharToOemA(const CHAR* text, CHAR* out);
BOOL CharToOemBuffA(const CHAR* text, CHAR* out, DWORD bytes);
DWORD GetFullPathNameW(const WCHAR* name, DWORD bufferUnits, WCHAR* buffer, WCHAR** filePart);
HANDLE GetStdHandle(DWORD which);
DWORD GetFileType(HANDLE handle);
BOOL GetConsoleMode(HANDLE console, DWORD* mode);
HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL WriteFile(HANDLE handle, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped);
DWORD SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method);
BOOL CloseHandle(HANDLE handle);
BOOL FlushFileBuffers(HANDLE file);
int MessageBoxA(HWND owner, const CHAR* text, const CHAR* caption, UINT style);
HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE search);
DWORD GetFileAttributesW(const WCHAR* name);
BOOL SetFileAttributesW(const WCHAR* name, DWORD attributes);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* returnedBytes, OVERLAPPED* overlapped);
BOOL GetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      DWORD* neededLength);
BOOL SetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor);
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
BOOL LookupPrivilegeValueW(const WCHAR* systemName, const WCHAR* name, LUID* luid);
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);
BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameUnits);
BOOL GetVolumePathNameW(const WCHAR* name, WCHAR* volumePath, DWORD volumePathUnits);
BOOL GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information);
DWORD GetFinalPathNameByHandleW(HANDLE handle, WCHAR* path, DWORD pathUnits, DWORD flags);
BOOL SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                 const FILETIME* lastWriteTime);
BOOL CreateHardLinkW(const WCHAR* fileName, const WCHAR* existingFileName, SECURITY_ATTRIBUTES* security);
BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags);
BOOL DeleteFileW(const WCHAR* fileName);
BOOL RemoveDirectoryW(const WCHAR* pathName);
BOOL SameLinkText(const WCHAR* first, const WCHAR* second);
DWORD GetFolderShownBelow(HANDLE folder, HANDLE tree, WCHAR* path, DWORD pathUnits);
BOOL CopyUserAttributes(const WCHAR* source, const WCHAR* destination);
BOOL SameFileData(const WCHAR* first, const WCHAR* second, DWORD* failing);
BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists);
// Shares the faults of CopyFileW: it is the part of the copy that the dry
// run makes.
BOOL ExamineCopySource(const WCHAR* existingName);
BOOL CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security);

}  // namespace aclone::layer
