// CopyFileW: one item copied to a new name.
//
// The copy is made under a temporary name in the destination folder and
// renamed over the destination name only once it is complete, so a failed
// copy never leaves a partial file under that name and a failed overwrite
// leaves the old file as it was. A regular file brings its data (shared
// extents where the file system can, else copy_file_range, else read and
// write), its permission bits, its access and modification times and its
// user.* extended attributes. A symbolic link is copied as a link with the
// same target text; a FIFO, socket or device node is made anew and never
// opened. Nothing at the destination is followed through a link: the new
// item is renamed over whatever stands at the name.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone {

namespace posix {

namespace {

constexpr std::size_t CopyBufferBytes = 1 << 20;
constexpr std::size_t AttributeBufferBytes = 64 * 1024;  // the largest xattr value and name list

// Scratch space of the copy, allocated on first use and kept: no allocation
// per file.
char* copyBuffer = nullptr;
char* nameBuffer = nullptr;
char* valueBuffer = nullptr;

bool Buffers() {
    if (copyBuffer == nullptr) copyBuffer = static_cast<char*>(std::malloc(CopyBufferBytes));
    if (nameBuffer == nullptr) nameBuffer = static_cast<char*>(std::malloc(AttributeBufferBytes));
    if (valueBuffer == nullptr) valueBuffer = static_cast<char*>(std::malloc(AttributeBufferBytes));
    return copyBuffer != nullptr && nameBuffer != nullptr && valueBuffer != nullptr;
}

unsigned tempCounter = 0;
pid_t processId = 0;

// Where the copy goes: its folder (held open, or named by its path) and the
// destination's name there. Every call on the new item is made relative to
// `folder`, so that it lands in that very folder.
struct Place {
    int folder;          // a descriptor of the folder, or AT_FDCWD
    std::string prefix;  // what goes before a name: "" in a held folder, else the folder's path and "/"
    std::string name;    // the destination, relative to `folder`
    std::string path;    // the folder's path (for the record of where cloning fails)
};

// A name in the place's folder for the copy under way; different on every
// call.
void TempName(const Place& place, std::string& out) {
    if (processId == 0) processId = getpid();
    char tail[48];
    std::snprintf(tail, sizeof tail, ".aclone-%lx-%x.tmp", static_cast<unsigned long>(processId), tempCounter++);
    out = place.prefix;
    out += tail;
}

// The folder part of a Linux path ("/a/b" gives "/a", "/b" gives "/").
std::string FolderOf(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates a new item under a fresh temporary name with `make`, which returns
// a descriptor (or 0 for an item without one) or -1 with errno. Retries on a
// name that is taken.
template <typename Make>
int MakeTemporary(const Place& place, std::string& temp, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        TempName(place, temp);
        int r = make(temp.c_str());
        if (r >= 0 || errno != EEXIST) return r;
    }
    errno = EEXIST;
    return -1;
}

// Where sharing extents was last found impossible: files of that device
// copied into that folder. The next copy between the same two places goes
// straight to copy_file_range instead of asking again for every file.
struct NoClone {
    bool known = false;
    dev_t device = 0;
    std::string folder;
};
NoClone noClone;

// Copies the bytes [start, end) of `in` to the same place in `out`: by
// copy_file_range while the two files allow it (*rangeCopy), else by reading
// and writing. Ends early, without error, where the source ends.
int CopyRange(int in, int out, off_t start, off_t end, bool* rangeCopy) {
    off_t inAt = start;
    off_t outAt = start;
    while (inAt < end) {
        off_t left = end - inAt;
        if (*rangeCopy) {
            std::size_t want = left < (1 << 30) ? static_cast<std::size_t>(left) : std::size_t(1) << 30;
            ssize_t n = copy_file_range(in, &inAt, out, &outAt, want, 0);
            if (n > 0) continue;  // both offsets have moved on
            if (n == 0) return 0;
            int err = errno;
            if (err == EINTR) continue;
            if (err != EXDEV && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL && err != EBADF && err != ETXTBSY)
                return err;
            *rangeCopy = false;  // not between these two files: plain reading and writing
        }
        std::size_t want = left < static_cast<off_t>(CopyBufferBytes) ? static_cast<std::size_t>(left) : CopyBufferBytes;
        ssize_t n = pread(in, copyBuffer, want, inAt);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = pwrite(out, copyBuffer + done, static_cast<std::size_t>(n - done), outAt + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        inAt += n;
        outAt += n;
    }
    return 0;
}

// Data by shared extents, else copy_file_range, else read and write. Only
// up to the size the source had when it was examined: a file that a writer
// keeps appending to is not followed for ever (a size of 0 is copied to its
// end, for files whose size says nothing). The holes of a sparse file stay
// holes.
int CopyData(int in, int out, const struct statx& sx, const std::string& folder) {
    dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    bool tryClone = !(noClone.known && noClone.device == device && noClone.folder == folder);
    if (tryClone && ioctl(out, FICLONE, in) == 0) return 0;
    int err = tryClone ? errno : EXDEV;
    if (err == ENOSPC || err == EDQUOT || err == EIO) return err;
    if (tryClone && (err == EXDEV || err == EOPNOTSUPP || err == ENOTTY || err == EINVAL)) {
        noClone.known = true;
        noClone.device = device;
        noClone.folder = folder;
    }

    bool rangeCopy = true;
    off_t size = static_cast<off_t>(sx.stx_size);
    if (size == 0) return CopyRange(in, out, 0, std::numeric_limits<off_t>::max(), &rangeCopy);
    bool sparse = (sx.stx_mask & STATX_BLOCKS) != 0 && sx.stx_blocks * 512 < sx.stx_size;
    if (!sparse) return CopyRange(in, out, 0, size, &rangeCopy);

    // Only the parts that hold data, then the size: the rest reads as zeros.
    for (off_t at = 0; at < size;) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            err = CopyRange(in, out, at, size, &rangeCopy);  // no hole lookup here: every byte
            if (err != 0) return err;
            break;
        }
        if (data >= size) break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        err = CopyRange(in, out, data, hole, &rangeCopy);
        if (err != 0) return err;
        at = hole;
    }
    return ftruncate(out, size) == 0 ? 0 : errno;
}

// The user.* extended attributes of `in`, set on `out`. A destination that
// keeps no user attributes at all takes none; any other failure is the
// copy's.
// The kernel sets aside (and clears) as many bytes as a call offers, so the
// list and each value are first asked for with a small buffer, and with the
// whole one only when that was too small (ERANGE).
constexpr std::size_t FirstTryBytes = 1024;

int CopyUserAttributes(int in, int out) {
    ssize_t listed = flistxattr(in, nameBuffer, FirstTryBytes);
    if (listed < 0 && errno == ERANGE) listed = flistxattr(in, nameBuffer, AttributeBufferBytes);
    if (listed < 0) return errno == EOPNOTSUPP ? 0 : errno;
    for (ssize_t at = 0; at < listed;) {
        const char* name = nameBuffer + at;
        std::size_t length = std::strlen(name);
        at += static_cast<ssize_t>(length) + 1;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t bytes = fgetxattr(in, name, valueBuffer, FirstTryBytes);
        if (bytes < 0 && errno == ERANGE) bytes = fgetxattr(in, name, valueBuffer, AttributeBufferBytes);
        if (bytes < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return errno;
        }
        if (fsetxattr(out, name, valueBuffer, static_cast<std::size_t>(bytes), 0) != 0) {
            if (errno == EOPNOTSUPP) return 0;
            return errno;
        }
    }
    return 0;
}

// The permission bits a copy may carry. The set-user-id and set-group-id
// bits only stay where the new item already has the source's owner and
// group: the copy belongs to whoever runs the program until the rights of
// the source are set on it, and a set-id program of someone else must never
// become one of that user meanwhile. The rights pass sets the bits again
// with the owner.
mode_t CarriedBits(const struct statx& source, uid_t owner, gid_t group) {
    mode_t bits = source.stx_mode & 07777;
    if (source.stx_uid != owner) bits &= ~S_ISUID;
    if (source.stx_gid != group) bits &= ~S_ISGID;
    return bits;
}

void TimesOf(const struct statx& sx, struct timespec times[2]) {
    times[0].tv_sec = sx.stx_atime.tv_sec;
    times[0].tv_nsec = sx.stx_atime.tv_nsec;
    times[1].tv_sec = sx.stx_mtime.tv_sec;
    times[1].tv_nsec = sx.stx_mtime.tv_nsec;
}

bool Compressed(const struct statx& sx) {
    return (sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) != 0 && (sx.stx_attributes & STATX_ATTR_COMPRESSED) != 0;
}

// Opens the regular file behind `pathFd` for reading. The same item, never
// another one put at the name meanwhile; without /proc, the name is opened
// and checked to be the same item.
int OpenForReading(int pathFd, const std::string& path, const struct statx& sx) {
    int fd = ReopenDescriptor(pathFd, O_RDONLY);
    if (fd >= 0 || errno != ENOENT || access("/proc/self/fd", F_OK) == 0) return fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != sx.stx_ino ||
        major(st.st_dev) != sx.stx_dev_major || minor(st.st_dev) != sx.stx_dev_minor) {
        close(fd);
        errno = EAGAIN;  // the name changed while it was copied
        return -1;
    }
    return fd;
}

