// SetFileTime: the access and modification times of a file or folder,
// changed through the item's own descriptor.
//
// A handle opened with backup semantics and write access holds a path-only
// descriptor (O_PATH) of the item, on which futimens fails; utimensat with
// an empty name and AT_EMPTY_PATH changes the item behind any descriptor.
// A kernel without that form (older ones refuse the flag) gets the item reopened
// through its descriptor (the very same item, never a name that changed
// meanwhile). A handle without write access holds no descriptor and changes
// nothing: 5, as a Win32 handle without the right to write attributes.
//
// A FILETIME counts 100-nanosecond units, Linux times nanoseconds. The copy
// of a folder ends by giving the new folder the times that the identity of
// its source folder reported; asked for exactly those times, a folder
// takes the source folder's own times, to the nanosecond, and with them the
// source folder's user.* extended attributes (those the source lacks
// removed), which is where a reused folder is made to carry the same ones
// as its source (a new one has them from CreateDirectoryExW already). The
// times are set even where an attribute fails; the call then fails with
// that attribute's error (275 for one the file system cannot hold). Times
// that the item already has are not written again (that would move its
// change time): a run over a tree that did not change changes nothing.
// Nor is a folder's access time moved back to its source's where the folder
// has its source's modification time already: only someone's listing of it
// since made it later.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

// A FILETIME (100-nanosecond units since 1601-01-01) as a timespec; a null
// time, 0 (which Windows also takes as "no change") or all ones (which stops
// the system's own updates there, and is no time to set) leaves it alone.
struct timespec TimeOf(const FILETIME* time) {
    struct timespec t = {0, UTIME_OMIT};
    if (time == nullptr) return t;
    std::uint64_t units = (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
    if (units == 0 || units == ~std::uint64_t(0)) return t;
    constexpr std::int64_t From1601 = 11644473600LL;
    t.tv_sec = static_cast<time_t>(static_cast<std::int64_t>(units / 10000000u) - From1601);
    t.tv_nsec = static_cast<long>((units % 10000000u) * 100u);
    return t;
}

// The times of the item behind `fd` (of any kind, path-only too). 0 or errno.
int SetTimes(int fd, const struct timespec times[2]) {
    if (sys::utimensat(fd, "", times, AT_EMPTY_PATH) == 0) return 0;
    int err = errno;
    if (err != ENOENT && err != EINVAL) return err;
    // No empty name here: the descriptor itself, or the item reopened.
    if (sys::futimens(fd, times) == 0) return 0;
    if (errno != EBADF) return errno;
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return errno;
    int real = ReopenDescriptor(fd, O_RDONLY | O_NONBLOCK | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
    if (real < 0) return errno;
    int r = sys::futimens(real, times);
    err = errno;
    close(real);
    return r == 0 ? 0 : err;
}

bool Before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool Same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the item behind `fd` already has the times asked (those not
// asked left out): then nothing is written, and its change time stays.
bool AlreadyHas(int fd, const struct timespec times[2]) {
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return false;
    return (times[0].tv_nsec == UTIME_OMIT || Same(times[0], st.st_atim)) &&
           (times[1].tv_nsec == UTIME_OMIT || Same(times[1], st.st_mtim));
}

}  // namespace

BOOL layer::SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                        const FILETIME* lastWriteTime) {
    (void)creationTime;  // Linux sets no birth time
    LayerHandle* handle = HandleOf(file, HandleKind::File);
    if (handle == nullptr) return FALSE;
    if (handle->fd < 0) return FailWith(ERROR_ACCESS_DENIED);  // opened to report only
    struct timespec times[2] = {TimeOf(lastAccessTime), TimeOf(lastWriteTime)};
    int attributesErr = 0;
    OpenedItem source;
    struct timespec exact[2] = {times[0], times[1]};
    if (TakeAskedFolder(lastAccessTime, lastWriteTime, exact, source) && S_ISDIR(source.st.st_mode)) {
        OpenedItem folder;
        if (OpenDescriptorItself(handle->fd, folder) == 0 && S_ISDIR(folder.st.st_mode) &&
            (folder.st.st_ino != source.st.st_ino || folder.st.st_dev != source.st.st_dev)) {
            times[0] = exact[0];
            times[1] = exact[1];
            attributesErr = MatchUserAttributes(source, folder, true);
            // A folder that already has its source's modification time
            // keeps an access time later than its source's: someone listed
            // it since (a backup, a user), and moving that time back would
            // move the folder's change time on every pass after each such
            // listing.
            if (times[0].tv_nsec != UTIME_OMIT && times[1].tv_nsec != UTIME_OMIT &&
                Same(folder.st.st_mtim, times[1]) && !Before(folder.st.st_atim, times[0]))
                times[0].tv_nsec = UTIME_OMIT;
        }
    }
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT) return TRUE;
    int err = AlreadyHas(handle->fd, times) ? 0 : SetTimes(handle->fd, times);
    if (err == 0) err = attributesErr;
    return err == 0 ? TRUE : FailErrno(err);
}

}  // namespace aclone
