// The system-call table: the Linux calls by which a Win32 call of this layer
// changes what is on the disk, and the reads that a failing disk or a
// vanished item can make fail half way through it.
//
// Every use of one of these calls in the layer goes through its entry here,
// sys::fsync for fsync and so on, with the same arguments and results. In
// the program the hook is null, and an entry is the call itself after one
// load and one untaken branch. A test sets it (tests/support/seam.h): it is
// asked before each use, on any thread, and may make that use (or every use
// from one on) fail with an errno of its choosing, without the call being
// made, or act there (a signal, a change to the tree) before the call goes
// on. So the failures that can only happen half way through a Win32 call
// (the flush before a file replaces another, the link or rename that names
// it, the copy of its data, its attributes, owner, mode and times, a read
// of its data, a listing that breaks off, the making of a new link or node) are each tried one at a time, by
// any user, without a failing volume; and a traced run proves that the
// layer makes none of these calls outside the table.
//
// Three kinds of call stay outside it, each where it is made: the signal
// handler's removals (signals.cpp, temporary.cpp), since a hook is no call
// for a signal handler to make; close, whose failure leaves nothing for a
// run to report; and the calls that only ask about a descriptor (fcntl,
// lseek, fstatfs) or the terminal.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/posix.h"

namespace aclone::posix {

std::atomic<SystemCallHook> systemCallHook = nullptr;

namespace {

// Whether this use fails (errno is then set).
bool Fails(SystemCall call) {
    SystemCallHook hook = systemCallHook.load(std::memory_order_relaxed);
    if (hook == nullptr) return false;
    int err = 0;
    if (!hook(call, &err)) return false;
    errno = err;
    return true;
}

// The numbers of the two attribute calls by a name in a folder, which the
// C library does not wrap.
constexpr long GetxattrAtNumber = 464;
constexpr long ListxattrAtNumber = 465;

}  // namespace

}  // namespace aclone::posix

namespace aclone::posix::sys {

int openat(int folder, const char* name, int flags, mode_t mode) {
    return Fails(SystemCall::Openat) ? -1 : ::openat(folder, name, flags, mode);
}

long openat2(int folder, const char* name, open_how* how, std::size_t size) {
    return Fails(SystemCall::Openat2) ? -1 : syscall(SYS_openat2, folder, name, how, size);
}

int fsync(int fd) {
    return Fails(SystemCall::Fsync) ? -1 : ::fsync(fd);
}

int syncfs(int fd) {
    return Fails(SystemCall::Syncfs) ? -1 : ::syncfs(fd);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    return Fails(SystemCall::Renameat) ? -1 : ::renameat(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    return Fails(SystemCall::Renameat2) ? -1 : ::renameat2(fromFolder, from, toFolder, to, flags);
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    return Fails(SystemCall::Linkat) ? -1 : ::linkat(fromFolder, from, toFolder, to, flags);
}

ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, std::size_t bytes, unsigned flags) {
    return Fails(SystemCall::CopyFileRange) ? -1 : ::copy_file_range(in, inAt, out, outAt, bytes, flags);
}

ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t at) {
    return Fails(SystemCall::Pwrite) ? -1 : ::pwrite(fd, data, bytes, at);
}

int ficlone(int out, int in) {
    return Fails(SystemCall::Ficlone) ? -1 : ::ioctl(out, FICLONE, in);
}

int ficlonerange(int out, const file_clone_range* range) {
    return Fails(SystemCall::Ficlonerange) ? -1 : ::ioctl(out, FICLONERANGE, range);
}

int ftruncate(int fd, off_t size) {
    return Fails(SystemCall::Ftruncate) ? -1 : ::ftruncate(fd, size);
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
    return Fails(SystemCall::Fsetxattr) ? -1 : ::fsetxattr(fd, name, value, size, flags);
}

