// Run control: the fixed order of one run, the path arguments, the usage text.
#include "main/run.h"

#include <cstring>

#include "copy/walk.h"
#include "main/state.h"
#include "main/switches.h"
#include "output/output.h"
#include "security/security.h"

namespace aclone {

namespace {

// Units of a work buffer that a path may fill, its terminator included.
constexpr DWORD PathUnits = static_cast<DWORD>(WorkBufferUnits - 1);

const char* const InsufficientMemory = "Insufficient memory\0\0Недостаточно памяти для запуска программы";
const char* const ConversionFailed =
    "Unicode path convertion failed\nProbably a syntax error in command line\0\0"
    "Невозможно преобразовать путь в Unicode\nВозможно, это синтаксическая ошибка в командной строке";

std::size_t UnitCount(const WCHAR* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

WCHAR* ConversionFailure() {
    ShowMessage(ConversionFailed, MB_ICONERROR);
    RunStatus |= BadPath;
    return nullptr;
}

bool IsSwitchPrefix(char c) {
    return c == '-' || (c == '/' && SlashSwitches);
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
    CopySecurity(SourcePattern, DestinationFolder, 1);
}

// Runs the steps after the buffers exist; every way out returns to RunMain,
// which releases what the run holds.
void RunSteps(int argc, char** argv) {
    if (!CheckSystemVersion()) return;
    if (!ParsePathArguments(argc, argv) || SourcePattern == nullptr || DestinationFolder == nullptr) {
        if (OpenOutput()) WriteUsage();
        return;
    }
    if (!CheckVolume(SourcePattern) || !CheckVolume(DestinationFolder)) return;
    if (!EnablePrivileges()) {
        ShowMessage("Unable to obtain necessary privilege\0\0Невозможно получить необходимые для работы привилегии",
                    MB_ICONERROR);
        RunStatus |= BadPath | NoMemory;
        return;
    }
    if (!OpenOutput()) return;
    if (!RunSettings.rightsOnly) {
        WriteHeading("Copying files and folders:", "Копирование файлов и каталогов:");
        if (!WalkTree(SourcePattern, DestinationFolder, CopyFiles)) return;
        if (!WalkTree(SourcePattern, DestinationFolder, CopyFolders)) return;
    }
    WriteHeading("Copying user access rights:", "Копирование прав доступа пользователей:");
    if (!WalkTree(SourcePattern, DestinationFolder, FileRights)) return;
    if (!WalkTree(SourcePattern, DestinationFolder, FolderRights)) return;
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
    ParseSwitches(argc, argv);
    WorkBufferA = AllocateMemory(WorkBufferBytes);
    WorkBufferB = AllocateMemory(WorkBufferBytes);
    if (WorkBufferA == nullptr || WorkBufferB == nullptr) {
        ShowMessage(InsufficientMemory, MB_ICONERROR);
        RunStatus |= NoMemory;
    } else {
        RunSteps(argc, argv);
    }
    if (OutputChannel.logHandle != INVALID_HANDLE_VALUE) CloseHandle(OutputChannel.logHandle);
    OutputChannel.logHandle = INVALID_HANDLE_VALUE;
    Release(SourcePattern);
    Release(DestinationFolder);
    Release(LogPath);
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
        ShowMessage("Can'n get operating system version\0\0Невозможно определить версию операционной системы",
                    MB_ICONERROR);
        RunStatus |= WrongSystem;
        return 0;
    }
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        ShowMessage("This utility can work only under Windows NT\0\0"
                    "Эта программа работает только под управлением Windows NT",
                    MB_ICONERROR);
        RunStatus |= WrongSystem;
        return 0;
    }
    return 1;
}

int ParsePathArguments(int argc, char** argv) {
    int taken = 0;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] == '>') {
            bool append = argument[1] == '>';
            if (LogPath != nullptr) {
                ShowMessage("Multiple logging file definition - ignored\0\0Многократно задан файл протокола - пропущен",
                            MB_ICONWARNING);
                continue;
            }
            WCHAR* path = MakeFullPath(argument + (append ? 2 : 1), -1);
            if (path == nullptr) return 0;
            LogPath = path;
            OutputChannel.appendLog = append;
            continue;
        }
        if (IsSwitchPrefix(argument[0]) || argument[0] == '<') continue;
        if (taken == 2) {
            ShowMessage("Too many path arguments or syntax error in command line\0\0"
                        "Указано слишком много путей или синтаксическая ошибка в командной строке",
                        MB_ICONERROR);
            RunStatus |= BadPath;
            return 0;
        }
        WCHAR* path = MakeFullPath(argument, taken);
        if (path == nullptr) return 0;
        if (taken == 0)
            SourcePattern = path;
        else
            DestinationFolder = path;
        ++taken;
    }
    return 1;
}

