// The compression flag: its state as statx reports it, its change, the
// opening of an item with backup semantics for the compression step, and
// DeviceIoControl.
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
#include <unistd.h>

#include <cerrno>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

bool CompressionKnown(const struct statx& sx) {
    return (sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) != 0;
}

bool Compressed(const struct statx& sx) {
    return CompressionKnown(sx) && (sx.stx_attributes & STATX_ATTR_COMPRESSED) != 0;
}

namespace {

// errno values by which a file system says it has no inode flags.
bool NoFlagsHere(int err) {
    return err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

int SetCompressionFlag(int fd, bool on, bool compressData) {
    int flags = 0;
    if (sys::get_flags(fd, &flags) != 0) {
        int err = errno;
        if (NoFlagsHere(err)) return on ? EOPNOTSUPP : 0;
        return err;
    }
    bool has = (flags & FS_COMPR_FL) != 0;
    if (has == on && !(on && (flags & FS_NOCOMP_FL) != 0)) return 0;
    int wanted = on ? (flags | FS_COMPR_FL) & ~FS_NOCOMP_FL : flags & ~FS_COMPR_FL;
    if (sys::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) {
        int err = errno;
        return NoFlagsHere(err) ? EOPNOTSUPP : err;
    }
    if (!on || !compressData) return 0;

    // btrfs compresses what is written after the flag is set; the data the
    // file already holds is rewritten compressed now.
    struct stat st;
    struct statfs fs;
    if (sys::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
    if (fstatfs(fd, &fs) != 0) return errno;
    if (static_cast<unsigned long>(fs.f_type) != BTRFS_SUPER_MAGIC) return 0;
    btrfs_ioctl_defrag_range_args range{};
    range.start = 0;
    range.len = static_cast<__u64>(-1);
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_START_IO;
    range.extent_thresh = 1;  // rewrite every extent
    range.compress_type = 0;  // the file system's default method
    if (sys::ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &range) != 0) return errno;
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
        LayerHandle* h = NewHandle(HandleKind::File, -1);
        if (h == nullptr) return INVALID_HANDLE_VALUE;
        h->backup.reportOnly = true;
        h->backup.compressed = FileOrFolder(sx.stx_mode) && Compressed(sx);
        return h;
    }
    // A run folder itself: the descriptor the run opened at its start.
    int fd = item.below && item.name == "." ? fcntl(item.folder, F_DUPFD_CLOEXEC, 0)
                                            : OpenReached(item, O_PATH | O_NOFOLLOW);
    if (fd < 0) {
        FailOn(errno, item);
        return INVALID_HANDLE_VALUE;
    }
    LayerHandle* h = NewHandle(HandleKind::File, fd);
    if (h == nullptr) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    struct statx sx;
    if (item.name != "." && StatItem(item, &sx) == 0) {
        h->backup.known = true;
        h->backup.fileOrFolder = FileOrFolder(sx.stx_mode);
        h->backup.keepsFlag = CompressionKnown(sx);
        h->backup.compressed = Compressed(sx);
    }
    return h;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

BOOL layer::DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                            DWORD* returnedBytes, OVERLAPPED* overlapped) {
    (void)overlapped;
    LayerHandle* handle = HandleOf(device, HandleKind::File);
    if (handle == nullptr) return FALSE;
    int fd = handle->fd;
    const BackupState& held = handle->backup;
    bool reportOnly = fd < 0 && held.reportOnly;
    if (fd < 0 && !reportOnly) return FailWith(ERROR_INVALID_HANDLE);

    if (code == FSCTL_GET_COMPRESSION) {
        if (out == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
        if (outBytes < sizeof(WORD)) return FailWith(ERROR_INSUFFICIENT_BUFFER);
        if (reportOnly) {
            *static_cast<WORD*>(out) = held.compressed ? COMPRESSION_FORMAT_LZNT1 : COMPRESSION_FORMAT_NONE;
            if (returnedBytes != nullptr) *returnedBytes = sizeof(WORD);
            return TRUE;
        }
        struct statx sx;
        if (sys::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return FailErrno(errno);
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
        if (held.known) {
            // What was known of the item when the handle was opened.
            if (!held.fileOrFolder) return on ? FailWith(ERROR_NOT_SUPPORTED) : TRUE;
            if (held.keepsFlag && held.compressed == on) return TRUE;
            if (!held.keepsFlag && !on) return TRUE;
        }
        if (sys::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return FailErrno(errno);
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
