// Making ready the destination folder of one source folder: reused when it
// exists, created with the source folder as its template when it does not;
// a file in the way is a conflict. The folder then takes the source folder's
// compression state and attributes, and one line is written for it. Once
// its contents are complete it takes the source folder's times as well.
#include "copy/copy.h"
#include "copy/walk.h"
#include "errors/report.h"
#include "output/output.h"
#include "state/counts.h"
#include "state/dryrun.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

ItemOutcome MakeFolder(const WCHAR* source, const WCHAR* destination) {
    StatusItem(CopyPass, source);
    int parentLength = SplitPath(destination);
    int created = 0;
    // A name that appears between the probe and the creation is what the
    // probe would have found: a folder is reused, anything else is the type
    // conflict. One look again is enough: a name that is gone again by then
    // is an item that changed under the run, an error on that item.
    for (int look = 0;; ++look) {
        DWORD found = DestinationAttributes(destination);
        // A link at the name (a folder swapped for one, say) is never
        // followed: the folder is not found there.
        if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_REPARSE_POINT))
            return SkippedOrAborted(ReportError(ERROR_PATH_NOT_FOUND, destination, -1, FolderItem));
        if (found != INVALID_FILE_ATTRIBUTES && !(found & FILE_ATTRIBUTE_DIRECTORY)) {
            NextStep verdict = SettleConflict(TypeConflict, destination,
                                              {.english = "File already exists, directory cannot be created",
                                               .russian = "Уже существует файл, невозможно создать каталог"},
                                              {.english = "File already exists, directory cannot be created: ",
                                               .russian = "Уже существует файл, невозможно создать каталог: "});
            return SkippedOrAborted(verdict);
        }
        if (found != INVALID_FILE_ATTRIBUTES) break;
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            // Under -n a folder made is a note of it.
            if (RunSettings.dryRun ? NoteMadeByDryRun(destination, true)
                                   : CreateDirectoryExW(source, destination, nullptr) != FALSE) {
                created = 1;
                break;
            }
            code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS) code = look == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        }
        if (code != ERROR_SUCCESS) return SkippedOrAborted(ReportError(code, destination, parentLength, FolderItem));
    }

    // A folder reused takes the user attributes of its source, as a new one
    // has them from its creation.
    if (!created && !RunSettings.dryRun && !CopyUserAttributes(source, destination) &&
        ReportError(GetLastError(), destination, -1, FolderItem) == AbortRun)
        return ItemAborts;
    if (CopyCompressionAndAttributes(source, destination, FolderItem) == AbortRun) return ItemAborts;

    WritePath(source, MidLine);
    WriteText(created ? "\\ => " : "\\ == ", MidLine);
    WritePath(destination, MidLine);
    WriteText("\\", EndOfLine);
    if (created)
        ++RunCounts.copied;
    else
        ++RunCounts.left;
    return ItemDone;
}

NextStep CopyFolderTimes(const WCHAR* source, const WCHAR* destination) {
    // The source folder itself, a link not followed, for its information.
    BY_HANDLE_FILE_INFORMATION information;
    if (!ItemIdentity(source, &information)) return ReportError(GetLastError(), source, -1, FolderItem);
    if (RunSettings.dryRun) {
        // What the run's open below finds there.
        DWORD found = DestinationAttributes(destination);
        bool link = found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) == 0;
        return link ? ReportError(ERROR_PATH_NOT_FOUND, destination, -1, FolderItem) : GoOn;
    }

    HANDLE item = CreateFileW(destination, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item == INVALID_HANDLE_VALUE) return ReportError(GetLastError(), destination, -1, FolderItem);
    // Only the folder itself takes the times: a link in its place (swapped
    // for it since) is not the folder, which is not found there.
    BY_HANDLE_FILE_INFORMATION own;
    if (GetFileInformationByHandle(item, &own) && (own.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(item);
        return ReportError(ERROR_PATH_NOT_FOUND, destination, -1, FolderItem);
    }
    BOOL done = SetFileTime(item, nullptr, &information.ftLastAccessTime, &information.ftLastWriteTime);
    DWORD code = GetLastError();
    CloseHandle(item);
    if (!done) return ReportError(code, destination, -1, FolderItem);
    return GoOn;
}

}  // namespace aclone
