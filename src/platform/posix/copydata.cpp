// The fill of a new regular file: the part of a copy that runs on any
// thread, the run's or a worker's (prepare.cpp).
//
// Everything here touches only its arguments and the calling thread's own
// state: its scratch buffers and where it found that extents cannot be
// shared (thread_local). It reaches no item by a name, writes no line, asks
// no box and keeps nothing of the run's; what a copy on the run's thread
// does between the pieces of its data (the flush of the log, the progress
// routine) is what its caller passes in CopyInProgress::pieces, and a worker
// passes none.
//
// A new file, open in CopyInProgress::out and still without its name,
// receives through its own descriptor the source's compression state, its
// data as it was when the source was opened (shared extents where the file
// system can, else copy_file_range, else read and write), its user.*
// extended attributes, owner and group, access ACL, permission bits,
// privileged attributes and times, as far as the run may set them.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

constexpr std::size_t CopyBufferBytes = 1 << 20;
constexpr std::size_t AttributeBufferBytes = LargestAttribute;  // the largest xattr value and name list

// Scratch space of the copy, allocated on first use and kept: no allocation
// per file. Each thread has its own.
thread_local char* copyBuffer = nullptr;
thread_local char* nameBuffer = nullptr;
thread_local char* valueBuffer = nullptr;

// Where sharing extents was last found impossible: files of that device
// copied into that folder. The next copy between the same two places goes
// straight to copy_file_range instead of asking again for every file.
struct NoClone {
    bool known = false;
    dev_t device = 0;
    std::string folder;
};
thread_local NoClone noClone;  // each thread learns it for itself

// The data copy under way from one file to another.
struct DataCopy {
    int in;
    int out;
    const CopyPieces* pieces;  // null: nothing to call between pieces
    bool rangeCopy = true;     // copy_file_range still copies between the two
    off_t reached = 0;         // where the bytes written end
    unsigned long long written = 0;  // the bytes of data written so far
};

// Before each piece: what the caller has the copy call (the log's flush
// when due, the progress of a long copy), where it has any.
void BeforePiece(const DataCopy& data, off_t at) {
    if (data.pieces == nullptr) return;
    data.pieces->flushLog();  // the log follows a long copy
    ProgressAt(data.pieces->progress, data.written, static_cast<unsigned long long>(at));
}

// The largest piece for one call of copy_file_range.
std::size_t MostPerPiece(const DataCopy& data) {
    constexpr std::size_t Most = std::size_t(64) << 20;
    return data.pieces == nullptr ? Most : ProgressPiece(data.pieces->progress, Most);
}

