// Run control: the fixed order of one run, the path arguments, the usage text.
#include "main/run.h"

#include <cstring>

#include "copy/copy.h"
#include "copy/walk.h"
#include "destination/destination.h"
#include "errors/report.h"
#include "main/switches.h"
#include "output/output.h"
#include "security/security.h"
#include "state/buffers.h"
#include "state/counts.h"
#include "state/dryrun.h"
#include "state/memory.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

// Units of a work buffer that a path may fill, its terminator included.
constexpr DWORD PathUnits = static_cast<DWORD>(WorkBufferUnits - 1);

// "convertion" is the word the program has always shown: kept as it is, so
// that what a user or a script looks for stays the same.
const Text ConversionFailed = {
    .english = "Unicode path convertion failed\nProbably a syntax error in command line",
    .russian = "Невозможно преобразовать путь в Unicode\nВозможно, это синтаксическая ошибка в командной строке"};

WCHAR* ConversionFailure() {
    ShowMessage(ConversionFailed, MB_ICONERROR);
    RunStatus |= BadPath;
    return nullptr;
}

// Whether `above` is one of the folders over the folder open in `handle`
// (named `name`): up from its real place ("\\?\D:\copy" or
// "\\?\UNC\server\share\copy"), or from its name where the system cannot
// name that place, each folder compared with `above`. WorkBufferA holds the
// path on the way.
bool LiesBelow(HANDLE handle, const WCHAR* name, const BY_HANDLE_FILE_INFORMATION& above) {
    WCHAR* path = static_cast<WCHAR*>(WorkBufferA);
    DWORD length = GetFinalPathNameByHandleW(handle, path, PathUnits, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    std::size_t n;
    if (length == 0 || length >= PathUnits) {
        n = UnitCount(name);
        if (n > PathUnits - 1) return false;
        std::memcpy(path, name, (n + 1) * sizeof(WCHAR));
    } else {
        n = length;
        path = WithoutLongPrefix(path, &n);
    }
    std::size_t root = RootUnits(path);
    std::size_t end = n;
    if (end > root && path[end - 1] == u'\\') --end;
    while (end > root) {
        std::size_t cut = end;
        while (cut > root && path[cut - 1] != u'\\') --cut;
        end = cut > root ? cut - 1 : root;
        path[end] = 0;
        BY_HANDLE_FILE_INFORMATION seen;
        if (ItemIdentity(path, &seen, LinkFollowed) && SameItem(above, seen)) return true;
    }
    return false;
}

// Whether the item reached from the folder `outerFolder` (ending with "\")
// by the path `rest` below it, one name at a time, is the folder `inner`.
bool ReachedBelow(const WCHAR* outerFolder, const WCHAR* rest, const BY_HANDLE_FILE_INFORMATION& inner) {
    WCHAR* path = JoinPath(outerFolder, -1, rest, -1, nullptr, 0);
    BY_HANDLE_FILE_INFORMATION seen;
    bool same = path != nullptr && ItemIdentity(path, &seen) && SameItem(seen, inner);
    if (path != nullptr) FreeMemory(path);
    return same;
}

// Whether the folder open in `inner` (its identity `innerIdentity`) lies
// below the folder `outerFolder` (ending with "\", open in `outer`) on the
// same volume in a way that no path above it shows: by their places within
// the volume (`inner` a bind mount of one of its folders), or through a
// mount inside `outer` of `inner` or of a folder above it. Each found place
// is then reached from `outerFolder`, and must be the very folder.
bool MountedBelow(HANDLE inner, const BY_HANDLE_FILE_INFORMATION& innerIdentity, HANDLE outer,
                  const BY_HANDLE_FILE_INFORMATION& outerIdentity, const WCHAR* outerFolder) {
    if (innerIdentity.dwVolumeSerialNumber != outerIdentity.dwVolumeSerialNumber) return false;
    WCHAR* innerPlace = static_cast<WCHAR*>(AllocateMemory(WorkBufferBytes));
    WCHAR* outerPlace = static_cast<WCHAR*>(AllocateMemory(WorkBufferBytes));
    bool below = false;
    DWORD a = innerPlace == nullptr ? 0 : GetFinalPathNameByHandleW(inner, innerPlace, PathUnits, VOLUME_NAME_NONE);
    DWORD b = outerPlace == nullptr ? 0 : GetFinalPathNameByHandleW(outer, outerPlace, PathUnits, VOLUME_NAME_NONE);
    if (a > 0 && a < PathUnits && b > 0 && b < PathUnits) {
        // The whole volume ("\") holds every place.
        std::size_t n = b == 1 ? 0 : b;
        bool holds = a > n + 1 && innerPlace[n] == u'\\';
        for (std::size_t i = 0; holds && i < n; ++i) holds = innerPlace[i] == outerPlace[i];
        below = holds && ReachedBelow(outerFolder, innerPlace + n + 1, innerIdentity);
    }
    if (!below && innerPlace != nullptr) {
        DWORD shown = GetFolderShownBelow(inner, outer, innerPlace, PathUnits);
        below = shown > 0 && shown < PathUnits && ReachedBelow(outerFolder, innerPlace, innerIdentity);
    }
    if (innerPlace != nullptr) FreeMemory(innerPlace);
    if (outerPlace != nullptr) FreeMemory(outerPlace);
    return below;
}

// Names the two root folders themselves and carries the source's rights over:
// "C:\data\*.*" becomes "C:\data", "C:\*.*" stays "C:\"; "D:\copy\" becomes
// "D:\copy", "D:\" stays "D:\".
void CopyRootRights() {
    std::size_t last = 0;
    for (std::size_t i = 0; SourcePattern[i] != 0; ++i)
        if (SourcePattern[i] == u'\\') last = i;
    SourcePattern[last + 1] = 0;
    if (last + 1 > 3) SourcePattern[last] = 0;
    std::size_t length = UnitCount(DestinationFolder);
    if (length > 3) DestinationFolder[length - 1] = 0;
    CopySecurity(SourcePattern, DestinationFolder, FolderItem);
}

// Writes the copies to the destination's disk once they are all made: a
// write-back error that the file system met on the way is reported on the
// destination folder, rather than the run ending as if all were there.
// A destination folder that is not there was never the run's: nothing was
// written to it, every item was reported where the walk met it, and there
// is nothing to flush, and neither is there under -n. GoOn, or AbortRun:
// stop.
NextStep FlushDestination() {
    bool opened = false;
    if (FlushDestinationFolder(DestinationFolder, &opened)) return GoOn;
    DWORD code = GetLastError();
    if (!opened && IsNotFound(code)) return GoOn;
    return ReportError(code, DestinationFolder, -1, FolderItem);
}

// Runs the steps after the buffers exist; every way out returns to RunMain,
// which releases what the run holds.
void RunSteps(int argc, char** argv) {
    // A switch beside -m that could not be read may have been meant to hold
    // the removals back (a dry run typed as another program has it, say):
    // the run changes nothing rather than remove on a guess.
    if (RunSettings.mirror && (RunStatus & BadSwitch) != 0) {
        ShowMessage({.english = "An invalid switch was given with -m: the run is stopped, nothing is changed",
                     .russian = "Вместе с -m задан недопустимый ключ: запуск остановлен, ничего не изменено"},
                    MB_ICONERROR);
        return;
    }
    if (!CheckSystemVersion()) return;
    if (!ParsePathArguments(argc, argv) || SourcePattern == nullptr || DestinationFolder == nullptr) {
        if (OpenOutput()) WriteUsage();
        return;
    }
    if (!CheckVolume(SourcePattern) || !CheckVolume(DestinationFolder)) return;
    if (!EnablePrivileges()) {
        ShowMessage({.english = "Unable to obtain necessary privilege",
                     .russian = "Невозможно получить необходимые для работы привилегии"},
                    MB_ICONERROR);
        RunStatus |= BadPath | NoMemory;
        return;
    }
    OpenRunFolders(SourcePattern, DestinationFolder);
    if (!CheckCopyTarget()) return;
    if (!OpenOutput()) return;
    // The walk never enters the destination folder as a source folder.
    BY_HANDLE_FILE_INFORMATION destination;
    if (ItemIdentity(DestinationFolder, &destination) && !NoteDestinationFolder(destination)) {
        ShowNoMemory();
        return;
    }
    RunCounts.due = true;
    if (!RunSettings.rightsOnly) {
        WriteHeading({.english = "Copying files and folders:", .russian = "Копирование файлов и каталогов:"});
        if (WalkTreeTwice(SourcePattern, DestinationFolder, CopyFiles) == AbortRun) return;
        if (FlushDestination() == AbortRun) return;
    }
    WriteHeading(
        {.english = "Copying user access rights:", .russian = "Копирование прав доступа пользователей:"});
    if (WalkTreeTwice(SourcePattern, DestinationFolder, FileRights) == AbortRun) return;
    if (RunSettings.rootRights) CopyRootRights();
}

void Release(void*& block) {
    if (block != nullptr) FreeMemory(block);
    block = nullptr;
}

void Release(WCHAR*& path) {
    if (path != nullptr) FreeMemory(path);
    path = nullptr;
}

}  // namespace

