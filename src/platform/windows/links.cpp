// Names of items: another name for a file, a rename, the removal of a file
// or of an empty folder; whether two links say the same.
#include <cstring>

#include "platform/win32.h"

// The values of our constants for these calls, taken before the system
// header defines the same names, and checked against it below.
namespace aclone::windows::links {
constexpr DWORD NotSameDevice = ERROR_NOT_SAME_DEVICE;
constexpr DWORD ReplaceExisting = MOVEFILE_REPLACE_EXISTING;
constexpr DWORD OpenReparsePoint = FILE_FLAG_OPEN_REPARSE_POINT;
}  // namespace aclone::windows::links

#include "platform/windows/layer.h"

namespace aclone {

static_assert(windows::links::NotSameDevice == ERROR_NOT_SAME_DEVICE);
static_assert(windows::links::ReplaceExisting == MOVEFILE_REPLACE_EXISTING);
static_assert(windows::links::OpenReparsePoint == FILE_FLAG_OPEN_REPARSE_POINT);

using windows::Wide;

BOOL layer::CreateHardLinkW(const WCHAR* fileName, const WCHAR* existingFileName, SECURITY_ATTRIBUTES* security) {
    return ::CreateHardLinkW(Wide(fileName), Wide(existingFileName), reinterpret_cast<::SECURITY_ATTRIBUTES*>(security));
}

BOOL layer::MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) {
    return ::MoveFileExW(Wide(existingFileName), Wide(newFileName), flags);
}

BOOL layer::DeleteFileW(const WCHAR* fileName) {
    return ::DeleteFileW(Wide(fileName));
}

BOOL layer::RemoveDirectoryW(const WCHAR* pathName) {
    return ::RemoveDirectoryW(Wide(pathName));
}

namespace {

// The reparse data of the item `name` itself into `data`; its size, or 0.
DWORD ReparseDataOf(const WCHAR* name, BYTE* data, DWORD room) {
    ::HANDLE item = ::CreateFileW(Wide(name), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (item == INVALID_HANDLE_VALUE) return 0;
    DWORD returned = 0;
    BOOL done = ::DeviceIoControl(item, FSCTL_GET_REPARSE_POINT, nullptr, 0, data, room, &returned, nullptr);
    DWORD code = ::GetLastError();
    ::CloseHandle(item);
    if (!done) {
        ::SetLastError(code);
        return 0;
    }
    return returned;
}

}  // namespace

BOOL layer::SameLinkText(const WCHAR* first, const WCHAR* second) {
    static BYTE a[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    static BYTE b[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
    DWORD sizeA = ReparseDataOf(first, a, sizeof a);
    if (sizeA == 0) return FALSE;
    DWORD sizeB = ReparseDataOf(second, b, sizeof b);
    if (sizeB == 0) return FALSE;
    return sizeA == sizeB && std::memcmp(a, b, sizeA) == 0 ? TRUE : FALSE;
}

}  // namespace aclone
