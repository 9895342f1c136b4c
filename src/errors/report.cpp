// The error policy: a failed system call on a path becomes a RunStatus bit,
// a box or a batch decision, a line, and a verdict.
#include "errors/report.h"

#include <cstdio>
#include <cstring>

#include "output/output.h"
#include "state/settings.h"

namespace aclone {

namespace {

enum ErrorClass { ClassNotFound, ClassAccessDenied, ClassResources, ClassBadPath, ClassOther };

ErrorClass ClassOf(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NET_NAME:
            return ClassNotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_OWNER:
        case ERROR_PRIVILEGE_NOT_HELD:
            return ClassAccessDenied;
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

const char* const AbortedEnglish = " - operation aborted";
const char* const AbortedRussian = " - операция прервана";

}  // namespace

int ReportError(DWORD code, const WCHAR* path, int prefixLength, int folder) {
    switch (ClassOf(code)) {
        case ClassNotFound:
        case ClassAccessDenied: {
            bool notFound = ClassOf(code) == ClassNotFound;
            RunStatus |= notFound ? NotFound : AccessDenied;
            int skip;
            if (RunSettings.errorAction == Continue) {
                skip = 1;
            } else if (RunSettings.errorAction > 0) {
                skip = 0;
            } else if (notFound) {
                skip = ShowPathMessage(path, prefixLength, "File, directory or path not found", "",
                                       "Файл, каталог или путь не найден", "", MB_ICONWARNING | MB_OKCANCEL) == IDOK;
            } else {
                skip = ShowPathMessage(path, prefixLength, "Access denied", "", "Доступ запрещён", "",
                                       MB_ICONWARNING | MB_OKCANCEL) == IDOK;
            }
            const char* englishSuffix = !skip ? AbortedEnglish : folder ? " - directory skipped" : " - file skipped";
            const char* russianSuffix = !skip ? AbortedRussian : folder ? " - каталог пропущен" : " - файл пропущен";
            if (notFound)
                LogPathLine(path, prefixLength, "File, directory or path not found: ", englishSuffix,
                            "Файл, каталог или путь не найден: ", russianSuffix);
            else
                LogPathLine(path, prefixLength, "Access denied: ", englishSuffix, "Доступ запрещён: ", russianSuffix);
            return skip;
        }
        case ClassResources:
            RunStatus |= NoMemory;
            if (folder) {
                if (RunSettings.errorAction < 0)
                    ShowPathMessage(path, prefixLength,
                                    "Insufficient memory or system resources to process directory", "",
                                    "Недостаточно памяти или системных ресурсов для обработки каталога", "",
                                    MB_ICONERROR);
                LogPathLine(path, prefixLength, "Insufficient memory or system resources to process directory: ",
                            AbortedEnglish, "Недостаточно памяти или системных ресурсов для обработки каталога: ",
                            AbortedRussian);
            } else {
                if (RunSettings.errorAction < 0)
                    ShowPathMessage(path, prefixLength, "Insufficient memory or system resources to process file", "",
                                    "Недостаточно памяти или системных ресурсов для обработки файла", "",
                                    MB_ICONERROR);
                LogPathLine(path, prefixLength, "Insufficient memory or system resources to process file: ",
                            AbortedEnglish, "Недостаточно памяти или системных ресурсов для обработки файла: ",
                            AbortedRussian);
            }
            return 0;
        case ClassBadPath:
            RunStatus |= BadPath;
            if (RunSettings.errorAction < 0)
                ShowPathMessage(path, prefixLength, "Invalid drive or another error in the path definition", "",
                                "Недоступное устройство или другая ошибка в задании пути", "", MB_ICONWARNING);
            return 0;
        case ClassOther:
            break;
    }
    ReportSystemError(code, path, prefixLength, folder);
    return 0;
}

void ReportSystemError(DWORD code, const WCHAR* path, int prefixLength, int folder) {
    // A run stopped by an error of no other class must not end as a success.
    RunStatus |= SystemError;
    // Room for the longest code (ten digits) and the ": " added below.
    char english[80];
    char russian[112];
    unsigned long number = code;
    std::snprintf(english, sizeof english, "System error %06lu while processing %s", number,
                  folder ? "directory" : "file");
    std::snprintf(russian, sizeof russian, "Системная ошибка %06lu при обработке %s", number,
                  folder ? "каталога" : "файла");
    if (RunSettings.errorAction < 0) ShowPathMessage(path, prefixLength, english, "", russian, "", MB_ICONERROR);
    std::strcat(english, ": ");
    std::strcat(russian, ": ");
    LogPathLine(path, prefixLength, english, AbortedEnglish, russian, AbortedRussian);
}

int DecideConflict(const WCHAR* path, const char* englishText, const char* russianText) {
    if (RunSettings.errorAction == Continue) return 1;
    if (RunSettings.errorAction > 0) return 0;
    return ShowPathMessage(path, -1, englishText, "", russianText, "", MB_OKCANCEL | MB_ICONWARNING) == IDOK ? 1 : 0;
}

}  // namespace aclone
