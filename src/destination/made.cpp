// The steps that make and remove the items of the destination: its
// folders, the copies of files, the second names of a copy, the removals of
// the mirror. Under -n each is a note of what the run would have made or
// removed, where a later look of the run needs to find it so.
#include "destination/destination.h"
#include "state/dryrun.h"
#include "state/settings.h"

namespace aclone {

BOOL MakeDestinationFolder(const WCHAR* source, const WCHAR* destination) {
    if (RunSettings.dryRun) return NoteMadeByDryRun(destination, true) ? TRUE : FALSE;
    return CreateDirectoryExW(source, destination, nullptr);
}

BOOL CopyOrExamineFile(const WCHAR* source, const WCHAR* destination, DWORD found,
                       bool (*isRunLog)(const WCHAR* path)) {
    if (!RunSettings.dryRun) return CopyFileW(source, destination, FALSE);
    if (!ExamineCopySource(source)) return FALSE;
    bool exists = found != INVALID_FILE_ATTRIBUTES;
    if (exists && isRunLog(destination)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    // A file that stands there stays one; a link that the copy replaces
    // becomes a file, as does a name that was free.
    if (exists && (found & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return TRUE;
    return NoteMadeByDryRun(destination, false) ? TRUE : FALSE;
}

BOOL MakeSecondName(const WCHAR* name, const WCHAR* existing) {
    if (RunSettings.dryRun) return NoteMadeByDryRun(name, false) ? TRUE : FALSE;
    return CreateHardLinkW(name, existing, nullptr);
}

BOOL PutInPlace(const WCHAR* from, const WCHAR* to) {
    if (RunSettings.dryRun) return TRUE;
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING);
}

BOOL RemoveDestinationItem(const WCHAR* path, bool folder, bool retyped) {
    if (RunSettings.dryRun) return !retyped || NoteRemovedByDryRun(path) ? TRUE : FALSE;
    return folder ? RemoveDirectoryW(path) : DeleteFileW(path);
}

bool CopiesAhead() {
    return RunSettings.workers != 1 && !RunSettings.dryRun;
}

}  // namespace aclone
