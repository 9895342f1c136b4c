// The check that a volume keeps access lists and per-file compression.
#include "errors/report.h"
#include "output/output.h"
#include "security/security.h"
#include "state/buffers.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

// Copies the root of `path` (RootUnits) into the second work buffer; a
// root without its closing backslash gets one.
WCHAR* TextualRoot(const WCHAR* path) {
    WCHAR* root = static_cast<WCHAR*>(WorkBufferB);
    std::size_t end = RootUnits(path);
    if (end > WorkBufferUnits - 2) end = WorkBufferUnits - 2;
    for (std::size_t i = 0; i < end; ++i) root[i] = path[i];
    if (end == 0 || root[end - 1] != u'\\') root[end++] = u'\\';
    root[end] = 0;
    return root;
}

// The root of the volume that holds the folder of `path` (a source pattern
// without its "*.*") in the second work buffer: its mount point as the
// system names it, or, when the system cannot say, the root by the text.
WCHAR* VolumeRoot(const WCHAR* path) {
    WCHAR* folder = static_cast<WCHAR*>(WorkBufferA);
    int n = 0;
    int cut = -1;
    while (path[n] != 0 && n < static_cast<int>(WorkBufferUnits) - 1) {
        folder[n] = path[n];
        if (path[n] == u'\\') cut = n + 1;
        ++n;
    }
    folder[cut > 0 ? cut : n] = 0;
    WCHAR* root = static_cast<WCHAR*>(WorkBufferB);
    if (GetVolumePathNameW(folder, root, static_cast<DWORD>(WorkBufferUnits))) return root;
    return TextualRoot(path);
}

}  // namespace

int CheckVolume(const WCHAR* path) {
    WCHAR* root = VolumeRoot(path);
    DWORD* flags = static_cast<DWORD*>(WorkBufferA);
    *flags = 0;
    if (GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, flags, nullptr, 0)) {
        if ((*flags & FILE_PERSISTENT_ACLS) != 0 && (*flags & FILE_FILE_COMPRESSION) != 0) return 1;
        RunStatus |= NotNtfs;
        ShowPathMessage(root, -1,
                        {.english = "The specified volume is not an NTFS volume",
                         .russian = "Указанный том не является томом NTFS"},
                        NoText, MB_ICONERROR);
        return 0;
    }
    DWORD code = GetLastError();
    if (IsNotFound(code)) {
        RunStatus |= NotFound;
        ShowPathMessage(root, -1,
                        {.english = "The specified volume not found", .russian = "Указанный том не обнаружен"},
                        NoText, MB_ICONERROR);
    } else if (code == ERROR_ACCESS_DENIED) {
        RunStatus |= AccessDenied;
        ShowPathMessage(root, -1, AccessDeniedText, NoText, MB_ICONERROR);
    } else if (code == ERROR_NOT_ENOUGH_MEMORY) {
        ShowNoMemory();
    } else if (code == ERROR_INVALID_DRIVE || code == ERROR_INVALID_NAME) {
        RunStatus |= BadPath;
        ShowPathMessage(root, -1, BadPathText, NoText, MB_ICONERROR);
    } else {
        RunStatus |= VolumeError;
        ShowPathMessage(root, -1, {.english = "Error checking volume", .russian = "Ошибка при проверке тома"},
                        NoText, MB_ICONERROR);
    }
    return 0;
}

}  // namespace aclone
