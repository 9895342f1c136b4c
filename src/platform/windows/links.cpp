// Names of items: another name for a file, a rename, the removal of a file
// or of an empty folder.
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

BOOL CreateHardLinkW(const WCHAR* fileName, const WCHAR* existingFileName, SECURITY_ATTRIBUTES* security) {
    if (CallFails(LayerCall::CreateHardLinkW, fileName)) return FALSE;
    return ::CreateHardLinkW(Wide(fileName), Wide(existingFileName), reinterpret_cast<::SECURITY_ATTRIBUTES*>(security));
}

BOOL MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) {
    if (CallFails(LayerCall::MoveFileExW, existingFileName)) return FALSE;
    return ::MoveFileExW(Wide(existingFileName), Wide(newFileName), flags);
}

BOOL DeleteFileW(const WCHAR* fileName) {
    if (CallFails(LayerCall::DeleteFileW, fileName)) return FALSE;
    return ::DeleteFileW(Wide(fileName));
}

BOOL RemoveDirectoryW(const WCHAR* pathName) {
    if (CallFails(LayerCall::RemoveDirectoryW, pathName)) return FALSE;
    return ::RemoveDirectoryW(Wide(pathName));
}

}  // namespace aclone
