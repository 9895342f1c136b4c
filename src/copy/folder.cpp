// Making ready the destination folder of one source folder: reused when it
// exists, created with the source folder as its template when it does not;
// a file in the way is a conflict. The folder then takes the source folder's
// compression state and attributes, and one line is written for it.
#include "copy/copy.h"
#include "copy/walk.h"
#include "errors/report.h"
#include "main/state.h"
#include "output/output.h"

namespace aclone {

int MakeFolder(const WCHAR* source, const WCHAR* destination) {
    int parentLength = SplitPath(destination);
    int created = 0;
    DWORD found = GetFileAttributesW(destination);
    if (found != INVALID_FILE_ATTRIBUTES && !(found & FILE_ATTRIBUTE_DIRECTORY)) {
        RunStatus |= TypeConflict;
        int skip = DecideConflict(destination, "File already exists, directory cannot be created",
                                  "Уже существует файл, невозможно создать каталог");
        if (skip) {
            LogPathLine(destination, -1, "File already exists, directory cannot be created: ", " - skipped",
                        "Уже существует файл, невозможно создать каталог: ", " - пропущен");
            return 0;
        }
        LogPathLine(destination, -1, "File already exists, directory cannot be created: ", " - operation aborted",
                    "Уже существует файл, невозможно создать каталог: ", " - операция прервана");
        return -1;
    }

    if (found == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) {
            code = ERROR_SUCCESS;
            if (CreateDirectoryExW(source, destination, nullptr)) {
                created = 1;
            } else {
                code = GetLastError();
            }
        }
        if (code != ERROR_SUCCESS) return ReportError(code, destination, parentLength, 1) ? 0 : -1;
    }

    if (CopyCompressionAndAttributes(source, destination, 1) == 0) return -1;

    char* buffer = static_cast<char*>(WorkBufferA);
    WritePath(source, buffer, 0);
    WriteText(created ? "\\ => " : "\\ == ", 0);
    WritePath(destination, buffer, 0);
    WriteText("\\", 1);
    return 1;
}

}  // namespace aclone
