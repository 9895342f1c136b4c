// The hooks of the platform layer: where a test build of the program steps
// into the layer's calls. Each is null unless a test sets it; in the
// program, each call pays one load and one untaken branch for them.
#pragma once

#include "platform/win32.h"

namespace aclone {

// The calls of the layer, as a hook names them.
enum class LayerCall {
    GetVersionExA,
    MultiByteToWideChar,
    WideCharToMultiByte,
    CharToOemA,
    GetFullPathNameW,
    GetStdHandle,
    GetFileType,
    GetConsoleMode,
    CreateFileW,
    WriteFile,
    SetFilePointer,
    CloseHandle,
    FlushFileBuffers,
    MessageBoxA,
    FindFirstFileW,
    FindNextFileW,
    FindClose,
    GetFileAttributesW,
    SetFileAttributesW,
    CopyFileW,
    CreateDirectoryExW,
    DeviceIoControl,
    GetFileSecurityW,
    SetFileSecurityW,
    OpenProcessToken,
    LookupPrivilegeValueW,
    AdjustTokenPrivileges,
    GetVolumeInformationW,
    GetVolumePathNameW,
    CreateFile2,
    GetFileInformationByHandle,
    GetFinalPathNameByHandleW,
    SetFileTime,
    CreateHardLinkW,
    MoveFileExW,
    DeleteFileW,
    RemoveDirectoryW,
    SameLinkText,
    GetFolderShownBelow,
    CopyUserAttributes,
    SameFileData,
    Allocate,  // the program's own heap allocation (AllocateMemory)
    Count
};

// Asked at the start of every use of a call: true when this use fails, with
// the code of the failure stored as the last error. `path` is the call's
// path, or null for a call without one.
using LayerFaultHook = bool (*)(LayerCall call, const WCHAR* path);
// Asked before a message box is shown: true when the box is answered
// without being shown, with the answer in *answer.
using LayerBoxHook = bool (*)(const CHAR* text, const CHAR* caption, UINT style, int* answer);

extern LayerFaultHook layerFaultHook;
extern LayerBoxHook layerBoxHook;

// For the fronts of the Win32 calls (fronts.cpp), and the few calls that
// still ask in their layer: whether this use of `call` fails (the last error
// is then set).
inline bool CallFails(LayerCall call, const WCHAR* path = nullptr) {
    return layerFaultHook != nullptr && layerFaultHook(call, path);
}
// For MessageBoxA: whether the box is answered without being shown.
inline bool BoxAnswered(const CHAR* text, const CHAR* caption, UINT style, int* answer) {
    return layerBoxHook != nullptr && layerBoxHook(text, caption, style, answer);
}

}  // namespace aclone
