// CopyFileW: one item copied to a new name.
//
// A regular file is copied into an unnamed file (O_TMPFILE) in the
// destination folder and given a name only once it is complete: under its
// own name where none stands there, else under a temporary name, flushed,
// and renamed over the old file. So whatever ends the run, a file is whole
// or its old self. Before it has a name the new file receives, through its
// own descriptor, the source's data as it was when the source was opened
// (shared extents where the file system can, else copy_file_range, else
// read and write), user.* extended attributes, owner and group, access ACL,
// permission bits, privileged attributes and times, as far as the run may
// set them. Where a file system has no unnamed files, a named temporary
// file is used, and a signal that ends the run removes it first. A run
// ended where no signal handler runs (SIGKILL, a crash) may leave a
// temporary name: the folder and the item are marked first, so that the
// next copy into that folder removes it (temporary.cpp).
//
// A symbolic link is copied as a link with the same target text and its own
// privileged attributes (trusted.*, security.*); a FIFO, socket or device
// node is made anew and never opened. Nothing is followed through a link:
// both items are reached from the held folders of the run, and the new item
// is linked or renamed in its held folder over whatever stands at the name. A copy never replaces a file the program has open
// for writing (its log).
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

namespace aclone::posix {

namespace {

constexpr std::size_t CopyBufferBytes = 1 << 20;
constexpr unsigned long long LongCopyBytes = 8 << 20;  // a copy that may take more than a moment
constexpr std::size_t AttributeBufferBytes = LargestAttribute;  // the largest xattr value and name list

// Scratch space of the copy, allocated on first use and kept: no allocation
// per file. Each thread has its own (the workers of prepare.cpp copy too).
thread_local char* copyBuffer = nullptr;
thread_local char* nameBuffer = nullptr;
thread_local char* valueBuffer = nullptr;

bool Buffers() {
    if (copyBuffer == nullptr) copyBuffer = static_cast<char*>(std::malloc(CopyBufferBytes));
    if (nameBuffer == nullptr) nameBuffer = static_cast<char*>(std::malloc(AttributeBufferBytes));
    if (valueBuffer == nullptr) valueBuffer = static_cast<char*>(std::malloc(AttributeBufferBytes));
    return copyBuffer != nullptr && nameBuffer != nullptr && valueBuffer != nullptr;
}

// Where the copy goes: its folder (held open, or named by its path) and the
// destination's name there. Every call on the new item is made relative to
// `folder`, so that it lands in that very folder.
struct Place {
    int folder;          // a descriptor of the folder, or AT_FDCWD
    std::string prefix;  // what goes before a name: "" in a held folder, else the folder's path and "/"
    std::string name;    // the destination, relative to `folder`
    std::string path;    // the folder's path (for the record of where cloning fails)
    unsigned long serial = 0;  // the holding of the held folder; 0: none kept
    bool givesAcl = true;  // the folder gives new files an ACL of their own
    bool flushed = false;  // the new file is written out already (prepare.cpp)
    bool replaces = false;  // a name stood there when the copy was made ahead (prepare.cpp)
};

// Creates a new item under a fresh temporary name `temp` (with the place's
// prefix) with `make`, which returns a descriptor (or 0 for an item without
// one) or -1 with errno. Retries on a name that is taken. The folder is
// marked first (temporary.cpp): as the folder of that very name, unless
// `marksItself` (`make` marks the item through its descriptor; the folder's
// mark then stays for the next such item).
template <typename Make>
int MakeTemporary(const Place& place, std::string& temp, Make make, bool marksItself = false) {
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        NewTemporaryName(name);
        temp = place.prefix;
        temp += name;
        if (place.folder != AT_FDCWD) {
            if (marksItself)
                KeepFolderMarked(place.folder, place.serial);
            else
                MarkFolder(place.folder, name.c_str());
        }
        ArmPendingItem(place.folder, temp.c_str());
        int r = make(temp.c_str());
        if (r >= 0) return r;
        DisarmPendingItem();
        if (errno != EEXIST) return r;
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
thread_local NoClone noClone;  // each worker learns it for itself

// Copies the bytes [start, end) of `in` to the same place in `out`: by
// copy_file_range while the two files allow it (*rangeCopy), else by reading
// and writing. Ends early, without error, where the source ends; *reached
// is where the bytes written end.
int CopyRange(int in, int out, off_t start, off_t end, bool* rangeCopy, off_t* reached, unsigned long long* written) {
    off_t inAt = start;
    off_t outAt = start;
    *reached = start;
    while (inAt < end) {
        FlushWrittenFilesIfDue();  // the log follows a long copy
        ProgressAt(*written, static_cast<unsigned long long>(inAt));
        off_t left = end - inAt;
        if (*rangeCopy) {
            std::size_t most = ProgressPiece(std::size_t(64) << 20);
            std::size_t want = left < static_cast<off_t>(most) ? static_cast<std::size_t>(left) : most;
            ssize_t n = sys::copy_file_range(in, &inAt, out, &outAt, want, 0);
            *reached = outAt;
            if (n > 0) {
                *written += static_cast<unsigned long long>(n);
                continue;  // both offsets have moved on
            }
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
            ssize_t w = sys::pwrite(out, copyBuffer + done, static_cast<std::size_t>(n - done), outAt + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        inAt += n;
        outAt += n;
        *reached = outAt;
        *written += static_cast<unsigned long long>(n);
    }
    return 0;
}

// Shares the source's extents up to `size`: 0, or errno. A range that ends
// where the file ends is shared as it is; a file that has grown or shrunk
// since it was opened (the range is refused) is shared whole and cut to
// `size`.
int CloneData(int in, int out, off_t size) {
    struct file_clone_range range = {};
    range.src_fd = in;
    range.src_length = static_cast<__u64>(size);
    if (ioctl(out, FICLONERANGE, &range) == 0) return 0;
    if (errno != EINVAL) return errno;
    if (ioctl(out, FICLONE, in) != 0) return errno;
    return sys::ftruncate(out, size) == 0 ? 0 : errno;
}

// The bytes of data of `in` below `size`, its holes left out (a file with
// as many blocks as its size asks for holds no hole worth the look).
unsigned long long DataBytes(int in, const struct statx& sx, off_t size) {
    bool sparse = (sx.stx_mask & STATX_BLOCKS) != 0 && sx.stx_blocks * 512 < sx.stx_size;
    if (!sparse) return static_cast<unsigned long long>(size);
    unsigned long long bytes = 0;
    for (off_t at = 0; at < size;) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) return errno == ENXIO ? bytes : bytes + static_cast<unsigned long long>(size - at);
        if (data >= size) break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        bytes += static_cast<unsigned long long>(hole - data);
        at = hole;
    }
    return bytes;
}

// Data by shared extents, else copy_file_range, else read and write: the
// file as it was when it was opened (`sx`: its size and blocks then), never
// more than that size, however it grows meanwhile; the copy has that size
// even where the file shrank meanwhile. The holes of a sparse file stay
// holes, found over that size only. *written: the bytes of data written
// (shared extents: the data they hold).
int CopyData(int in, int out, const struct statx& sx, const std::string& folder, unsigned long long* written) {
    off_t size = static_cast<off_t>(sx.stx_size);
    *written = 0;
    if (size == 0) return 0;
    dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    bool tryClone = !(noClone.known && noClone.device == device && noClone.folder == folder);
    int err = tryClone ? CloneData(in, out, size) : EXDEV;
    if (err == 0) {
        *written = DataBytes(in, sx, size);
        return 0;
    }
    if (err == ENOSPC || err == EDQUOT || err == EIO) return err;
    if (tryClone && (err == EXDEV || err == EOPNOTSUPP || err == ENOTTY || err == EINVAL)) {
        noClone.known = true;
        noClone.device = device;
        noClone.folder = folder;
    }

    bool rangeCopy = true;
    off_t reached = 0;
    bool sparse = (sx.stx_mask & STATX_BLOCKS) != 0 && sx.stx_blocks * 512 < sx.stx_size;
    if (!sparse) {
        err = CopyRange(in, out, 0, size, &rangeCopy, &reached, written);
        if (err != 0 || reached == size) return err;
        return sys::ftruncate(out, size) == 0 ? 0 : errno;  // the file shrank meanwhile
    }

    // Only the parts that hold data, then the size: the rest reads as zeros.
    for (off_t at = 0; at < size;) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            err = CopyRange(in, out, at, size, &rangeCopy, &reached, written);  // no hole lookup here: every byte
            if (err != 0) return err;
            break;
        }
        if (data >= size) break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        err = CopyRange(in, out, data, hole, &rangeCopy, &reached, written);
        if (err != 0) return err;
        at = hole;
    }
    return sys::ftruncate(out, size) == 0 ? 0 : errno;
}

// The names of the extended attributes of `in`, into nameBuffer: their
// bytes, or -1 with errno.
ssize_t ListNames(int in) {
    return ReadSmallFirst(nameBuffer, AttributeBufferBytes,
                          [in](char* list, std::size_t size) { return flistxattr(in, list, size); });
}

// The value of the attribute `name` of `in`, into valueBuffer: its bytes, or
// -1 with errno.
ssize_t ReadValue(int in, const char* name) {
    return ReadSmallFirst(valueBuffer, AttributeBufferBytes,
                          [in, name](char* value, std::size_t size) { return fgetxattr(in, name, value, size); });
}

// Whether the source's names in nameBuffer (`listed` bytes) hold `wanted`.
bool Listed(ssize_t listed, const char* wanted) {
    return listed > 0 && HasAttribute({nameBuffer, static_cast<std::size_t>(listed)}, wanted);
}

// The user.* extended attributes of `in` (its `listed` names), set on `out`.
// A destination that keeps no user attributes at all takes none; any other
// failure is the copy's.
int GiveUserAttributes(int in, int out, ssize_t listed, CopyLearned& learned) {
    for (ssize_t at = 0; at < listed;) {
        const char* name = nameBuffer + at;
        std::size_t length = std::strlen(name);
        at += static_cast<ssize_t>(length) + 1;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t bytes = ReadValue(in, name);
        if (bytes < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return errno;
        }
        if (sys::fsetxattr(out, name, valueBuffer, static_cast<std::size_t>(bytes), 0) != 0) {
            learned.complete = false;
            int err = AttributeWriteErrno(out);  // a value too large for this file system: E2BIG
            return err == EOPNOTSUPP ? 0 : err;
        }
        learned.givenNames.append(name, length + 1);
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

// The rights of the source file `in`, given to the new file `out` through
// its own descriptor: owner and group, the access ACL (removed when the
// source has none, since the folder's default ACL may have given the new
// file one), the permission bits, then the privileged attributes, which a
// change of owner would clear. What the run may not set (another owner, a
// privileged attribute without the privilege) is left as it is, to the
// rights pass, which reports it. 0, or an errno value when even the
// permission bits cannot be set.
int GiveRights(int in, int out, const struct statx& sx, const struct statx& made, ssize_t listed, bool givesAcl,
               CopyLearned& learned) {
    uid_t owner = made.stx_uid;
    gid_t group = made.stx_gid;
    if ((owner != sx.stx_uid || group != sx.stx_gid) && sys::fchown(out, sx.stx_uid, sx.stx_gid) == 0) {
        owner = sx.stx_uid;
        group = sx.stx_gid;
    }
    // Whether the copy ends with every right of the source, as it is.
    bool all = owner == sx.stx_uid && group == sx.stx_gid;
    ssize_t n = Listed(listed, AccessAclName) ? ReadValue(in, AccessAclName) : -1;
    if (n >= 0) {
        if (sys::fsetxattr(out, AccessAclName, valueBuffer, static_cast<std::size_t>(n), 0) == 0)
            learned.givenNames.append(AccessAclName, sizeof AccessAclName);
        else
            learned.complete = all = false;
    } else if (Listed(listed, AccessAclName)) {
        all = false;  // listed, and not read
    } else if (givesAcl || all) {
        // Removed where the folder gives new files an ACL; and also where it
        // did not when it was asked, for a copy that may skip the rights
        // pass: only then is it sure to have none.
        if (sys::fremovexattr(out, AccessAclName) != 0 && errno != ENODATA && (givesAcl || errno != EOPNOTSUPP))
            learned.complete = all = false;
    }
    mode_t bits = CarriedBits(sx, owner, group);
    if (sys::fchmod(out, bits) != 0) return errno;
    all = all && bits == (sx.stx_mode & 07777);

    for (ssize_t at = 0; at < listed;) {
        const char* name = nameBuffer + at;
        std::size_t length = std::strlen(name);
        at += static_cast<ssize_t>(length) + 1;
        if (!CarriedAttribute(name)) continue;
        ssize_t bytes = ReadValue(in, name);
        if (bytes >= 0 && sys::fsetxattr(out, name, valueBuffer, static_cast<std::size_t>(bytes), 0) == 0)
            learned.givenNames.append(name, length + 1);
        else
            learned.complete = all = false;
    }
    learned.rightsGiven = all;
    return 0;
}

struct CopyFailure {
    int err;
    bool atDestination;  // the error concerns the destination side
};

// Makes the new file: unnamed where the file system can (*unnamed), else
// under a fresh temporary name `temp`. A descriptor, or -1 with errno.
int NewFile(const Place& place, std::string& temp, bool* unnamed) {
    const char* folder = place.prefix.empty() ? "." : place.prefix.c_str();
    int out = OpenAt(place.folder, folder, O_TMPFILE | O_WRONLY, 0600);
    *unnamed = out >= 0;
    if (out >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return out;
    return MakeTemporary(place, temp, [&place](const char* name) {
        return OpenAt(place.folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    });
}

// A regular file, open in `in`, into the new file open in *out: all that
// the copy gives it before it has a name.
CopyFailure FillNewFile(int in, const struct statx& sx, const Place& place, const int* out, CopyLearned& learned);

// A regular file, open in `in`, into a new file left open in *out.
CopyFailure CopyRegular(int in, const struct statx& sx, const Place& place, std::string& temp, int* out,
                        bool* unnamed, CopyLearned& learned) {
    *out = NewFile(place, temp, unnamed);
    if (*out < 0) {
        temp.clear();
        return {errno, true};
    }
    return FillNewFile(in, sx, place, out, learned);
}

CopyFailure FillNewFile(int in, const struct statx& sx, const Place& place, const int* out, CopyLearned& learned) {
    struct statx made;
    if (statx(*out, "", AT_EMPTY_PATH, STATX_UID | STATX_GID, &made) != 0) return {errno, true};

    // A new file may have taken the compression flag of its folder. It gets
    // the source's state before any data is written, so that the data is
    // written the way the source keeps it (compressed on btrfs). The
    // compression step sets and reports the flag again afterwards.
    bool inherited = Compressed(made);
    if (!CompressionKnown(made)) {
        int flags = 0;
        inherited = ioctl(*out, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL) != 0;
    }
    if (inherited != Compressed(sx)) SetCompressionFlag(*out, Compressed(sx), false);

    int err = CopyData(in, *out, sx, place.path, &learned.written);
    ssize_t listed = 0;
    if (err == 0) {
        listed = ListNames(in);
        if (listed < 0) {
            err = errno == EOPNOTSUPP ? 0 : errno;
            listed = 0;
        }
    }
    if (err == 0) {
        learned.sourceNames.assign(nameBuffer, static_cast<std::size_t>(listed));
        err = GiveUserAttributes(in, *out, listed, learned);
    }
    if (err == 0) err = GiveRights(in, *out, sx, made, listed, place.givesAcl, learned);
    if (err == 0) {
        struct timespec times[2];
        TimesOf(sx, times);
        if (sys::futimens(*out, times) != 0) err = errno;
    }
    return {err, true};
}

// The privileged attributes of the source link held in `from` given to the
// new link `name` in the place's folder, through the entries in /proc of
// path-only descriptors, which name the links themselves. The new link is
// taken only where it is the one just made (a link of the runner's, with
// one name and the same target text). What cannot be set is left to the
// rights pass, which reports it.
void GiveLinkAttributes(int from, const Place& place, const char* name, const std::string& target) {
    ssize_t listed = ReadSmallFirst(nameBuffer, AttributeBufferBytes, [from](char* list, std::size_t size) {
        return listxattr(ProcName(from).text, list, size);
    });
    if (listed <= 0) return;
    bool any = false;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(nameBuffer + at)) + 1)
        any = any || CarriedAttribute(nameBuffer + at);
    if (!any) return;
    struct stat st;
    int to = OpenPathOnly(place.folder, name, O_NOFOLLOW, &st);
    if (to < 0) return;
    std::string text(target.size() + 1, '\0');
    ssize_t n = -1;
    if (S_ISLNK(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
        n = readlinkat(to, "", text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) != target.size() || text.compare(0, target.size(), target) != 0) {
        close(to);
        return;
    }
    for (ssize_t at = 0; at < listed;) {
        const char* attribute = nameBuffer + at;
        at += static_cast<ssize_t>(std::strlen(attribute)) + 1;
        if (!CarriedAttribute(attribute)) continue;
        ssize_t bytes = ReadSmallFirst(valueBuffer, AttributeBufferBytes, [from, attribute](char* value, std::size_t size) {
            return getxattr(ProcName(from).text, attribute, value, size);
        });
        if (bytes >= 0) sys::setxattr(ProcName(to).text, attribute, valueBuffer, static_cast<std::size_t>(bytes), 0);
    }
    close(to);
}

// A symbolic link: a new link with the same target text, and the source
// link's own privileged attributes.
CopyFailure CopyLink(int pathFd, const struct statx& sx, const Place& place, std::string& temp) {
    std::string target;
    if (int err = ReadLinkText(pathFd, "", static_cast<std::size_t>(sx.stx_size) + 1, target); err != 0)
        return {err, false};
    int r = MakeTemporary(place, temp,
                          [&target, &place](const char* name) { return symlinkat(target.c_str(), place.folder, name); });
    if (r < 0) {
        int err = errno;
        temp.clear();
        return {err, true};
    }
    GiveLinkAttributes(pathFd, place, temp.c_str(), target);
    struct timespec times[2];
    TimesOf(sx, times);
    if (sys::utimensat(place.folder, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return {errno, true};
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
    if (sys::fchmodat(place.folder, temp.c_str(), bits, AT_SYMLINK_NOFOLLOW) != 0)
        return {errno, true};
    struct timespec times[2];
    TimesOf(sx, times);
    if (sys::utimensat(place.folder, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return {errno, true};
    return {0, true};
}

// Gives the unnamed file `out` the name `name` in the place's folder; fails
// with EEXIST where something stands there.
int LinkUnnamed(const Place& place, int out, const char* name) {
    return LinkDescriptor(out, place.folder, name);
}

// The held folder whose flags were asked last (the serial of its holding)
// and whether it keeps its names: the copies that replace files in one
// folder ask once. Only a privileged process can set or clear those flags.
unsigned long namesAskedSerial = 0;
bool namesKept = false;

// Whether the place's folder lets no name be renamed over (append-only or
// immutable): a copy that replaces a file there would only leave its
// temporary name behind.
bool KeepsItsNames(const Place& place) {
    if (place.serial != 0 && place.serial == namesAskedSerial) return namesKept;
    constexpr unsigned long long Flags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx sx;
    bool keeps;
    if (place.folder != AT_FDCWD && statx(place.folder, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 &&
        (sx.stx_attributes_mask & Flags) == Flags) {
        keeps = (sx.stx_attributes & Flags) != 0;
    } else {
        int fd = place.folder == AT_FDCWD ? OpenAt(AT_FDCWD, place.path.c_str(), O_RDONLY | O_DIRECTORY)
                                          : ReopenDescriptor(place.folder, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        keeps = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
        close(fd);
    }
    namesAskedSerial = place.serial;
    namesKept = keeps;
    return keeps;
}

// Puts the finished copy under its name: over what stands there, or, with
// `failIfExists`, only where nothing does. A copy that replaces a file is
// flushed first (with the copies made ahead that replace files too, where
// they are complete: FlushBeforeReplacing), so that the old file is never
// lost to a half-written one.
// `out`: the new file's descriptor (-1 for a link or special item), which
// is unnamed when `unnamed` is set (temp is then empty). An unnamed file
// that replaces another takes a temporary name first: marked as that name
// (temporary.cpp), then flushed, linked under it and renamed, and unmarked
// once it has its own name.
int PutInPlace(const Place& place, std::string& temp, bool failIfExists, int out, bool unnamed) {
    const char* to = place.name.c_str();
    if (unnamed) {
        // A copy made ahead found a name there: it goes under a temporary
        // name and is renamed over it (which also gives it the name where
        // that was removed meanwhile), unless no name can be renamed over.
        bool renamedOver = place.replaces && !failIfExists && !KeepsItsNames(place);
        int err = renamedOver ? EEXIST : LinkUnnamed(place, out, to);
        if (err != EEXIST || failIfExists) return err;
        if (KeepsItsNames(place)) return EPERM;
        bool flushed = place.flushed;  // a copy made ahead may be written out already
        std::size_t prefix = place.prefix.size();
        if (MakeTemporary(
                place, temp,
                [&place, out, &flushed, prefix](const char* name) {
                    MarkTemporaryFile(out, name + prefix);
                    if (!flushed && FlushBeforeReplacing(out) != 0) return -1;
                    flushed = true;
                    int err = LinkUnnamed(place, out, name);
                    errno = err;
                    return err == 0 ? 0 : -1;
                },
                true) < 0)
            return errno;
        if (sys::renameat(place.folder, temp.c_str(), place.folder, to) != 0) return errno;
        temp.clear();  // gone with the rename
        UnmarkTemporaryFile(out);
        return 0;
    } else if (out >= 0 && !failIfExists && sys::fsync(out) != 0) {
        return errno;
    }
    if (!failIfExists) return sys::renameat(place.folder, temp.c_str(), place.folder, to) == 0 ? 0 : errno;
    if (sys::renameat2(place.folder, temp.c_str(), place.folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a new hard link fails as
    // well when the name is taken.
    if (sys::linkat(place.folder, temp.c_str(), place.folder, to, 0) != 0) return errno;
    sys::unlinkat(place.folder, temp.c_str(), 0);
    return 0;
}

// The source as its listing found it, or as it is now, in *sx: no folder.
// FALSE with the last error set.
BOOL ExamineSource(const Reached& from, struct statx* sx) {
    struct statx* known = nullptr;
    if (int err = StatOf(from, &known); err != 0) return FailOn(err, from);
    *sx = *known;
    if (!StillAsListed(from, sx->stx_mode)) return FALSE;
    if (S_ISDIR(sx->stx_mode)) return FailWith(ERROR_ACCESS_DENIED);  // a folder is no file to copy
    return TRUE;
}

// Opens the source. A file is opened to be read, never blocking, into *in;
// it must be that very file (a link or anything else put at its name
// meanwhile is not), and its size and blocks in *sx become those it has now
// that it is open: it is copied as it was then. Another item is held by a
// path-only descriptor in *pathFd and never opened. FALSE with the last
// error set, nothing open.
BOOL OpenSource(const Reached& from, struct statx* sx, int* in, int* pathFd) {
    struct stat st;
    if (S_ISREG(sx->stx_mode)) {
        *in = OpenReached(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (*in < 0) return FailOn(errno == ELOOP ? ENOENT : errno, from);
        if (fstat(*in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != sx->stx_ino ||
            major(st.st_dev) != sx->stx_dev_major || minor(st.st_dev) != sx->stx_dev_minor) {
            close(*in);
            *in = -1;
            return FailWith(ERROR_FILE_NOT_FOUND);  // no longer the file that was found
        }
        sx->stx_size = static_cast<__u64>(st.st_size);
        sx->stx_blocks = static_cast<__u64>(st.st_blocks);
        sx->stx_mask |= STATX_SIZE | STATX_BLOCKS;
        return TRUE;
    }
    *pathFd = OpenPathOnly(from.folder, from.name.c_str(), O_NOFOLLOW, &st);
    if (*pathFd < 0) return FailOn(errno, from);
    if ((st.st_mode & S_IFMT) != (sx->stx_mode & S_IFMT)) {
        close(*pathFd);
        *pathFd = -1;
        return FailWith(ERROR_FILE_NOT_FOUND);
    }
    return TRUE;
}

void CloseSource(int* in, int* pathFd) {
    if (*in >= 0) close(*in);
    if (*pathFd >= 0) close(*pathFd);
    *in = *pathFd = -1;
}

// The place of the copy of the reached destination `to`.
void PlaceOf(const Reached& to, Place& place) {
    place.folder = to.folder;
    place.path = FolderOf(to.path);
    place.name = to.name;
    place.serial = to.serial;
    if (to.folder == AT_FDCWD) place.prefix = place.path == "/" ? "/" : place.path + "/";
}

// The copy of the source by its kind, still without its name: a regular
// file (open in `in`) into a new file left open in *out, a link or another
// item (held in `pathFd`) under the temporary name `temp`.
CopyFailure MakeCopy(int in, int pathFd, const struct statx& sx, const Reached& to, Place& place, std::string& temp,
                     int* out, bool* unnamed, CopyLearned& learned) {
    if (S_ISREG(sx.stx_mode)) {
        place.givesAcl = GivesNewItemsAnAcl(to);
        return CopyRegular(in, sx, place, temp, out, unnamed, learned);
    }
    if (S_ISLNK(sx.stx_mode)) return CopyLink(pathFd, sx, place, temp);
    return CopySpecial(sx, place, temp);
}

// What the calls that follow on the two files would ask again: the source's
// attribute names, the new file's statx and the attributes it was given.
void NoteWhatIsKnown(const Reached& from, const struct statx& sx, const Reached& to, int out,
                     const CopyLearned& learned) {
    Known& source = KnownAbout(from);
    source.names = true;
    source.list = learned.sourceNames;
    Known& copy = KnownAbout(to);
    copy.stat = StatAt(out, "", &copy.sx) == 0;
    copy.names = learned.complete;
    copy.list = learned.givenNames;
    // Named with every right of its source: the rights pass finds it so
    // while its change time is this one (madewithrights.cpp).
    if (copy.stat && learned.complete && learned.rightsGiven && to.below) NoteMadeWithRights(copy.sx, sx);
}

// Gives the finished copy `out` (or the item under `temp`) of the source
// `from` (examined: sx) its name, notes what is known of it, closes it and
// ends the copy: what CopyFileW returns, with the last error set.
// `failure`: how making the copy ended.
BOOL NameCopy(const Reached& from, const struct statx& sx, const Reached& to, const Place& place, std::string& temp,
              BOOL failIfExists, int out, bool unnamed, const CopyLearned& learned, CopyFailure failure) {
    if (failure.err == 0) {
        failure.err = PutInPlace(place, temp, failIfExists != FALSE, out, unnamed);
        failure.atDestination = true;
    }
    if (failure.err == 0 && out >= 0) NoteWhatIsKnown(from, sx, to, out, learned);
    if (out >= 0 && close(out) != 0 && failure.err == 0 && errno != EINTR) failure.err = errno;
    if (failure.err != 0 && !temp.empty()) sys::unlinkat(place.folder, temp.c_str(), 0);
    DisarmPendingItem();
    UnmarkFolder();
    if (failure.err == 0) {
        lastCopyBytes = out >= 0 ? learned.written : 0;
        return TRUE;
    }
    if (failure.atDestination) return FailOn(failure.err, to);
    return FailOn(failure.err, from);
}

// The copy of the source `from` (examined: sx) that a worker made ahead of
// its turn (prepare.cpp), given its name as CopyFileW gives a copy its name:
// TRUE or FALSE as CopyFileW returns, or -1 where there is no such copy to
// use (nothing has been done then, and the file is copied now).
int NamePreparedCopy(const Reached& from, const struct statx& sx, const WCHAR* newName, BOOL failIfExists) {
    if (!HasPreparedCopies()) return -1;
    Reached to;
    if (!ReachItem(newName, to)) return -1;
    if (IsWritten(to.folder, to.name.c_str())) return -1;
    PreparedCopy copy;
    if (!TakePreparedCopy(from, sx, to, copy)) return -1;
    ForgetAbout(to);
    SweepFolderOf(to);  // what a run that ended there left
    Place place;
    PlaceOf(to, place);
    place.flushed = copy.flushed;
    place.replaces = copy.replaces;
    std::string temp;
    return NameCopy(from, sx, to, place, temp, failIfExists, copy.out, true, copy.learned, {0, true});
}

}  // namespace

int FillPreparedCopy(int in, const struct statx& sx, int folder, const std::string& folderPath, bool givesAcl,
                     PreparedCopy& copy) {
    if (!Buffers()) return ENOMEM;
    Place place;
    place.folder = folder;
    place.path = folderPath;
    place.givesAcl = givesAcl;
    return FillNewFile(in, sx, place, &copy.out, copy.learned).err;
}

std::string FolderOf(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void FreeCopyBuffers() {
    std::free(copyBuffer);
    std::free(nameBuffer);
    std::free(valueBuffer);
    copyBuffer = nameBuffer = valueBuffer = nullptr;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

namespace {

// The copy of CopyFileW.
BOOL CopyItem(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    Reached from;
    Reached to;
    if (!ReachItem(existingName, from)) return FALSE;
    if (!Buffers()) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    struct statx sx;
    if (!ExamineSource(from, &sx)) return FALSE;
    if (S_ISREG(sx.stx_mode)) {
        int named = NamePreparedCopy(from, sx, newName, failIfExists);
        if (named >= 0) return named;
    }
    int in = -1;
    int pathFd = -1;
    if (!OpenSource(from, &sx, &in, &pathFd)) return FALSE;
    // The lines so far are in the log before a copy that may take long.
    if (sx.stx_size >= LongCopyBytes) FlushWrittenFiles();

    // The destination's folder is reached without following a link: the
    // copy, its temporary name and the rename all happen in that folder.
    if (!ReachItem(newName, to)) {
        CloseSource(&in, &pathFd);
        return FALSE;
    }
    ForgetAbout(to);
    SweepFolderOf(to);  // what a run that ended there left
    if (IsWritten(to.folder, to.name.c_str())) {
        CloseSource(&in, &pathFd);
        return FailWith(ERROR_SHARING_VIOLATION);  // the log of this run
    }
    Place place;
    PlaceOf(to, place);
    std::string temp;
    int out = -1;
    bool unnamed = false;
    CopyLearned learned;
    // A file that takes long tells the program how far its copy is (status.cpp).
    if (S_ISREG(sx.stx_mode)) ProgressBegins(sx.stx_size);
    CopyFailure failure = MakeCopy(in, pathFd, sx, to, place, temp, &out, &unnamed, learned);
    ProgressDone();
    CloseSource(&in, &pathFd);
    return NameCopy(from, sx, to, place, temp, failIfExists, out, unnamed, learned, failure);
}

}  // namespace

BOOL ExamineCopySource(const WCHAR* existingName) {
    lastCopyBytes = 0;
    // The copy's own faults: this is the part of the copy that the dry run makes.
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    Reached from;
    if (!ReachItem(existingName, from)) return FALSE;
    struct statx sx;
    if (!ExamineSource(from, &sx)) return FALSE;
    int in = -1;
    int pathFd = -1;
    if (!OpenSource(from, &sx, &in, &pathFd)) return FALSE;
    // What the copy would write: the source's data, its holes left out.
    if (in >= 0) lastCopyBytes = DataBytes(in, sx, static_cast<off_t>(sx.stx_size));
    CloseSource(&in, &pathFd);
    return TRUE;
}

ULONGLONG BytesWrittenByLastCopy() {
    return lastCopyBytes;
}

BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    lastCopyBytes = 0;
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    if (CopyItem(existingName, newName, failIfExists)) return TRUE;
    // The space that the copies made ahead hold is given back, and the copy
    // tried again, so that a volume runs full where it would one file after
    // the other.
    DWORD code = GetLastError();
    if ((code == ERROR_DISK_FULL || code == ERROR_DISK_QUOTA_EXCEEDED) && GiveBackPreparedSpace())
        return CopyItem(existingName, newName, failIfExists);
    return FALSE;
}

}  // namespace aclone

namespace aclone::posix {

unsigned long long lastCopyBytes = 0;

void ForgetCloneFailures() {
    noClone = NoClone();
}

}  // namespace aclone::posix