// Copies the bytes [start, end) of the source to the same place in the new
// file: by copy_file_range while the two files allow it, else by reading and
// writing. Ends early, without error, where the source ends.
int CopyRange(DataCopy& data, off_t start, off_t end) {
    off_t inAt = start;
    off_t outAt = start;
    data.reached = start;
    while (inAt < end) {
        BeforePiece(data, inAt);
        off_t left = end - inAt;
        if (data.rangeCopy) {
            std::size_t most = MostPerPiece(data);
            std::size_t want = left < static_cast<off_t>(most) ? static_cast<std::size_t>(left) : most;
            ssize_t n = sys::copy_file_range(data.in, &inAt, data.out, &outAt, want, 0);
            data.reached = outAt;
            if (n > 0) {
                data.written += static_cast<unsigned long long>(n);
                continue;  // both offsets have moved on
            }
            if (n == 0) return 0;
            int err = errno;
            if (err == EINTR) continue;
            if (err != EXDEV && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL && err != EBADF && err != ETXTBSY)
                return err;
            data.rangeCopy = false;  // not between these two files: plain reading and writing
        }
        std::size_t want =
            left < static_cast<off_t>(CopyBufferBytes) ? static_cast<std::size_t>(left) : CopyBufferBytes;
        ssize_t n = sys::pread(data.in, copyBuffer, want, inAt);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = sys::pwrite(data.out, copyBuffer + done, static_cast<std::size_t>(n - done), outAt + done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
        inAt += n;
        outAt += n;
        data.reached = outAt;
        data.written += static_cast<unsigned long long>(n);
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
    if (sys::ficlonerange(out, &range) == 0) return 0;
    if (errno != EINVAL) return errno;
    if (sys::ficlone(out, in) != 0) return errno;
    return sys::ftruncate(out, size) == 0 ? 0 : errno;
}

// Whether the file of statx `sx` has fewer blocks than its size asks for:
// only then does it hold a hole worth the look.
bool Sparse(const struct statx& sx) {
    return (sx.stx_mask & STATX_BLOCKS) != 0 && sx.stx_blocks * 512 < sx.stx_size;
}

// The bytes [0, size) of the source by copy_file_range, else by reading and
// writing: of a sparse file only the parts that hold data, then the size,
// so that the holes stay holes; the copy has that size even where the
// source shrank meanwhile.
int CopyBytes(DataCopy& data, const struct statx& sx, off_t size) {
    if (!Sparse(sx)) {
        int err = CopyRange(data, 0, size);
        if (err != 0 || data.reached == size) return err;
        return sys::ftruncate(data.out, size) == 0 ? 0 : errno;  // the file shrank meanwhile
    }
    // Only the parts that hold data, then the size: the rest reads as zeros.
    for (off_t at = 0; at < size;) {
        off_t found = lseek(data.in, at, SEEK_DATA);
        if (found < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            int err = CopyRange(data, at, size);  // no hole lookup here: every byte
            if (err != 0) return err;
            break;
        }
        if (found >= size) break;
        off_t hole = lseek(data.in, found, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        if (int err = CopyRange(data, found, hole); err != 0) return err;
        at = hole;
    }
    return sys::ftruncate(data.out, size) == 0 ? 0 : errno;
}

// Data by shared extents, else copy_file_range, else read and write: the
// file as it was when it was opened (copy.source: its size and blocks then),
// never more than that size, however it grows meanwhile. The holes of a
// sparse file stay holes, found over that size only. copy.learned.written:
// the bytes of data written (shared extents: the data they hold).
int CopyData(CopyInProgress& copy) {
    const struct statx& sx = copy.source;
    off_t size = static_cast<off_t>(sx.stx_size);
    copy.learned.written = 0;
    if (size == 0) return 0;
    dev_t device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    const std::string& folder = copy.place.path;
    bool tryClone = !(noClone.known && noClone.device == device && noClone.folder == folder);
    int err = tryClone ? CloneData(copy.in, copy.out, size) : EXDEV;
    if (err == 0) {
        copy.learned.written = DataBytes(copy.in, sx, size);
        return 0;
    }
    if (err == ENOSPC || err == EDQUOT || err == EIO) return err;
    if (tryClone && (err == EXDEV || err == EOPNOTSUPP || err == ENOTTY || err == EINVAL)) {
        noClone.known = true;
        noClone.device = device;
        noClone.folder = folder;
    }
    DataCopy data{copy.in, copy.out, copy.pieces};
    err = CopyBytes(data, sx, size);
    copy.learned.written = data.written;
    return err;
}

// The names of the extended attributes of `in`, into nameBuffer: their
// bytes, or -1 with errno.
ssize_t ListNames(int in) {
    return ReadSmallFirst(nameBuffer, AttributeBufferBytes,
                          [in](char* list, std::size_t size) { return sys::flistxattr(in, list, size); });
}

// The value of the attribute `name` of `in`, into valueBuffer: its bytes, or
// -1 with errno.
ssize_t ReadValue(int in, const char* name) {
    return ReadSmallFirst(valueBuffer, AttributeBufferBytes,
                          [in, name](char* value, std::size_t size) { return sys::fgetxattr(in, name, value, size); });
}

// Whether the source's names in nameBuffer (`listed` bytes) hold `wanted`.
bool Listed(ssize_t listed, const char* wanted) {
    return listed > 0 && HasAttribute({nameBuffer, static_cast<std::size_t>(listed)}, wanted);
}

// The user.* extended attributes of the source (its `listed` names), set on
// the new file. A destination that keeps no user attributes at all takes
// none; any other failure is the copy's.
int GiveUserAttributes(CopyInProgress& copy, ssize_t listed) {
    for (ssize_t at = 0; at < listed;) {
        const char* name = nameBuffer + at;
        std::size_t length = std::strlen(name);
        at += static_cast<ssize_t>(length) + 1;
        if (std::strncmp(name, "user.", 5) != 0) continue;
        ssize_t bytes = ReadValue(copy.in, name);
        if (bytes < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return errno;
        }
        if (sys::fsetxattr(copy.out, name, valueBuffer, static_cast<std::size_t>(bytes), 0) != 0) {
            copy.learned.complete = false;
            int err = AttributeWriteErrno(copy.out);  // a value too large for this file system: E2BIG
            return err == EOPNOTSUPP ? 0 : err;
        }
        copy.learned.givenNames.append(name, length + 1);
    }
    return 0;
}

// The access ACL of the source (listed among its `listed` names), given to
// the new file; removed from it where the source has none, since the
// folder's default ACL may have given the new file one. `all`: whether the
// copy has every right of the source so far; false once it misses the ACL.
void GiveAccessAcl(CopyInProgress& copy, ssize_t listed, bool* all) {
    CopyLearned& learned = copy.learned;
    ssize_t n = Listed(listed, AccessAclName) ? ReadValue(copy.in, AccessAclName) : -1;
    if (n >= 0) {
        if (sys::fsetxattr(copy.out, AccessAclName, valueBuffer, static_cast<std::size_t>(n), 0) == 0)
            learned.givenNames.append(AccessAclName, sizeof AccessAclName);
        else
            learned.complete = *all = false;
    } else if (Listed(listed, AccessAclName)) {
        *all = false;  // listed, and not read
    } else if (copy.place.givesAcl || *all) {
        // Removed where the folder gives new files an ACL; and also where it
        // did not when it was asked, for a copy that may skip the rights
        // pass: only then is it sure to have none.
        if (sys::fremovexattr(copy.out, AccessAclName) != 0 && errno != ENODATA &&
            (copy.place.givesAcl || errno != EOPNOTSUPP))
            learned.complete = *all = false;
    }
}

// The rights of the source given to the new file (as it was made: `made`)
// through its own descriptor: owner and group, the access ACL, the
// permission bits, then the privileged attributes, which a change of owner
// would clear. What the run may not set (another owner, a privileged
// attribute without the privilege) is left as it is, to the rights pass,
// which reports it. 0, or an errno value when even the permission bits
// cannot be set.
int GiveRights(CopyInProgress& copy, const struct statx& made, ssize_t listed) {
    const struct statx& sx = copy.source;
    uid_t owner = made.stx_uid;
    gid_t group = made.stx_gid;
    if ((owner != sx.stx_uid || group != sx.stx_gid) && sys::fchown(copy.out, sx.stx_uid, sx.stx_gid) == 0) {
        owner = sx.stx_uid;
        group = sx.stx_gid;
    }
    // Whether the copy ends with every right of the source, as it is.
    bool all = owner == sx.stx_uid && group == sx.stx_gid;
    GiveAccessAcl(copy, listed, &all);
    mode_t bits = CarriedBits(sx, owner, group);
    if (sys::fchmod(copy.out, bits) != 0) return errno;
    all = all && bits == (sx.stx_mode & 07777);

    for (ssize_t at = 0; at < listed;) {
        const char* name = nameBuffer + at;
        std::size_t length = std::strlen(name);
        at += static_cast<ssize_t>(length) + 1;
        if (!CarriedAttribute(name)) continue;
        ssize_t bytes = ReadValue(copy.in, name);
        if (bytes >= 0 && sys::fsetxattr(copy.out, name, valueBuffer, static_cast<std::size_t>(bytes), 0) == 0)
            copy.learned.givenNames.append(name, length + 1);
        else
            copy.learned.complete = all = false;
    }
    copy.learned.rightsGiven = all;
    return 0;
}

// A new file may have taken the compression flag of its folder (`made`: as
// it was made). It gets the source's state before any data is written, so
// that the data is written the way the source keeps it (compressed on
// btrfs). The compression step sets and reports the flag again afterwards.
void GiveCompressionState(const CopyInProgress& copy, const struct statx& made) {
    bool inherited = Compressed(made);
    if (!CompressionKnown(made)) {
        int flags = 0;
        inherited = sys::get_flags(copy.out, &flags) == 0 && (flags & FS_COMPR_FL) != 0;
    }
    if (inherited != Compressed(copy.source)) SetCompressionFlag(copy.out, Compressed(copy.source), false);
}

}  // namespace

bool CopyBuffersReady() {
    if (copyBuffer == nullptr) copyBuffer = static_cast<char*>(std::malloc(CopyBufferBytes));
    if (nameBuffer == nullptr) nameBuffer = static_cast<char*>(std::malloc(AttributeBufferBytes));
    if (valueBuffer == nullptr) valueBuffer = static_cast<char*>(std::malloc(AttributeBufferBytes));
    return copyBuffer != nullptr && nameBuffer != nullptr && valueBuffer != nullptr;
}

void FreeCopyBuffers() {
    std::free(copyBuffer);
    std::free(nameBuffer);
    std::free(valueBuffer);
    copyBuffer = nameBuffer = valueBuffer = nullptr;
}

unsigned long long DataBytes(int in, const struct statx& sx, off_t size) {
    if (!Sparse(sx)) return static_cast<unsigned long long>(size);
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

// The set-user-id and set-group-id bits only stay where the new item
// already has the source's owner and group: the copy belongs to whoever runs
// the program until the rights of the source are set on it, and a set-id
// program of someone else must never become one of that user meanwhile. The
// rights pass sets the bits again with the owner.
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

int FillNewFile(CopyInProgress& copy) {
    struct statx made;
    if (sys::statx(copy.out, "", AT_EMPTY_PATH, STATX_UID | STATX_GID, &made) != 0) return errno;
    GiveCompressionState(copy, made);
    int err = CopyData(copy);
    ssize_t listed = 0;
    if (err == 0) {
        listed = ListNames(copy.in);
        if (listed < 0) {
            err = errno == EOPNOTSUPP ? 0 : errno;
            listed = 0;
        }
    }
    if (err == 0) {
        copy.learned.sourceNames.assign(nameBuffer, static_cast<std::size_t>(listed));
        err = GiveUserAttributes(copy, listed);
    }
    if (err == 0) err = GiveRights(copy, made, listed);
    if (err == 0) {
        struct timespec times[2];
        TimesOf(copy.source, times);
        if (sys::futimens(copy.out, times) != 0) err = errno;
    }
    return err;
}

int FillPreparedCopy(int in, const struct statx& sx, int folder, const std::string& folderPath, bool givesAcl,
                     PreparedCopy& prepared) {
    if (!CopyBuffersReady()) return ENOMEM;
    CopyInProgress copy;  // no pieces: nothing of the run's is called on a worker
    copy.source = sx;
    copy.in = in;
    copy.place.folder = folder;
    copy.place.path = folderPath;
    copy.place.givesAcl = givesAcl;
    copy.out = prepared.out;
    copy.unnamed = true;
    int err = FillNewFile(copy);
    prepared.learned = std::move(copy.learned);
    return err;
}

ssize_t CarriedLinkAttributes(int link) {
    ssize_t listed = ReadSmallFirst(nameBuffer, AttributeBufferBytes, [link](char* list, std::size_t size) {
        return sys::listxattr(ProcName(link).text, list, size);
    });
    if (listed <= 0) return 0;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(nameBuffer + at)) + 1)
        if (CarriedAttribute(nameBuffer + at)) return listed;
    return 0;
}

void GiveLinkAttributes(int from, int to, ssize_t listed) {
    for (ssize_t at = 0; at < listed;) {
        const char* attribute = nameBuffer + at;
        at += static_cast<ssize_t>(std::strlen(attribute)) + 1;
        if (!CarriedAttribute(attribute)) continue;
        ssize_t bytes =
            ReadSmallFirst(valueBuffer, AttributeBufferBytes, [from, attribute](char* value, std::size_t size) {
                return sys::getxattr(ProcName(from).text, attribute, value, size);
            });
        if (bytes >= 0) sys::setxattr(ProcName(to).text, attribute, valueBuffer, static_cast<std::size_t>(bytes), 0);
    }
}

void ForgetCloneFailures() {
    noClone = NoClone();
}

}  // namespace aclone::posix