DWORD RunMain(int argc, char** argv) {
    RunCounts.startMs = GetTickCount64();
    // A dry run asks nothing, not even about a bad switch before its own.
    SetDryRun(AsksForDryRun(argc, argv) ? TRUE : FALSE);
    ParseSwitches(argc, argv);
    SetBoxLanguage(RunSettings.language);
    WorkBufferA = AllocateMemory(WorkBufferBytes);
    WorkBufferB = AllocateMemory(WorkBufferBytes);
    if (WorkBufferA == nullptr || WorkBufferB == nullptr) {
        ShowNoMemory();
    } else {
        RunSteps(argc, argv);
    }
    if (OutputChannel.logHandle != INVALID_HANDLE_VALUE) CloseHandle(OutputChannel.logHandle);
    OutputChannel.logHandle = INVALID_HANDLE_VALUE;
    // After the last line of the log is out, wherever the log goes.
    WriteSummary();
    CloseRunFolders();
    ForgetCopies();
    ForgetDestinationFolders();
    ForgetDryRun();
    Release(SourcePattern);
    Release(DestinationFolder);
    Release(LogPath);
    ForgetExcludedPatterns();
    if (OutputChannel.oemBuffer != nullptr) FreeMemory(OutputChannel.oemBuffer);
    OutputChannel.oemBuffer = nullptr;
    Release(WorkBufferA);
    Release(WorkBufferB);
    return RunStatus;
}

