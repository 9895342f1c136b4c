// Attributes, folders and the compression flag: GetFileAttributesW,
// SetFileAttributesW, CreateDirectoryExW, DeviceIoControl and the opening of
// an item with backup semantics.
//
// The compression flag is the per-file flag FS_COMPR_FL. btrfs compresses the
// data of a file that has it; ext4 keeps the flag without compressing; tmpfs
// and most other file systems have no such flag at all.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone {

namespace posix {

namespace {

// The file system keeps the compression flag and reports it through statx.
bool CompressionKnown(const struct statx& sx) {
    return (sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) != 0;
}

bool Compressed(const struct statx& sx) {
    return CompressionKnown(sx) && (sx.stx_attributes & STATX_ATTR_COMPRESSED) != 0;
}

// The kinds of item that can carry attributes and the compression flag.
bool FileOrFolder(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

// The item itself, never what a link names: what is known of it, or asked
// now. 0 or errno.
int StatItem(const Reached& item, struct statx* sx) {
    struct statx* known = nullptr;
    int err = StatOf(item, &known);
    if (err != 0) return err;
    *sx = *known;
    return 0;
}

// What a report-only backup handle holds in its `extra` word.
constexpr std::uintptr_t ReportOnly = 0x100;
constexpr std::uintptr_t ReportsCompressed = 0x1;
// What a handle with write access knew of its item when it was opened.
constexpr std::uintptr_t KnownWhenOpened = 0x200;
constexpr std::uintptr_t KnownFileOrFolder = 0x2;
constexpr std::uintptr_t KnownKeepsFlag = 0x4;

// errno values by which a file system says it has no inode flags.
bool NoFlagsHere(int err) {
    return err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

int SetCompressionFlag(int fd, bool on, bool compressData) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        int err = errno;
        if (NoFlagsHere(err)) return on ? EOPNOTSUPP : 0;
        return err;
    }
    bool has = (flags & FS_COMPR_FL) != 0;
    if (has == on && !(on && (flags & FS_NOCOMP_FL) != 0)) return 0;
    int wanted = on ? (flags | FS_COMPR_FL) & ~FS_NOCOMP_FL : flags & ~FS_COMPR_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) {
        int err = errno;
        return NoFlagsHere(err) ? EOPNOTSUPP : err;
    }
    if (!on || !compressData) return 0;

    // btrfs compresses what is written after the flag is set; the data the
    // file already holds is rewritten compressed now.
    struct stat st;
    struct statfs fs;
    if (fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
    if (fstatfs(fd, &fs) != 0) return errno;
    if (static_cast<unsigned long>(fs.f_type) != BTRFS_SUPER_MAGIC) return 0;
    btrfs_ioctl_defrag_range_args range{};
    range.start = 0;
    range.len = static_cast<__u64>(-1);
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
    range.extent_thresh = 1;  // rewrite every extent
    range.compress_type = 0;  // the file system's default method
    if (ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &range) != 0) return errno;
    return 0;
}

HANDLE OpenBackupHandle(const WCHAR* name, DWORD access) {
    // Backup semantics open the item itself for its control calls: no data
    // is read or written, and the item is never reached through a link. A
    // handle that may change the item (write access) refers to it with a
    // path-only descriptor (O_PATH), so a FIFO or device node is never really
    // opened; the compression call reopens a file or folder itself when it
    // must change its flag. A handle without write access can only report,
    // and holds what the item was when it was opened: no descriptor at all.
    Reached item;
    if (!ReachItem(name, item)) return INVALID_HANDLE_VALUE;
    if ((access & GENERIC_WRITE) == 0) {
        struct statx sx;
        if (int err = StatItem(item, &sx); err != 0) {
            FailOn(err, item);
            return INVALID_HANDLE_VALUE;
        }
        if (!StillAsListed(item, sx.stx_mode)) return INVALID_HANDLE_VALUE;
        std::uintptr_t state = ReportOnly;
        if (FileOrFolder(sx.stx_mode) && Compressed(sx)) state |= ReportsCompressed;
        return NewHandle(HandleKind::File, -1, reinterpret_cast<void*>(state));
    }
    // A run folder itself: the descriptor the run opened at its start.
    int fd = item.below && item.name == "." ? fcntl(item.folder, F_DUPFD_CLOEXEC, 0)
                                            : OpenReached(item, O_PATH | O_NOFOLLOW);
    if (fd < 0) {
        FailOn(errno, item);
        return INVALID_HANDLE_VALUE;
    }
    std::uintptr_t known = 0;
    struct statx sx;
    if (item.name != "." && StatItem(item, &sx) == 0) {
        known = KnownWhenOpened;
        if (FileOrFolder(sx.stx_mode)) known |= KnownFileOrFolder;
        if (CompressionKnown(sx)) known |= KnownKeepsFlag;
        if (Compressed(sx)) known |= ReportsCompressed;
    }
    HANDLE h = NewHandle(HandleKind::File, fd, reinterpret_cast<void*>(known));
    if (h == INVALID_HANDLE_VALUE) close(fd);
    return h;
}

}  // namespace posix

using namespace posix;

