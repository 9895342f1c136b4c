// The last error of the Linux build, the one table that turns errno values
// into Win32 error codes, and the few calls that say otherwise than the
// table (each under its name below).
//
// Each row gives the code a Windows run gets in the same situation. An
// errno without a row is not lost in a general code: it becomes
// UnmappedErrnoBase + errno (600000075 for errno 75), a code with the
// customer bit (bit 29) set, which no Win32 call gives, so that the line
// "System error 600000075 ..." still names the Linux error.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/posix.h"

namespace aclone {

namespace {
// Each thread has its own, as Win32 keeps it: the workers that prepare
// copies (prepare.cpp) never touch the run's.
thread_local DWORD lastError = 0;
}  // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}

}  // namespace aclone

namespace aclone::posix {

namespace {

// Win32 codes that only this table gives: the program knows them by their
// class alone (report.cpp), as any code of no class of its own.
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_CRC = 23;
constexpr DWORD ERROR_NETNAME_DELETED = 64;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_TOO_MANY_LINKS = 1142;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;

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
    // An encrypted folder whose key is not loaded, as a file of another
    // user's encryption on Windows.
    {ENOKEY, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    // An open without blocking of a file on which another holds a lease (a
    // file server's), where Windows finds the file in use.
    {EAGAIN, ERROR_SHARING_VIOLATION},
    {ENOSPC, ERROR_DISK_FULL},
    // Only an extended attribute write gives E2BIG here: a value that the
    // item's file system cannot hold (AttributeWriteErrno).
    {E2BIG, ERROR_EAS_DIDNT_FIT},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
    // A file larger than its file system can hold (4 GiB on FAT).
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EIO, ERROR_IO_DEVICE},
    {EBADMSG, ERROR_CRC},  // a block whose checksum is wrong (ext4)
    {EUCLEAN, ERROR_FILE_CORRUPT},
    {ENOMEDIUM, ERROR_NOT_READY},
    // The file a descriptor held is no longer valid on its volume (a
    // network file system's).
    {ESTALE, ERROR_FILE_INVALID},
    // A network file system whose server went away.
    {ETIMEDOUT, ERROR_SEM_TIMEOUT},
    {ECONNRESET, ERROR_NETNAME_DELETED},
    {ECONNABORTED, ERROR_NETNAME_DELETED},
    {ENOTCONN, ERROR_NETNAME_DELETED},
    {ENETDOWN, ERROR_NETNAME_DELETED},
    {ENETUNREACH, ERROR_NETNAME_DELETED},
    {EHOSTDOWN, ERROR_NETNAME_DELETED},
    {EHOSTUNREACH, ERROR_NETNAME_DELETED},
    {EPIPE, ERROR_NO_DATA},  // a pipe whose reader went away
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    // A name the file system cannot hold (not valid UTF-8 where it must be).
    {EILSEQ, ERROR_INVALID_NAME},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ENOTTY, ERROR_NOT_SUPPORTED},
    {ENOSYS, ERROR_INVALID_FUNCTION},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EMLINK, ERROR_TOO_MANY_LINKS},
};

}  // namespace

DWORD ErrorFromErrno(int err, bool folder) {
    if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (err == EEXIST) return folder ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    for (const ErrnoRow& row : errnoTable)
        if (row.err == err) return row.code;
    if (err > 0 && err < MostErrno) return UnmappedErrnoBase + static_cast<DWORD>(err);
    return ERROR_GEN_FAILURE;
}

DWORD ErrorFromErrnoAt(int err, const std::string& linuxPath, bool folder) {
    if (err != ENOENT) return ErrorFromErrno(err, folder);
    std::string::size_type slash = linuxPath.find_last_of('/');
    if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // relative to the current folder
    std::string parent = slash == 0 ? std::string("/") : linuxPath.substr(0, slash);
    struct stat st;
    if (sys::fstatat(AT_FDCWD, parent.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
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

// ---- Where a call says otherwise than the table ---------------------------

bool NoLongerThere(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV;
}

DWORD ListingError(int err) {
    if (NoLongerThere(err)) return ERROR_PATH_NOT_FOUND;
    if (err == EMFILE || err == ENFILE) return ERROR_NO_MORE_SEARCH_HANDLES;
    return ErrorFromErrno(err, true);
}

DWORD ChangeError(int err) {
    return err == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ErrorFromErrno(err);
}

DWORD OwnerChangeError(int err) {
    return err == EPERM ? ERROR_INVALID_OWNER : ErrorFromErrno(err);
}

BOOL FailOnName(int err, const Reached& item) {
    if (err == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
    return FailOn(err == ENOTEMPTY ? EACCES : err, item);
}

BOOL FailOnFolderRemoval(int err, const Reached& item) {
    return FailOn(err == EEXIST ? ENOTEMPTY : err, item, true);
}

}  // namespace aclone::posix
