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
// Every system call of the layer that changes the disk, and every read a
// failing disk or a vanished item can make fail (a file's data, a folder's
// entries, an item's status, attributes and link text), is made through one
// table: sys::fsync(fd) is fsync(fd), and so on, with the same arguments,
// results and errno. In the program the hook is null; a test sets it
// (tests/support/seam.h) to make a use of a call fail, or to act there, on
// any thread.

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
    SyncFileRangeStart,
    Write,
    Chmod,
    Ioctl,
    Pread,
    Read,
    Getdents64,
    Statx,
    Fstatat,
    Fstat,
    Getxattr,
    Lgetxattr,
    Fgetxattr,
    GetxattrAt,
    Listxattr,
    Llistxattr,
    Flistxattr,
    ListxattrAt,
    Readlinkat,
    GetFlags,
    Count
};

// Whether a call of the table only reads (what the disk holds, or what is
// known of an item): the rest write, but for the opens, which do either.
constexpr bool OnlyReads(SystemCall call) {
    return call >= SystemCall::Pread && call < SystemCall::Count;
}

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
// sync_file_range that only starts a file's data on its way to the disk (a
// worker's copy), an entry of its own: the waits for the data stay the uses
// of sync_file_range, one by one, whatever the workers do meanwhile.
int sync_file_range_start(int fd, off_t at, off_t bytes, unsigned flags);
ssize_t write(int fd, const void* data, std::size_t bytes);
int chmod(const char* path, mode_t mode);
int ioctl(int fd, unsigned long request, void* argument);
int ioctl(int fd, unsigned long request, int argument);

ssize_t pread(int fd, void* data, std::size_t bytes, off_t at);
ssize_t read(int fd, void* data, std::size_t bytes);
ssize_t getdents64(int fd, void* entries, std::size_t bytes);
int statx(int folder, const char* name, int flags, unsigned mask, struct statx* sx);
int fstatat(int folder, const char* name, struct stat* st, int flags);
int fstat(int fd, struct stat* st);
ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size);
ssize_t lgetxattr(const char* path, const char* name, void* value, std::size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size);
// The read of an attribute by a name in a folder (the kernel's getxattrat:
// `args` is its record of value, size and flags); ENOSYS where the kernel
// lacks it.
long getxattrat(int folder, const char* name, unsigned flags, const char* attribute, void* args, std::size_t size);
ssize_t listxattr(const char* path, char* list, std::size_t size);
ssize_t llistxattr(const char* path, char* list, std::size_t size);
ssize_t flistxattr(int fd, char* list, std::size_t size);
// The list of the attributes of a name in a folder (listxattrat); ENOSYS
// where the kernel lacks it.
long listxattrat(int folder, const char* name, unsigned flags, char* list, std::size_t size);
ssize_t readlinkat(int folder, const char* name, char* text, std::size_t room);
// ioctl FS_IOC_GETFLAGS: the inode flags of `fd` into *flags.
int get_flags(int fd, int* flags);

}  // namespace aclone::posix::sys