int CheckSystemVersion() {
    OSVERSIONINFOA info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = 148;
    if (!GetVersionExA(&info)) {
        // "Can'n" is the word the program has always shown: kept as it is.
        ShowMessage({.english = "Can'n get operating system version",
                     .russian = "Невозможно определить версию операционной системы"},
                    MB_ICONERROR);
        RunStatus |= WrongSystem;
        return 0;
    }
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        ShowMessage({.english = "This utility can work only under Windows NT",
                     .russian = "Эта программа работает только под управлением Windows NT"},
                    MB_ICONERROR);
        RunStatus |= WrongSystem;
        return 0;
    }
    return 1;
}

int CheckCopyTarget() {
    if (RunSettings.rightsOnly) return 1;
    // The source folder: the pattern without its "*.*".
    WCHAR* folder = static_cast<WCHAR*>(WorkBufferB);
    std::size_t n = UnitCount(SourcePattern);
    if (n > PathUnits - 1) return 1;
    std::memcpy(folder, SourcePattern, (n + 1) * sizeof(WCHAR));
    while (n > 0 && folder[n - 1] != u'\\') --n;
    folder[n] = 0;
    // A folder that cannot be examined is left to the walk, which reports it.
    BY_HANDLE_FILE_INFORMATION source;
    BY_HANDLE_FILE_INFORMATION destination;
    // The folders their paths name, links included.
    HANDLE from = OpenForIdentity(folder, LinkFollowed);
    HANDLE to = from != INVALID_HANDLE_VALUE ? OpenForIdentity(DestinationFolder, LinkFollowed) : INVALID_HANDLE_VALUE;
    bool known = to != INVALID_HANDLE_VALUE && GetFileInformationByHandle(from, &source) &&
                 GetFileInformationByHandle(to, &destination);
    Text refusal = {.english = nullptr, .russian = nullptr};
    if (!known) {
        // left to the walk
    } else if (SameItem(source, destination)) {
        refusal = {.english = "Source and destination are the same folder",
                   .russian = "Исходный и целевой каталоги совпадают"};
    } else if (LiesBelow(to, DestinationFolder, source) || MountedBelow(to, destination, from, source, folder)) {
        refusal = {.english = "Destination folder is inside the source folder",
                   .russian = "Каталог назначения находится внутри исходного каталога"};
    } else if (RunSettings.mirror &&
               (LiesBelow(from, folder, destination) || MountedBelow(from, source, to, destination, DestinationFolder))) {
        // The mirror would remove the source from the destination.
        refusal = {.english = "Source folder is inside the destination folder",
                   .russian = "Исходный каталог находится внутри каталога назначения"};
    }
    if (from != INVALID_HANDLE_VALUE) CloseHandle(from);
    if (to != INVALID_HANDLE_VALUE) CloseHandle(to);
    if (refusal.english == nullptr) return 1;
    ShowMessage(refusal, MB_ICONERROR);
    RunStatus |= BadPath;
    return 0;
}

