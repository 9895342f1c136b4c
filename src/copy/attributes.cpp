// Giving a destination item the compression state and the attributes of its
// source item. The destination's compression state is read first and
// changed only where it differs; a read-only item cannot be opened for
// writing, so for that change alone it loses its read-only bit first. Then
// it takes the source's attributes, which the layer writes only where they
// differ: an item that already agrees is not written at all. Under -n only
// the source is read.
#include "copy/copy.h"
#include "errors/report.h"
#include "state/settings.h"

namespace aclone {

namespace {

// The attributes SetFileAttributesW sets; the others it leaves as they are.
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The compression state of `name` into *state, through a handle that only
// reads it; FALSE with the last error set.
BOOL CompressionOf(const WCHAR* name, WORD* state) {
    DWORD returned = 0;
    HANDLE item = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item == INVALID_HANDLE_VALUE) return FALSE;
    BOOL done = DeviceIoControl(item, FSCTL_GET_COMPRESSION, nullptr, 0, state, sizeof *state, &returned, nullptr);
    DWORD code = GetLastError();
    CloseHandle(item);
    SetLastError(code);
    return done;
}

// Gives the destination the compression state `state`; FALSE with the last
// error set.
BOOL SetCompression(const WCHAR* destination, WORD state) {
    DWORD found = GetFileAttributesW(destination);
    if (found == INVALID_FILE_ATTRIBUTES) return FALSE;
    if ((found & FILE_ATTRIBUTE_READONLY) != 0) {
        DWORD writable = found & SettableAttributes & ~FILE_ATTRIBUTE_READONLY;
        if (!SetFileAttributesW(destination, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) return FALSE;
    }
    DWORD returned = 0;
    HANDLE item = CreateFileW(destination, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item == INVALID_HANDLE_VALUE) return FALSE;
    BOOL done = DeviceIoControl(item, FSCTL_SET_COMPRESSION, &state, sizeof state, nullptr, 0, &returned, nullptr);
    DWORD code = GetLastError();
    CloseHandle(item);
    SetLastError(code);
    return done;
}

}  // namespace

NextStep CopyCompressionAndAttributes(const WCHAR* source, const WCHAR* destination, ItemKind kind) {
    DWORD attributes = GetFileAttributesW(source);
    if (attributes == INVALID_FILE_ATTRIBUTES) return ReportError(GetLastError(), source, -1, kind);

    WORD state = COMPRESSION_FORMAT_NONE;
    if (!CompressionOf(source, &state)) return ReportError(GetLastError(), source, -1, kind);
    if (RunSettings.dryRun) return GoOn;

    WORD current = COMPRESSION_FORMAT_NONE;
    if (!CompressionOf(destination, &current)) return ReportError(GetLastError(), destination, -1, kind);
    if ((current != COMPRESSION_FORMAT_NONE) != (state != COMPRESSION_FORMAT_NONE) &&
        !SetCompression(destination, state))
        return ReportError(GetLastError(), destination, -1, kind);

    if (!SetFileAttributesW(destination, attributes)) return ReportError(GetLastError(), destination, -1, kind);
    return GoOn;
}

}  // namespace aclone
