// The error policy: a failed system call on a path becomes a RunStatus bit,
// a box or a batch decision, a line, and a verdict.
#include "errors/report.h"

#include <cstdio>

#include "output/output.h"
#include "state/counts.h"
#include "state/settings.h"

namespace aclone {

namespace {

enum ErrorClass {
    ClassNotFound,
    ClassAccessDenied,
    ClassNoRoomForAttributes,
    ClassNotEmpty,
    ClassNameTooLong,
    ClassResources,
    ClassBadPath,
    ClassOther
};

ErrorClass ClassOf(DWORD code) {
    if (IsNotFound(code)) return ClassNotFound;
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_OWNER:
        case ERROR_PRIVILEGE_NOT_HELD:
            return ClassAccessDenied;
        case ERROR_EAS_DIDNT_FIT:
            return ClassNoRoomForAttributes;
        case ERROR_DIR_NOT_EMPTY:
            return ClassNotEmpty;
        case ERROR_FILENAME_EXCED_RANGE:
            return ClassNameTooLong;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_BUFFER_OVERFLOW:
        case ERROR_NO_MORE_SEARCH_HANDLES:
        case ERROR_INSUFFICIENT_BUFFER:
            return ClassResources;
        case ERROR_INVALID_DRIVE:
        case ERROR_INVALID_NAME:
            return ClassBadPath;
        default:
            return ClassOther;
    }
}

const Text Aborted = {.english = " - operation aborted", .russian = " - операция прервана"};

}  // namespace

const Text AccessDeniedText = {.english = "Access denied", .russian = "Доступ запрещён"};
const Text BadPathText = {.english = "Invalid drive or another error in the path definition",
                          .russian = "Недоступное устройство или другая ошибка в задании пути"};

int IsNotFound(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NET_NAME;
}

namespace {

// Whether the error policy skips the item: Continue skips and Abort aborts
// without a box; Interactive asks in a warning box, where OK skips and any
// other answer aborts. GoOn: skip.
NextStep DecideSkip(const WCHAR* path, int prefixLength, Text text) {
    if (ContinuesOnError()) return GoOn;
    if (AbortsOnError()) return AbortRun;
    int answer = ShowPathMessage(path, prefixLength, text, NoText, MB_ICONWARNING | MB_OKCANCEL);
    return answer == IDOK ? GoOn : AbortRun;
}

// The line of a report: "text: ", the path (or its first prefixLength
// units) and the suffix, in each language in use.
void LogReportLine(const WCHAR* path, int prefixLength, Text text, Text suffix) {
    char english[160];
    char russian[224];
    std::snprintf(english, sizeof english, "%s: ", text.english);
    std::snprintf(russian, sizeof russian, "%s: ", text.russian);
    LogPathLine(path, prefixLength, {.english = english, .russian = russian}, suffix);
}

// A failure that the error policy may skip (an item not found, access
// denied, attributes that do not fit, a folder that is not empty): the
// decision and its line. GoOn: skip.
NextStep ReportSkippable(const WCHAR* path, int prefixLength, ItemKind kind, Text text) {
    NextStep verdict = DecideSkip(path, prefixLength, text);
    bool aborts = verdict == AbortRun;
    bool folder = kind == FolderItem;
    Text suffix = aborts   ? Aborted
                  : folder ? Text{.english = " - directory skipped", .russian = " - каталог пропущен"}
                           : Text{.english = " - file skipped", .russian = " - файл пропущен"};
    LogReportLine(path, prefixLength, text, suffix);
    ++RunCounts.failed;
    if (!aborts) ++RunCounts.skipped;
    return verdict;
}

// A failure that aborts the run: its error box, unless the run goes on
// without boxes, and its line.
void ReportAbort(const WCHAR* path, int prefixLength, Text text) {
    if (AsksOnError()) ShowPathMessage(path, prefixLength, text, NoText, MB_ICONERROR);
    LogReportLine(path, prefixLength, text, Aborted);
    ++RunCounts.failed;
}

}  // namespace

