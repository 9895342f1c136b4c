// Making ready the destination folder of one source folder: reused when it
// exists, created with the source folder as its template when it does not;
// a file in the way is a conflict. The folder then takes the source folder's
// compression state and attributes, and one line is written for it. Once
// its contents are complete it takes the source folder's times as well.
#include "copy/copy.h"
#include "copy/walk.h"
#include "destination/destination.h"
#include "errors/report.h"
#include "output/output.h"
#include "state/counts.h"
#include "state/dryrun.h"
#include "state/paths.h"

namespace aclone {

ItemOutcome MakeFolder(const WCHAR* source, const WCHAR* destination) {
    StatusItem(CopyPass, source);
    int parentLength = SplitPath(destination);
    bool created = false;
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
            if (MakeDestinationFolder(source, destination)) {
                created = true;
                break;
            }
            code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS) code = look == 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        }
        if (code != ERROR_SUCCESS) return SkippedOrAborted(ReportError(code, destination, parentLength, FolderItem));
    }

    // A folder reused takes the user attributes of its source, as a new one
    // has them from its creation.
    if (!created && !GiveUserAttributes(source, destination) &&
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
    // Only the folder itself takes them: a link in its place is not found.
    if (!SetFolderTimes(destination, &information.ftLastAccessTime, &information.ftLastWriteTime))
        return ReportError(GetLastError(), destination, -1, FolderItem);
    return GoOn;
}

}  // namespace aclone
