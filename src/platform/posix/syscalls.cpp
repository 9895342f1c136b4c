// The system-call table: the Linux calls by which a Win32 call of this layer
// changes what is on the disk, and which may fail half way through it.
//
// Every use of one of these calls in the layer goes through its entry here,
// sys::fsync for fsync and so on, with the same arguments and results. In
// the program the hook is null, and an entry is the call itself after one
// load and one untaken branch. A test sets the hook (tests/support/seam.h):
// it is asked before each use, on any thread, and may make that use fail
// with an errno of its choosing, without the call being made, or act there
// (a signal, a change to the tree) before the call goes on. So the failures
// that can only happen half way through a Win32 call (the flush before a
// file replaces another, the link or rename that names it, the copy of its
// data, its attributes, owner, mode and times, the making of a new link or
// node) are each tried one at a time, by any user, without a failing
// volume.
//
// The signal handler's removal of a temporary name (signals.cpp) calls
// unlinkat itself: a hook is no call for a signal handler to make.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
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

}  // namespace aclone::posix::sys