NextStep ReportError(DWORD code, const WCHAR* path, int prefixLength, ItemKind kind) {
    switch (ClassOf(code)) {
        case ClassNotFound:
            RunStatus |= NotFound;
            return ReportSkippable(
                path, prefixLength, kind,
                {.english = "File, directory or path not found", .russian = "Файл, каталог или путь не найден"});
        case ClassAccessDenied:
            RunStatus |= AccessDenied;
            return ReportSkippable(path, prefixLength, kind, AccessDeniedText);
        case ClassNoRoomForAttributes:
            // An extended attribute of the item that the destination's file
            // system cannot hold: what that volume lacks, as the volume
            // check reports a volume without access lists or compression.
            RunStatus |= NotNtfs;
            return ReportSkippable(path, prefixLength, kind,
                                   {.english = "Extended attributes do not fit on the destination volume",
                                    .russian = "Расширенные атрибуты не помещаются на томе назначения"});
        case ClassNotEmpty:
            // A folder to be removed that holds something the run did not
            // remove: it came while the run went, and the folder stays, as
            // if its removal were denied.
            RunStatus |= AccessDenied;
            return ReportSkippable(path, prefixLength, kind,
                                   {.english = "Directory is not empty", .russian = "Каталог не пуст"});
        case ClassNameTooLong:
            // An item whose path is longer than any the system takes (a
            // tree deeper than that, say): it stays out, with everything
            // below it, as an error in the path definition.
            RunStatus |= BadPath;
            return ReportSkippable(path, prefixLength, kind,
                                   {.english = "The file name is too long", .russian = "Слишком длинное имя файла"});
        case ClassResources:
            RunStatus |= NoMemory;
            if (kind == FolderItem)
                ReportAbort(path, prefixLength,
                            {.english = "Insufficient memory or system resources to process directory",
                             .russian = "Недостаточно памяти или системных ресурсов для обработки каталога"});
            else
                ReportAbort(path, prefixLength,
                            {.english = "Insufficient memory or system resources to process file",
                             .russian = "Недостаточно памяти или системных ресурсов для обработки файла"});
            return AbortRun;
        case ClassBadPath:
            RunStatus |= BadPath;
            if (AsksOnError())
                ShowPathMessage(path, prefixLength, BadPathText, NoText, MB_ICONWARNING);
            ++RunCounts.failed;
            return AbortRun;
        case ClassOther:
            break;
    }
    ReportSystemError(code, path, prefixLength, kind);
    return AbortRun;
}

void ReportSystemError(DWORD code, const WCHAR* path, int prefixLength, ItemKind kind) {
    // A run stopped by an error of no other class must not end as a success.
    RunStatus |= SystemError;
    // Room for the longest code (ten digits).
    char english[80];
    char russian[112];
    unsigned long number = code;
    bool folder = kind == FolderItem;
    std::snprintf(english, sizeof english, "System error %06lu while processing %s", number,
                  folder ? "directory" : "file");
    std::snprintf(russian, sizeof russian, "Системная ошибка %06lu при обработке %s", number,
                  folder ? "каталога" : "файла");
    ReportAbort(path, prefixLength, {.english = english, .russian = russian});
}

NextStep SettleConflict(DWORD bit, const WCHAR* path, Text text, Text prefix) {
    RunStatus |= bit;
    NextStep verdict = DecideSkip(path, -1, text);
    if (prefix.english != nullptr) LogPathLine(path, -1, prefix, ConflictOutcome(verdict));
    if (verdict == GoOn)
        ++RunCounts.skipped;
    else
        ++RunCounts.failed;
    return verdict;
}

Text ConflictOutcome(NextStep verdict) {
    if (verdict == GoOn) return {.english = " - skipped", .russian = " - пропущен"};
    return Aborted;
}

}  // namespace aclone
