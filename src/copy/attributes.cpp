// Giving a destination item the compression state and the attributes of its
// source item. The destination's attributes are set to normal first, since a
// read-only item cannot be opened for writing, and only afterwards to the
// source's. Under -n only the source is read.
#include "copy/copy.h"
#include "errors/report.h"
#include "state/settings.h"

namespace aclone {

NextStep CopyCompressionAndAttributes(const WCHAR* source, const WCHAR* destination, ItemKind kind) {
    DWORD attributes = GetFileAttributesW(source);
    if (attributes == INVALID_FILE_ATTRIBUTES) return ReportError(GetLastError(), source, -1, kind);

    WORD state = COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    HANDLE item = CreateFileW(source, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item == INVALID_HANDLE_VALUE) return ReportError(GetLastError(), source, -1, kind);
    BOOL done = DeviceIoControl(item, FSCTL_GET_COMPRESSION, nullptr, 0, &state, sizeof state, &returned, nullptr);
    DWORD code = GetLastError();
    CloseHandle(item);
    if (!done) return ReportError(code, source, -1, kind);
    if (RunSettings.dryRun) return GoOn;

    if (!SetFileAttributesW(destination, FILE_ATTRIBUTE_NORMAL)) return ReportError(GetLastError(), destination, -1, kind);

    item = CreateFileW(destination, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item == INVALID_HANDLE_VALUE) return ReportError(GetLastError(), destination, -1, kind);
    done = DeviceIoControl(item, FSCTL_SET_COMPRESSION, &state, sizeof state, nullptr, 0, &returned, nullptr);
    code = GetLastError();
    CloseHandle(item);
    if (!done) return ReportError(code, destination, -1, kind);

    if (!SetFileAttributesW(destination, attributes)) return ReportError(GetLastError(), destination, -1, kind);
    return GoOn;

}

}  // namespace aclone
