// The last error of the Linux build and the one table that turns errno
// values into Win32 error codes.
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/posix.h"

namespace aclone {

namespace {
// Each thread has its own, as Win32 keeps it: the workers that prepare
// copies (prepare.cpp) never touch the run's.
thread_local DWORD lastError = 0;
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}

namespace posix {

namespace {

struct ErrnoRow {
    int err;
    DWORD code;
};

// ENOENT and EEXIST are settled in ErrorFromErrno: their code depends on
// where the failure lies and on the kind of item.
constexpr ErrnoRow errnoTable[] = {
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENOSPC, ERROR_DISK_FULL},
    // Only an extended attribute write gives E2BIG here: a value that the
    // item's file system cannot hold (AttributeWriteErrno).
    {E2BIG, ERROR_EAS_DIDNT_FIT},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
    {EIO, ERROR_IO_DEVICE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENOTTY, ERROR_NOT_SUPPORTED},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
};

}  // namespace

DWORD ErrorFromErrno(int err, bool folder) {
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == EEXIST) return folder ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    for (const ErrnoRow& row : errnoTable)
        if (row.err == err) return row.code;
    return ERROR_GEN_FAILURE;
}

DWORD ErrorFromErrnoAt(int err, const std::string& linuxPath, bool folder) {
    if (err != ENOENT) return ErrorFromErrno(err, folder);
    std::string::size_type slash = linuxPath.find_last_of('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // relative to the current folder
    std::string parent = slash == 0 ? std::string("/") : linuxPath.substr(0, slash);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

BOOL FailErrnoAt(int err, const std::string& linuxPath, bool folder) {
    SetLastError(ErrorFromErrnoAt(err, linuxPath, folder));
    return FALSE;
}

BOOL FailErrno(int err, bool folder) {
    SetLastError(ErrorFromErrno(err, folder));
    return FALSE;
}

BOOL FailWith(DWORD code) {
    SetLastError(code);
    return FALSE;
}

}  // namespace posix
}  // namespace aclone