struct CopyFailure {
    int err;
    bool atDestination;  // the error concerns the destination side
};

// A regular file, into a new temporary file `temp`.
CopyFailure CopyRegular(int pathFd, const std::string& from, const struct statx& sx, const Place& place,
                        std::string& temp) {
    int in = OpenForReading(pathFd, from, sx);
    if (in < 0) return {errno, false};
    int out = MakeTemporary(place, temp, [&place](const char* name) {
        return openat(place.folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (out < 0) {
        int err = errno;
        close(in);
        temp.clear();
        return {err, true};
    }

    // A new file may have taken the compression flag of its folder. It gets
    // the source's state before any data is written, so that the data is
    // written the way the source keeps it (compressed on btrfs). The
    // compression step sets and reports the flag again afterwards.
    int flags = 0;
    if (ioctl(out, FS_IOC_GETFLAGS, &flags) == 0 && ((flags & FS_COMPR_FL) != 0) != Compressed(sx))
        SetCompressionFlag(out, Compressed(sx), false);

    CopyFailure failure = {0, true};
    int err = CopyData(in, out, sx, place.path);
    if (err == 0) err = CopyUserAttributes(in, out);
    if (err == 0) {
        mode_t bits = sx.stx_mode & 07777;
        if ((bits & (S_ISUID | S_ISGID)) != 0) {
            struct stat made;
            bits = fstat(out, &made) == 0 ? CarriedBits(sx, made.st_uid, made.st_gid) : bits & ~(S_ISUID | S_ISGID);
        }
        if (fchmod(out, bits) != 0) err = errno;
    }
    if (err == 0) {
        struct timespec times[2];
        TimesOf(sx, times);
        if (futimens(out, times) != 0) err = errno;
    }
    if (close(out) != 0 && err == 0 && errno != EINTR) err = errno;
    close(in);
    failure.err = err;
    return failure;
}

// A symbolic link: a new link with the same target text.
CopyFailure CopyLink(int pathFd, const struct statx& sx, const Place& place, std::string& temp) {
    std::size_t room = static_cast<std::size_t>(sx.stx_size) + 1;
    std::string target;
    for (;;) {
        target.resize(room);
        ssize_t n = readlinkat(pathFd, "", target.data(), room);
        if (n < 0) return {errno, false};
        if (static_cast<std::size_t>(n) < room) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        room *= 2;  // the link was changed meanwhile and grew
    }
    int r = MakeTemporary(place, temp,
                          [&target, &place](const char* name) { return symlinkat(target.c_str(), place.folder, name); });
    if (r < 0) {
        int err = errno;
        temp.clear();
        return {err, true};
    }
    struct timespec times[2];
    TimesOf(sx, times);
    if (utimensat(place.folder, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return {errno, true};
    return {0, true};
}

// A FIFO, socket or device node: made anew, never opened.
CopyFailure CopySpecial(const struct statx& sx, const Place& place, std::string& temp) {
    mode_t type = sx.stx_mode & S_IFMT;
    dev_t device = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    int r = MakeTemporary(place, temp, [type, device, &place](const char* name) {
        return mknodat(place.folder, name, type | 0600, device);
    });
    if (r < 0) {
        int err = errno;
        temp.clear();
        return {err, true};
    }
    mode_t bits = sx.stx_mode & 07777;
    if ((bits & (S_ISUID | S_ISGID)) != 0) bits = CarriedBits(sx, geteuid(), getegid());
    if (fchmodat(place.folder, temp.c_str(), bits, AT_SYMLINK_NOFOLLOW) != 0)
        return {errno, true};
    struct timespec times[2];
    TimesOf(sx, times);
    if (utimensat(place.folder, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return {errno, true};
    return {0, true};
}

// Puts the finished copy under its name: over what stands there, or, with
// `failIfExists`, only where nothing does.
int PutInPlace(const Place& place, const std::string& temp, bool failIfExists) {
    const char* to = place.name.c_str();
    if (!failIfExists) return renameat(place.folder, temp.c_str(), place.folder, to) == 0 ? 0 : errno;
    if (renameat2(place.folder, temp.c_str(), place.folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a new hard link fails as
    // well when the name is taken.
    if (linkat(place.folder, temp.c_str(), place.folder, to, 0) != 0) return errno;
    unlinkat(place.folder, temp.c_str(), 0);
    return 0;
}

}  // namespace

}  // namespace posix

using namespace posix;

BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    if (SeamFails(SeamCall::CopyFileW, existingName)) return FALSE;
    std::string from;
    std::string to;
    if (!LinuxPath(existingName, from) || !LinuxPath(newName, to)) return FALSE;
    if (!Buffers()) return FailWith(ERROR_NOT_ENOUGH_MEMORY);

    int pathFd;
    do {
        pathFd = open(from.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (pathFd < 0 && errno == EINTR);
    if (pathFd < 0) return FailErrnoAt(errno, from);
    struct statx sx;
    unsigned want = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_ATIME | STATX_MTIME | STATX_SIZE | STATX_INO | STATX_BLOCKS;
    if (statx(pathFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, want, &sx) != 0) {
        int err = errno;
        close(pathFd);
        return FailErrnoAt(err, from);
    }
    if (S_ISDIR(sx.stx_mode)) {
        close(pathFd);
        return FailWith(ERROR_ACCESS_DENIED);  // a folder is no file to copy
    }

    // The destination's folder is reached without following a link: the
    // copy, its temporary file and the rename all happen in that folder.
    std::string named = to;
    HeldFolder held;
    if (!ReachToChange(to, held)) {
        int err = errno;
        close(pathFd);
        return FailErrnoAt(err, named);
    }
    Place place;
    place.path = FolderOf(named);
    if (held.fd >= 0) {
        place.folder = held.fd;
        place.name = held.name;
    } else {
        place.folder = AT_FDCWD;
        place.prefix = place.path == "/" ? "/" : place.path + "/";
        place.name = named;
    }
    std::string temp;
    CopyFailure failure;
    if (S_ISREG(sx.stx_mode))
        failure = CopyRegular(pathFd, from, sx, place, temp);
    else if (S_ISLNK(sx.stx_mode))
        failure = CopyLink(pathFd, sx, place, temp);
    else
        failure = CopySpecial(sx, place, temp);
    close(pathFd);

    if (failure.err == 0) {
        failure.err = PutInPlace(place, temp, failIfExists != FALSE);
        failure.atDestination = true;
        if (failure.err == 0) return TRUE;
    }
    if (!temp.empty()) unlinkat(place.folder, temp.c_str(), 0);
    if (failure.atDestination) return FailErrnoAt(failure.err, named);
    return FailErrnoAt(failure.err, from);
}

}  // namespace aclone