int ParsePathArguments(int argc, char** argv) {
    int taken = 0;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] == '>') {
            bool append = argument[1] == '>';
            if (LogPath != nullptr) {
                ShowMessage({.english = "Multiple logging file definition - ignored",
                             .russian = "Многократно задан файл протокола - пропущен"},
                            MB_ICONWARNING);
                continue;
            }
            WCHAR* path = MakeFullPath(argument + (append ? 2 : 1), LogFileRole);
            if (path == nullptr) return 0;
            LogPath = path;
            OutputChannel.appendLog = append;
            continue;
        }
        if (IsSwitchPrefix(argument[0]) || argument[0] == '<') continue;
        if (taken == 2) {
            ShowMessage({.english = "Too many path arguments or syntax error in command line",
                         .russian = "Указано слишком много путей или синтаксическая ошибка в командной строке"},
                        MB_ICONERROR);
            RunStatus |= BadPath;
            return 0;
        }
        WCHAR* path = MakeFullPath(argument, taken == 0 ? SourceRole : DestinationRole);
        if (path == nullptr) return 0;
        if (taken == 0)
            SourcePattern = path;
        else
            DestinationFolder = path;
        ++taken;
    }
    return 1;
}

WCHAR* MakeFullPath(const char* argument, PathRole role) {
    WCHAR* wide = static_cast<WCHAR*>(WorkBufferB);
    WCHAR* full = static_cast<WCHAR*>(WorkBufferA);
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, argument, -1, wide, static_cast<int>(PathUnits)) == 0)
        return ConversionFailure();
    WCHAR* filePart = nullptr;
    DWORD length = GetFullPathNameW(wide, PathUnits, full, &filePart);
    // A result as large as the buffer is the size it would need: the path
    // did not fit, and nothing was written.
    if (length == 0 || length >= PathUnits) return ConversionFailure();
    std::size_t n = length;
    bool addBackslash = role != LogFileRole && full[n - 1] != u'\\';
    std::size_t added = (addBackslash ? 1 : 0) + (role == SourceRole ? 3 : 0);
    if (n + added + 1 > WorkBufferUnits) return ConversionFailure();
    if (addBackslash) full[n++] = u'\\';
    if (role == SourceRole) {
        full[n++] = u'*';
        full[n++] = u'.';
        full[n++] = u'*';
    }
    full[n] = 0;
    WCHAR* copy = static_cast<WCHAR*>(AllocateMemory((n + 1) * sizeof(WCHAR)));
    if (copy == nullptr) {
        ShowNoMemory();
        return nullptr;
    }
    std::memcpy(copy, full, (n + 1) * sizeof(WCHAR));
    return copy;
}