WCHAR* MakeFullPath(const char* argument, int role) {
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
    bool addBackslash = role >= 0 && full[n - 1] != u'\\';
    std::size_t added = (addBackslash ? 1 : 0) + (role == 0 ? 3 : 0);
    if (n + added + 1 > WorkBufferUnits) return ConversionFailure();
    if (addBackslash) full[n++] = u'\\';
    if (role == 0) {
        full[n++] = u'*';
        full[n++] = u'.';
        full[n++] = u'*';
    }
    full[n] = 0;
    WCHAR* copy = static_cast<WCHAR*>(AllocateMemory((n + 1) * sizeof(WCHAR)));
    if (copy == nullptr) {
        ShowMessage(InsufficientMemory, MB_ICONERROR);
        RunStatus |= NoMemory;
        return nullptr;
    }
    std::memcpy(copy, full, (n + 1) * sizeof(WCHAR));
    return copy;
}

void WriteUsage() {
    static const char* const english[] = {
        "\nAclone 1.1 - Copying files with user access rights\n",
        "Usage:\n\tAclone [-switch] SourcePath [-switch] DestinationPath [-switch]",
        "\nBoth SourcePath and DestinationPath are paths to the folders (may be relative)\nand can't contain wildcards",
        "\nAvailable switches:",
        "\t-l:e|r\tswitches to English or Russian language; uses both as default",
        "\t-o:y|n\tenables (y) or disables (n) an overwriting of existing files;\n\t\tprompts to the user as default",
        "\t-b:a|c\tforces batch mode and sets an action on error:",
        "\t\tabort (a) or continue (c) operation",
        "\t-s\tskips file copying and sets user access rights for existing\n\t\tfiles",
        "\t-r\tcopies user access rights for root directory",
        "\nYou can use both uppercase and lowercase characters to set switches",
    };
    static const char* const russian[] = {
        "\nAclone 1.1 - Копирование файлов с правами доступа пользователей\n",
        "Вызов:\n\tAclone [-ключ] ПутьОткуда [-ключ] ПутьКуда [-ключ]",
        "\nПутьОткуда и ПутьКуда - это пути к каталогам (возможно, относительные);\nв них нельзя использовать символы "
        "групповых операций",
        "\nДопустимые ключи:",
        "\t-l:e|r\tпереключает программу на английский (e) или русский (r) язык;\n\t\tпо умолчанию используются оба "
        "языка совместно",
        "\t-o:y|n\tразрешает (y) или запрещает (n) перезапись существующих файлов;\n\t\tпо умолчанию пользователю "
        "задаётся вопрос",
        "\t-b:a|c\tустанавливает пакетный режим и задаёт действие при\n\t\tвозникновении ошибки:",
        "\t\tпрерывает (a) или продолжает (c) операцию",
        "\t-s\tпропускает копирование файлов и устанавливает права доступа\n\t\tдля существующих файлов",
        "\t-r\tкопирует права доступа для корневого каталога",
        "\nДля указания ключей вы можете использовать символы верхнего и нижнего регистра",
    };
    if (RunSettings.language <= 0)
        for (const char* line : english) WriteText(line, 1);
    if (RunSettings.language != 0)
        for (const char* line : russian) WriteText(line, 1);
}

}  // namespace aclone
