// The steps that change what an item of the destination has: its
// attributes, compression state, user attributes, times and security
// descriptor, and the flush of the destination once the copies are made.
// Under -n none of them writes; the times look at what stands there, as the
// run's open does.
#include "destination/destination.h"
#include "state/dryrun.h"
#include "state/settings.h"

namespace aclone {

namespace {

// The attributes SetFileAttributesW sets; the others it leaves as they are.
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the destination item `destination` for writing, a folder too.
HANDLE OpenForWriting(const WCHAR* destination) {
    return CreateFileW(destination, GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

// Closes `item` after a call that returned `done`, with the last error of
// that call.
BOOL CloseAfter(HANDLE item, BOOL done) {
    DWORD code = GetLastError();
    CloseHandle(item);
    SetLastError(code);
    return done;
}

// Sets the compression state `state` of the destination item.
BOOL SetCompression(const WCHAR* destination, WORD state) {
    DWORD found = GetFileAttributesW(destination);
    if (found == INVALID_FILE_ATTRIBUTES) return FALSE;
    if ((found & FILE_ATTRIBUTE_READONLY) != 0) {
        DWORD writable = found & SettableAttributes & ~FILE_ATTRIBUTE_READONLY;
        if (!SetFileAttributesW(destination, writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) return FALSE;
    }
    DWORD returned = 0;
    HANDLE item = OpenForWriting(destination);
    if (item == INVALID_HANDLE_VALUE) return FALSE;
    BOOL done = DeviceIoControl(item, FSCTL_SET_COMPRESSION, &state, sizeof state, nullptr, 0, &returned, nullptr);
    return CloseAfter(item, done);
}

}  // namespace

BOOL SetDestinationAttributes(const WCHAR* destination, DWORD attributes) {
    if (RunSettings.dryRun) return TRUE;
    return SetFileAttributesW(destination, attributes);
}

BOOL CompressionOf(const WCHAR* item, WORD* state) {
    DWORD returned = 0;
    HANDLE handle = CreateFileW(item, 0, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return FALSE;
    BOOL done = DeviceIoControl(handle, FSCTL_GET_COMPRESSION, nullptr, 0, state, sizeof *state, &returned, nullptr);
    return CloseAfter(handle, done);
}

BOOL GiveCompression(const WCHAR* destination, WORD state) {
    if (RunSettings.dryRun) return TRUE;
    WORD current = COMPRESSION_FORMAT_NONE;
    if (!CompressionOf(destination, &current)) return FALSE;
    if ((current != COMPRESSION_FORMAT_NONE) == (state != COMPRESSION_FORMAT_NONE)) return TRUE;
    return SetCompression(destination, state);
}

BOOL GiveUserAttributes(const WCHAR* source, const WCHAR* destination) {
    if (RunSettings.dryRun) return TRUE;
    return CopyUserAttributes(source, destination);
}

BOOL SetFolderTimes(const WCHAR* destination, const FILETIME* access, const FILETIME* written) {
    if (RunSettings.dryRun) {
        // What the open below finds there.
        DWORD found = DestinationAttributes(destination);
        if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_DIRECTORY) != 0) return TRUE;
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    HANDLE item = OpenForWriting(destination);
    if (item == INVALID_HANDLE_VALUE) return FALSE;
    // Only the folder itself takes the times: a link in its place (swapped
    // for it since) is not the folder, which is not found there.
    BY_HANDLE_FILE_INFORMATION own;
    if (GetFileInformationByHandle(item, &own) && (own.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(item);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    BOOL done = SetFileTime(item, nullptr, access, written);
    return CloseAfter(item, done);
}

BOOL SetDestinationSecurity(const WCHAR* destination, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor) {
    if (RunSettings.dryRun) return TRUE;
    return SetFileSecurityW(destination, parts, descriptor);
}

BOOL FlushDestinationFolder(const WCHAR* folder, bool* opened) {
    *opened = false;
    if (RunSettings.dryRun) return TRUE;
    HANDLE item = OpenForWriting(folder);
    if (item == INVALID_HANDLE_VALUE) return FALSE;
    *opened = true;
    BOOL done = FlushFileBuffers(item);
    return CloseAfter(item, done);
}

}  // namespace aclone