DWORD GetFileAttributesW(const WCHAR* name) {
    if (CallFails(LayerCall::GetFileAttributesW, name)) return INVALID_FILE_ATTRIBUTES;
    Reached item;
    if (!ReachItem(name, item)) return INVALID_FILE_ATTRIBUTES;
    struct statx sx;
    if (int err = StatItem(item, &sx); err != 0) {
        FailOn(err, item);
        return INVALID_FILE_ATTRIBUTES;
    }
    mode_t mode = sx.stx_mode;
    if (!StillAsListed(item, mode)) return INVALID_FILE_ATTRIBUTES;
    if (S_ISLNK(mode)) return FILE_ATTRIBUTE_REPARSE_POINT;

    DWORD attributes = 0;
    if (S_ISDIR(mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISREG(mode) && (mode & 0222) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (FileOrFolder(mode)) {
        DWORD word = 0;
        int found = ReadDosAttributesAt(item, &word);
        if (found < 0 && errno != EACCES) {
            // An attribute word that cannot be read for want of rights counts
            // as none; any other failure is the call's.
            FailOn(errno, item);
            return INVALID_FILE_ATTRIBUTES;
        }
        // A file's read-only bit is its permission bits, whatever the word says.
        if (found == 1) attributes |= S_ISDIR(mode) ? word : word & ~FILE_ATTRIBUTE_READONLY;
    }
    if (Compressed(sx)) attributes |= FILE_ATTRIBUTE_COMPRESSED;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

namespace {

// Whether giving `attributes` to the item of kind `mode` changes anything,
// with `current` the attribute word it has (ReadDosAttributes' answer
// `present`): 1 yes, 0 no.
int AttributesDiffer(mode_t mode, int present, DWORD current, DWORD attributes) {
    DWORD word = attributes & SettableAttributes;
    if (S_ISREG(mode)) {
        bool readOnly = (word & FILE_ATTRIBUTE_READONLY) != 0;
        if (readOnly != ((mode & 0222) == 0)) return 1;
        word &= ~FILE_ATTRIBUTE_READONLY;
    } else if (!S_ISDIR(mode)) {
        return 0;  // nothing to change on a link, FIFO, socket or device node
    }
    if (present == 1) return current != word ? 1 : 0;
    return present == 2 || word != 0 ? 1 : 0;
}

}  // namespace

BOOL SetFileAttributesW(const WCHAR* name, DWORD attributes) {
    if (CallFails(LayerCall::SetFileAttributesW, name)) return FALSE;
    Reached item;
    if (!ReachItem(name, item)) return FALSE;
    // Decided on what is known of the item; opened only to change it.
    struct statx sx;
    if (int err = StatItem(item, &sx); err != 0) return FailOn(err, item);
    mode_t mode = sx.stx_mode;
    DWORD word = attributes & SettableAttributes;
    DWORD current = 0;
    int present = FileOrFolder(mode) ? ReadDosAttributesAt(item, &current) : 0;
    if (present < 0) return FailOn(errno, item);
    if (AttributesDiffer(mode, present, current, attributes) == 0) {
        // Already so, or an item without attributes of its own; a FIFO,
        // socket or device node cannot take an attribute word.
        if (!FileOrFolder(mode) && !S_ISLNK(mode) && (word & ~FILE_ATTRIBUTE_READONLY) != 0)
            return FailWith(ERROR_NOT_SUPPORTED);
        return TRUE;
    }
    ForgetAbout(item);
    OpenedItem opened;
    int err = OpenItemItself(item, opened);
    if (err != 0) return FailOn(err, item);
    mode = opened.st.st_mode;
    if (!FileOrFolder(mode)) return TRUE;  // it is no longer a file or folder
    if (S_ISDIR(mode)) {
        err = WriteDosAttributes(opened, word);
        if (err != 0) return FailOn(err, item);
        return TRUE;
    }

    // A file's read-only bit: no write bit at all. Clearing it gives the
    // owner back the write bit; a file that has some write bit is left as it
    // is. The attribute word is written while the file is writable (a user
    // may write the attributes of a file only while it can write the file):
    // before the write bits go, after they come back.
    bool readOnly = (word & FILE_ATTRIBUTE_READONLY) != 0;
    bool writable = (mode & 0222) != 0;
    mode_t bits = mode & 07777;
    word &= ~FILE_ATTRIBUTE_READONLY;
    if (!readOnly && !writable && ChangeItemMode(opened, bits | 0200) != 0) return FailOn(errno, item);
    err = WriteDosAttributes(opened, word);
    if (err != 0) return FailOn(err, item);
    if (readOnly && writable && ChangeItemMode(opened, bits & ~0222) != 0) return FailOn(errno, item);
    return TRUE;
}

BOOL CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security) {
    (void)security;  // the new folder takes the default security of its place
    if (CallFails(LayerCall::CreateDirectoryExW, newFolder)) return FALSE;
    Reached made;
    if (!ReachItem(newFolder, made, true)) return FALSE;
    struct statx templateStat = {};
    Reached source;
    bool haveTemplate = templateFolder != nullptr;
    if (haveTemplate) {
        if (!ReachItem(templateFolder, source, true)) return FALSE;
        if (int err = StatItem(source, &templateStat); err != 0) return FailOn(err, source, true);
        if (!StillAsListed(source, templateStat.stx_mode)) return FALSE;
    }
    // Private until the rights of its source are given to it: nobody but
    // the run can look into the new folder while it is filled.
    ForgetAbout(made);
    if (mkdirat(made.folder, made.name.c_str(), 0700) != 0) return FailOn(errno, made, true);
    if (!haveTemplate || !S_ISDIR(templateStat.stx_mode)) return TRUE;

    // The template's attribute word and compression flag, as far as the new
    // place keeps them. The caller sets both from the source again and
    // reports a failure there on the right item, so a miss here is no
    // failure of the creation.
    int fd = OpenReached(made, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return TRUE;
    unsigned char value[256];
    ssize_t n = GetAttributeAt(source, DosAttributeName, value, sizeof value);
    if (n > 0) fsetxattr(fd, DosAttributeName, value, static_cast<std::size_t>(n), 0);
    bool compress = Compressed(templateStat);
    struct statx now;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &now) == 0 && Compressed(now) != compress &&
        (compress || CompressionKnown(now)))
        SetCompressionFlag(fd, compress, false);
    close(fd);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* returnedBytes, OVERLAPPED* overlapped) {
    (void)overlapped;
    if (returnedBytes != nullptr) *returnedBytes = 0;
    if (CallFails(LayerCall::DeviceIoControl)) return FALSE;
    LayerHandle* handle = HandleOf(device, HandleKind::File);
    if (handle == nullptr) return FALSE;
    int fd = handle->fd;
    std::uintptr_t held = reinterpret_cast<std::uintptr_t>(handle->extra);
    bool reportOnly = fd < 0 && (held & ReportOnly) != 0;
    if (fd < 0 && !reportOnly) return FailWith(ERROR_INVALID_HANDLE);

    if (code == FSCTL_GET_COMPRESSION) {
        if (out == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
        if (outBytes < sizeof(WORD)) return FailWith(ERROR_INSUFFICIENT_BUFFER);
        if (reportOnly) {
            *static_cast<WORD*>(out) = (held & ReportsCompressed) != 0 ? COMPRESSION_FORMAT_LZNT1 : COMPRESSION_FORMAT_NONE;
            if (returnedBytes != nullptr) *returnedBytes = sizeof(WORD);
            return TRUE;
        }
        struct statx sx;
        if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return FailErrno(errno);
        // statx reports the flag that FS_IOC_GETFLAGS calls FS_COMPR_FL,
        // without opening the item: a link, FIFO, socket or device node, or a
        // file system without the flag, reports none.
        WORD state = FileOrFolder(sx.stx_mode) && Compressed(sx) ? COMPRESSION_FORMAT_LZNT1 : COMPRESSION_FORMAT_NONE;
        *static_cast<WORD*>(out) = state;
        if (returnedBytes != nullptr) *returnedBytes = sizeof(WORD);
        return TRUE;
    }

    if (code == FSCTL_SET_COMPRESSION) {
        if (in == nullptr || inBytes < sizeof(WORD)) return FailWith(ERROR_INVALID_PARAMETER);
        WORD state = *static_cast<const WORD*>(in);
        if (state != COMPRESSION_FORMAT_NONE && state != COMPRESSION_FORMAT_DEFAULT && state != COMPRESSION_FORMAT_LZNT1)
            return FailWith(ERROR_INVALID_PARAMETER);
        bool on = state != COMPRESSION_FORMAT_NONE;
        if (reportOnly) return FailWith(ERROR_ACCESS_DENIED);  // opened without write access
        struct statx sx;
        if ((held & KnownWhenOpened) != 0) {
            // What was known of the item when the handle was opened.
            bool fileOrFolder = (held & KnownFileOrFolder) != 0;
            bool keeps = (held & KnownKeepsFlag) != 0;
            bool compressed = (held & ReportsCompressed) != 0;
            if (!fileOrFolder) return on ? FailWith(ERROR_NOT_SUPPORTED) : TRUE;
            if (keeps && compressed == on) return TRUE;
            if (!keeps && !on) return TRUE;
        }
        if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return FailErrno(errno);
        if (!FileOrFolder(sx.stx_mode)) return on ? FailWith(ERROR_NOT_SUPPORTED) : TRUE;
        if (CompressionKnown(sx) && Compressed(sx) == on) return TRUE;  // already so: nothing to change
        if (!CompressionKnown(sx) && !on) return TRUE;                 // no flag here to clear
        ForgetAllKnown();  // the flag is changed below: what statx said is no longer so

        int flags = O_RDONLY | O_NONBLOCK | (S_ISDIR(sx.stx_mode) ? O_DIRECTORY : 0);
        int real = ReopenDescriptor(fd, flags);
        if (real < 0) return FailErrno(errno);
        int err = SetCompressionFlag(real, on, true);
        close(real);
        if (err != 0) return FailErrno(err);
        return TRUE;
    }

    return FailWith(ERROR_INVALID_FUNCTION);  // no other control code is known here
}

}  // namespace aclone
