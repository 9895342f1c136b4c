// SameFileData: whether two files hold the same bytes.
//
// Both files are reached from the held folders of the run, one name at a
// time, opened without following a link and without blocking, and must be
// regular files; each is opened without a change of its access time where
// the run may (O_NOATIME: its owner, or CAP_FOWNER), so that a check of a
// copy leaves both trees as they were. The first is opened before the
// second is reached, so that reaching the second cannot close the folder
// the first was reached through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

// The files are read a block of each at a time, in one buffer of two blocks
// kept for the run (only the run's thread compares).
constexpr std::size_t CompareBlockBytes = std::size_t(1) << 20;
char* compareBuffer = nullptr;

// Opens the reached item to be read, without a change of its access time
// where the run may. A descriptor of a regular file, or -1 with the last
// error set (a link or any other item put at the name: 2); its size in
// *size.
int OpenToCompare(const Reached& item, off_t* size) {
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
    int fd = OpenReached(item, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = OpenReached(item, flags);
    if (fd < 0) {
        FailOn(errno == ELOOP ? ENOENT : errno, item);
        return -1;
    }
    struct stat st;
    if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        FailWith(ERROR_FILE_NOT_FOUND);
        return -1;
    }
    if (!StillAsListed(item, st.st_mode)) {
        close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

// Reads up to `want` bytes at `at`, as many as the file has there: the
// count read (0 at its end), or -1 with errno.
ssize_t ReadBlock(int fd, char* into, std::size_t want, off_t at) {
    std::size_t done = 0;
    while (done < want) {
        ssize_t n = sys::pread(fd, into + done, want - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

BOOL layer::SameFileData(const WCHAR* first, const WCHAR* second, DWORD* failing) {
    if (compareBuffer == nullptr) compareBuffer = static_cast<char*>(std::malloc(2 * CompareBlockBytes));
    if (compareBuffer == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    Reached one;
    if (!ReachItem(first, one)) return FALSE;
    off_t size = 0;
    int a = OpenToCompare(one, &size);
    if (a < 0) return FALSE;
    *failing = 2;
    Reached other;
    off_t otherSize = 0;
    int b = ReachItem(second, other) ? OpenToCompare(other, &otherSize) : -1;
    if (b < 0) {
        close(a);
        return FALSE;
    }
    char* blockA = compareBuffer;
    char* blockB = compareBuffer + CompareBlockBytes;
    // Each is read as far as the size it has open; one that ends before it
    // (cut meanwhile) differs.
    bool same = size == otherSize;
    int err = 0;
    for (off_t at = 0; same && at < size;) {
        off_t left = size - at;
        std::size_t want = left < static_cast<off_t>(CompareBlockBytes) ? static_cast<std::size_t>(left)
                                                                          : CompareBlockBytes;
        ssize_t n = ReadBlock(a, blockA, want, at);
        if (n < 0) {
            err = errno;
            *failing = 1;
            break;
        }
        ssize_t m = ReadBlock(b, blockB, want, at);
        if (m < 0) {
            err = errno;
            *failing = 2;
            break;
        }
        same = n == static_cast<ssize_t>(want) && m == n && std::memcmp(blockA, blockB, want) == 0;
        at += n;
    }
    close(a);
    close(b);
    if (err != 0) return FailErrno(err);
    *failing = 0;
    SetLastError(ERROR_SUCCESS);
    return same ? TRUE : FALSE;
}

}  // namespace aclone