int setxattr(const char* path, const char* name, const void* value, std::size_t size, int flags) {
    return Fails(SystemCall::Setxattr) ? -1 : ::setxattr(path, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
    return Fails(SystemCall::Fremovexattr) ? -1 : ::fremovexattr(fd, name);
}

int removexattr(const char* path, const char* name) {
    return Fails(SystemCall::Removexattr) ? -1 : ::removexattr(path, name);
}

int fchown(int fd, uid_t owner, gid_t group) {
    return Fails(SystemCall::Fchown) ? -1 : ::fchown(fd, owner, group);
}

int fchownat(int folder, const char* name, uid_t owner, gid_t group, int flags) {
    return Fails(SystemCall::Fchownat) ? -1 : ::fchownat(folder, name, owner, group, flags);
}

int fchmod(int fd, mode_t mode) {
    return Fails(SystemCall::Fchmod) ? -1 : ::fchmod(fd, mode);
}

int fchmodat(int folder, const char* name, mode_t mode, int flags) {
    return Fails(SystemCall::Fchmodat) ? -1 : ::fchmodat(folder, name, mode, flags);
}

int futimens(int fd, const struct timespec times[2]) {
    return Fails(SystemCall::Futimens) ? -1 : ::futimens(fd, times);
}

int utimensat(int folder, const char* name, const struct timespec times[2], int flags) {
    return Fails(SystemCall::Utimensat) ? -1 : ::utimensat(folder, name, times, flags);
}

int mkdirat(int folder, const char* name, mode_t mode) {
    return Fails(SystemCall::Mkdirat) ? -1 : ::mkdirat(folder, name, mode);
}

int symlinkat(const char* target, int folder, const char* name) {
    return Fails(SystemCall::Symlinkat) ? -1 : ::symlinkat(target, folder, name);
}

int mknodat(int folder, const char* name, mode_t mode, dev_t device) {
    return Fails(SystemCall::Mknodat) ? -1 : ::mknodat(folder, name, mode, device);
}

int unlinkat(int folder, const char* name, int flags) {
    return Fails(SystemCall::Unlinkat) ? -1 : ::unlinkat(folder, name, flags);
}

int sync_file_range(int fd, off_t at, off_t bytes, unsigned flags) {
    return Fails(SystemCall::SyncFileRange) ? -1 : ::sync_file_range(fd, at, bytes, flags);
}

int sync_file_range_start(int fd, off_t at, off_t bytes, unsigned flags) {
    return Fails(SystemCall::SyncFileRangeStart) ? -1 : ::sync_file_range(fd, at, bytes, flags);
}

ssize_t write(int fd, const void* data, std::size_t bytes) {
    return Fails(SystemCall::Write) ? -1 : ::write(fd, data, bytes);
}

int chmod(const char* path, mode_t mode) {
    return Fails(SystemCall::Chmod) ? -1 : ::chmod(path, mode);
}

int ioctl(int fd, unsigned long request, void* argument) {
    return Fails(SystemCall::Ioctl) ? -1 : ::ioctl(fd, request, argument);
}

int ioctl(int fd, unsigned long request, int argument) {
    return Fails(SystemCall::Ioctl) ? -1 : ::ioctl(fd, request, argument);
}

ssize_t pread(int fd, void* data, std::size_t bytes, off_t at) {
    return Fails(SystemCall::Pread) ? -1 : ::pread(fd, data, bytes, at);
}

ssize_t read(int fd, void* data, std::size_t bytes) {
    return Fails(SystemCall::Read) ? -1 : ::read(fd, data, bytes);
}

ssize_t getdents64(int fd, void* entries, std::size_t bytes) {
    return Fails(SystemCall::Getdents64) ? -1 : ::getdents64(fd, entries, bytes);
}

int statx(int folder, const char* name, int flags, unsigned mask, struct statx* sx) {
    return Fails(SystemCall::Statx) ? -1 : ::statx(folder, name, flags, mask, sx);
}

int fstatat(int folder, const char* name, struct stat* st, int flags) {
    return Fails(SystemCall::Fstatat) ? -1 : ::fstatat(folder, name, st, flags);
}

int fstat(int fd, struct stat* st) {
    return Fails(SystemCall::Fstat) ? -1 : ::fstat(fd, st);
}

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) {
    return Fails(SystemCall::Getxattr) ? -1 : ::getxattr(path, name, value, size);
}

ssize_t lgetxattr(const char* path, const char* name, void* value, std::size_t size) {
    return Fails(SystemCall::Lgetxattr) ? -1 : ::lgetxattr(path, name, value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) {
    return Fails(SystemCall::Fgetxattr) ? -1 : ::fgetxattr(fd, name, value, size);
}

long getxattrat(int folder, const char* name, unsigned flags, const char* attribute, void* args, std::size_t size) {
    return Fails(SystemCall::GetxattrAt) ? -1 : ::syscall(GetxattrAtNumber, folder, name, flags, attribute, args, size);
}

ssize_t listxattr(const char* path, char* list, std::size_t size) {
    return Fails(SystemCall::Listxattr) ? -1 : ::listxattr(path, list, size);
}

ssize_t llistxattr(const char* path, char* list, std::size_t size) {
    return Fails(SystemCall::Llistxattr) ? -1 : ::llistxattr(path, list, size);
}

ssize_t flistxattr(int fd, char* list, std::size_t size) {
    return Fails(SystemCall::Flistxattr) ? -1 : ::flistxattr(fd, list, size);
}

long listxattrat(int folder, const char* name, unsigned flags, char* list, std::size_t size) {
    return Fails(SystemCall::ListxattrAt) ? -1 : ::syscall(ListxattrAtNumber, folder, name, flags, list, size);
}

ssize_t readlinkat(int folder, const char* name, char* text, std::size_t room) {
    return Fails(SystemCall::Readlinkat) ? -1 : ::readlinkat(folder, name, text, room);
}

int get_flags(int fd, int* flags) {
    return Fails(SystemCall::GetFlags) ? -1 : ::ioctl(fd, FS_IOC_GETFLAGS, flags);
}

}  // namespace aclone::posix::sys