void WriteUsage() {
    // The lines of the usage text: all the English ones, then all the
    // Russian ones.
    static const Text usage[] = {
        {.english = "\nAclone 1.1 - Copying files with user access rights\n",
         .russian = "\nAclone 1.1 - Копирование файлов с правами доступа пользователей\n"},
        {.english = "Usage:\n\tAclone [-switch] SourcePath [-switch] DestinationPath [-switch]",
         .russian = "Вызов:\n\tAclone [-ключ] ПутьОткуда [-ключ] ПутьКуда [-ключ]"},
        {.english = "\nBoth SourcePath and DestinationPath are paths to the folders (may be relative)\nand can't contain wildcards",
         .russian = "\nПутьОткуда и ПутьКуда - это пути к каталогам (возможно, относительные);\nв них нельзя использовать символы "
                    "групповых операций"},
        {.english = "\nAvailable switches:",
         .russian = "\nДопустимые ключи:"},
        {.english = "\t-l:e|r\tswitches to English or Russian language; uses both as default",
         .russian = "\t-l:e|r\tпереключает программу на английский (e) или русский (r) язык;\n\t\tпо умолчанию используются оба "
                    "языка совместно"},
        {.english = "\t-o:y|n\tenables (y) or disables (n) an overwriting of existing files;\n\t\tprompts to the user as default",
         .russian = "\t-o:y|n\tразрешает (y) или запрещает (n) перезапись существующих файлов;\n\t\tпо умолчанию пользователю "
                    "задаётся вопрос"},
        {.english = "\t-o:u\toverwrites an existing file only when its size or time differs",
         .russian = "\t-o:u\tпереписывает существующий файл, только если его размер или время\n\t\tизменились"},
        {.english = "\t-c\twith -o:u, also compares the data of a file left as current\n\t\tand overwrites it when they differ",
         .russian = "\t-c\tс -o:u также сравнивает данные файла, оставляемого как есть,\n\t\tи переписывает его, если они различаются"},
        {.english = "\t-b:a|c\tforces batch mode and sets an action on error:",
         .russian = "\t-b:a|c\tустанавливает пакетный режим и задаёт действие при\n\t\tвозникновении ошибки:"},
        {.english = "\t\tabort (a) or continue (c) operation",
         .russian = "\t\tпрерывает (a) или продолжает (c) операцию"},
        {.english = "\t-s\tskips file copying and sets user access rights for existing\n\t\tfiles",
         .russian = "\t-s\tпропускает копирование файлов и устанавливает права доступа\n\t\tдля существующих файлов"},
        {.english = "\t-r\tcopies user access rights for root directory",
         .russian = "\t-r\tкопирует права доступа для корневого каталога"},
        {.english = "\t-t:N\tcopies up to N files at once (1: one after another);\n\t\tas many as suit the computer as default",
         .russian = "\t-t:N\tкопирует до N файлов одновременно (1: по одному);\n\t\tпо умолчанию столько, сколько подходит компьютеру"},
        {.english = "\t-m\tremoves from the destination what the source no longer has",
         .russian = "\t-m\tудаляет в каталоге назначения то, чего больше нет\n\t\tв исходном каталоге"},
        {.english = "\t-n\tshows what the run would do and changes nothing",
         .russian = "\t-n\tпоказывает, что сделал бы запуск, ничего не изменяя"},
        {.english = "\t-x:PAT\tleaves out of the run, and of what -m removes, each item whose\n\t\tname matches PAT (* ? [...]), or its path below the folder where\n\t\tPAT holds a \\; may be repeated",
         .russian = "\t-x:PAT\tисключает из запуска и из удаления по -m каждый объект, имя\n\t\tкоторого совпадает с PAT (* ? [...]), или путь от каталога, если\n\t\tв PAT есть \\; можно задавать несколько раз"},
        {.english = "\nYou can use both uppercase and lowercase characters to set switches",
         .russian = "\nДля указания ключей вы можете использовать символы верхнего и нижнего регистра"},
    };
    if (ShowsEnglish())
        for (const Text& line : usage) WriteText(line.english, EndOfLine);
    if (ShowsRussian())
        for (const Text& line : usage) WriteText(line.russian, EndOfLine);
}

}  // namespace aclone
