// The system calls that change the disk, made through one table
// (syscalls.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace aclone::posix {

// ---- The system-call table (syscalls.cpp) ---------------------------------
//
// The calls by which a Win32 call changes the disk, and which may fail half
// way through it, are made through one table: sys::fsync(fd) is fsync(fd),
// and so on, with the same arguments, results and errno. In the program the
// hook is null; a test sets it (tests/support/seam.h) to make one use of a
// call fail, or to act there, on any thread.

enum class SystemCall {
    Openat,
    Openat2,
    Fsync,
    Syncfs,
    Renameat,
    Renameat2,
    Linkat,
    CopyFileRange,
    Pwrite,
    Ficlone,
    Ficlonerange,
    Ftruncate,
    Fsetxattr,
    Setxattr,
    Fremovexattr,
    Removexattr,
    Fchown,
    Fchownat,
    Fchmod,
    Fchmodat,
    Futimens,
    Utimensat,
    Mkdirat,
    Symlinkat,
    Mknodat,
    Unlinkat,
    SyncFileRange,
    Count
};

// Asked before each use of a call of the table: true when this use fails
// with the errno put in *err; the call is then not made.
using SystemCallHook = bool (*)(SystemCall call, int* err);
// Atomic: the workers read it while a test sets it.
extern std::atomic<SystemCallHook> systemCallHook;

}  // namespace aclone::posix

struct open_how;
struct file_clone_range;

namespace aclone::posix::sys {

int openat(int folder, const char* name, int flags, mode_t mode);
long openat2(int folder, const char* name, open_how* how, std::size_t size);
int fsync(int fd);
int syncfs(int fd);
int renameat(int fromFolder, const char* from, int toFolder, const char* to);
int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags);
ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, std::size_t bytes, unsigned flags);
ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t at);
// ioctl FICLONE and FICLONERANGE: `out` shares the extents of `in`, or of
// the range that `range` names.
int ficlone(int out, int in);
int ficlonerange(int out, const file_clone_range* range);
int ftruncate(int fd, off_t size);
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
int setxattr(const char* path, const char* name, const void* value, std::size_t size, int flags);
int fremovexattr(int fd, const char* name);
int removexattr(const char* path, const char* name);
int fchown(int fd, uid_t owner, gid_t group);
int fchownat(int folder, const char* name, uid_t owner, gid_t group, int flags);
int fchmod(int fd, mode_t mode);
int fchmodat(int folder, const char* name, mode_t mode, int flags);
int futimens(int fd, const struct timespec times[2]);
int utimensat(int folder, const char* name, const struct timespec times[2], int flags);
int mkdirat(int folder, const char* name, mode_t mode);
int symlinkat(const char* target, int folder, const char* name);
int mknodat(int folder, const char* name, mode_t mode, dev_t device);
int unlinkat(int folder, const char* name, int flags);
int sync_file_range(int fd, off_t at, off_t bytes, unsigned flags);

}  // namespace aclone::posix::sys
