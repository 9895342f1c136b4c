// The test seam of the platform layer.
//
// A test can make any single platform call fail with a chosen code, on its
// Nth use, optionally only for one path; it can also answer message boxes from
// a script and read back every box that was shown. Nothing is armed in the
// production binary, where each call pays one load and one untaken branch.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace aclone {

enum class SeamCall {
    GetVersionExA,
    MultiByteToWideChar,
    WideCharToMultiByte,
    CharToOemA,
    GetFullPathNameW,
    GetStdHandle,
    GetFileType,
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
    Allocate,  // the program's own heap allocation (AllocateMemory)
    Count
};

// One armed fault: the call fails with `code` on its `nth` use (counting from
// 1) among the uses that match `path` (an empty path matches every use).
struct SeamFault {
    SeamCall call;
    DWORD code;
    unsigned nth;
    std::u16string path;
    unsigned seen;
};

// A message box as the layer was asked to show it.
struct SeamBox {
    std::string text;
    std::string caption;
    UINT style;
};

// Nonzero while a fault is armed, boxes are scripted or uses are counted;
// always 0 in production.
extern int seamArmed;

// Arms a fault. A fault fires once and is then spent.
void SeamFail(SeamCall call, DWORD code, unsigned nth = 1, const std::u16string& path = std::u16string());
// Scripts the answers of the next boxes, in order, and starts recording. Once
// the script is spent, boxes answer 0 (a box that could not be shown).
void SeamAnswerBoxes(const std::vector<int>& answers);
// The boxes recorded since SeamAnswerBoxes.
const std::vector<SeamBox>& SeamBoxes();
// Starts counting the uses of every call; lets a test check, say, that a
// handle was closed exactly once.
void SeamCountUses();
// How many times `call` was used since SeamCountUses.
unsigned SeamUses(SeamCall call);
// Disarms everything and forgets the recorded boxes.
void SeamReset();

// For the layer: true when this use of `call` must fail; the code has then
// been stored as the last error. `path` may be null for calls without one.
bool SeamTrip(SeamCall call, const WCHAR* path);
// How many platform calls have begun (each begins with SeamFails), not
// counting the program's own heap allocations, which touch no file. A call
// can tell by it whether any other call ran since an earlier one.
extern unsigned long long layerCallsBegun;
inline bool SeamFails(SeamCall call, const WCHAR* path = nullptr) {
    if (call != SeamCall::Allocate) ++layerCallsBegun;
    return seamArmed != 0 && SeamTrip(call, path);
}
// For MessageBoxA: true when the box is scripted; *answer is then its answer.
bool SeamBoxAnswer(const CHAR* text, const CHAR* caption, UINT style, int* answer);

}  // namespace aclone
