// CopyFileW: one item copied to a new name.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

namespace {

// The size of the last copy (of its source under the dry run).
ULONGLONG lastCopyBytes = 0;

}  // namespace

BOOL layer::CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    lastCopyBytes = 0;
    if (!::CopyFileW(Wide(existingName), Wide(newName), failIfExists)) return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (::GetFileAttributesExW(Wide(newName), GetFileExInfoStandard, &data))
        lastCopyBytes = static_cast<ULONGLONG>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return TRUE;
}

BOOL layer::ExamineCopySource(const WCHAR* existingName) {
    lastCopyBytes = 0;
    ::HANDLE source = ::CreateFileW(Wide(existingName), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (source == INVALID_HANDLE_VALUE) return FALSE;
    ::LARGE_INTEGER size;
    if (::GetFileSizeEx(source, &size)) lastCopyBytes = static_cast<ULONGLONG>(size.QuadPart);
    ::CloseHandle(source);
    return TRUE;
}

ULONGLONG BytesWrittenByLastCopy() {
    return lastCopyBytes;
}

// The Windows build shows no status line and calls no progress routine.
void ShowStatusLine(const CHAR* text, const WCHAR* item) {
    (void)text;
    (void)item;
}

void EraseStatusLine() {}

void SetCopyProgressRoutine(CopyProgressRoutine routine) {
    (void)routine;
}

}  // namespace aclone
