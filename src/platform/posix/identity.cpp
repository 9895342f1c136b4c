// The identity and the real place of a file or folder: CreateFile2 (opened
// for its information only), GetFileInformationByHandle and
// GetFinalPathNameByHandleW.
//
// CreateFileW with backup semantics is the open of the compression step: it
// never follows a link, and a handle without write access holds no
// descriptor at all. Which folder a path names, links included, is asked of
// a handle from CreateFile2 instead: as on Windows (no
// FILE_FLAG_OPEN_REPARSE_POINT here), it follows the links of the path, and
// it holds a path-only descriptor (O_PATH) of the item, which needs no right
// on the item itself and never opens a FIFO or device node. With
// FILE_FLAG_OPEN_REPARSE_POINT it opens the item itself (a link is not
// followed), reached from the held folders of the run as every item below
// them is: so the copy passes ask for the times of a folder and the links of
// a file.
//
// The identity is the device and the inode: dwVolumeSerialNumber is the
// device number in the kernel's 32-bit encoding, nFileIndexHigh and
// nFileIndexLow the inode number. The final path is what the kernel knows
// of the descriptor (/proc/self/fd/N), in the Win32 form "\\?\Z:\a\b";
// with VOLUME_NAME_NONE it is the path of the item within its file system,
// "\a\b", whatever mount (a bind mount of one of its folders, say) it was
// reached through. GetFolderShownBelow looks in the mount table for a bind
// mount that shows one folder inside another.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

FILETIME FileTimeOf(const struct statx_timestamp& t) {
    // 100-nanosecond units since 1601-01-01.
    constexpr std::int64_t From1601 = 11644473600LL;
    std::uint64_t units = static_cast<std::uint64_t>(t.tv_sec + From1601) * 10000000ULL + t.tv_nsec / 100;
    return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

// The device number as a 32-bit word, as the kernel encodes it for the old
// stat calls: exact for every major below 4096 and minor below 2^20.
DWORD DeviceWord(std::uint32_t major, std::uint32_t minor) {
    return static_cast<DWORD>((minor & 0xFFu) | (major << 8) | ((minor & ~0xFFu) << 12));
}

// A handle of the descriptor `fd` of an item of kind `mode`; a folder opens
// with backup semantics only, as on Windows. The descriptor is closed when
// no handle is made.
HANDLE HandleOfDescriptor(int fd, mode_t mode, DWORD flags) {
    if (S_ISDIR(mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    LayerHandle* h = NewHandle(HandleKind::File, fd);
    if (h != nullptr) return h;
    close(fd);
    return INVALID_HANDLE_VALUE;
}

// The folder whose identity was asked last (items.h): a path-only
// descriptor of it and its statx when it was asked; -1: none.
struct AskedFolder {
    int pathFd = -1;
    struct statx sx;
};
AskedFolder asked;

// Keeps the folder `item`, which `sx` describes, as the one asked last,
// where it is still that very folder.
void NoteAskedFolder(const Reached& item, const struct statx& sx) {
    struct stat st;
    int fd = OpenPathOnly(item.folder, item.name.c_str(), O_NOFOLLOW | O_DIRECTORY, &st);
    if (fd < 0) return;
    if (st.st_ino != sx.stx_ino || major(st.st_dev) != sx.stx_dev_major || minor(st.st_dev) != sx.stx_dev_minor) {
        close(fd);
        return;
    }
    asked.pathFd = fd;
    asked.sx = sx;
}

// Whether `time` is `t` in 100-nanosecond units, where it is a time at all
// (*given); null, 0 and all ones, which leave a time alone, are not.
bool SameUnits(const FILETIME* time, const struct statx_timestamp& t, bool* given) {
    *given = false;
    if (time == nullptr) return true;
    std::uint64_t units = (static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
    if (units == 0 || units == ~std::uint64_t(0)) return true;
    *given = true;
    FILETIME own = FileTimeOf(t);
    return own.dwLowDateTime == time->dwLowDateTime && own.dwHighDateTime == time->dwHighDateTime;
}

// CreateFile2 with FILE_FLAG_OPEN_REPARSE_POINT: the item itself, a link
// too, reached as every item below the run's folders is, from the held
// folder above it and never through a link, and checked against what the
// listing found there.
HANDLE OpenItemForInformation(const WCHAR* name, DWORD flags) {
    Reached item;
    if (!ReachItem(name, item)) return INVALID_HANDLE_VALUE;
    if (item.name != ".") {
        // What is known of the item, or asked now: the handle holds that.
        struct statx* known = nullptr;
        if (int err = StatOf(item, &known); err != 0) {
            FailOn(err, item);
            return INVALID_HANDLE_VALUE;
        }
        if (!StillAsListed(item, known->stx_mode)) return INVALID_HANDLE_VALUE;
        if (S_ISDIR(known->stx_mode) && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        LayerHandle* h = NewHandle(HandleKind::Info, -1);
        if (h == nullptr) return INVALID_HANDLE_VALUE;
        h->info = *known;
        if (S_ISDIR(h->info.stx_mode)) NoteAskedFolder(item, h->info);
        return h;
    }
    int fd = fcntl(item.folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        FailOn(errno, item);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (sys::fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        FailOn(err, item);
        return INVALID_HANDLE_VALUE;
    }
    if (!StillAsListed(item, st.st_mode)) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    return HandleOfDescriptor(fd, st.st_mode, flags);
}

}  // namespace

}  // namespace aclone

namespace aclone::posix {

void ForgetAskedFolder() {
    if (asked.pathFd >= 0) close(asked.pathFd);
    asked.pathFd = -1;
}

bool TakeAskedFolder(const FILETIME* access, const FILETIME* write, struct timespec exact[2], OpenedItem& folder) {
    if (asked.pathFd < 0) return false;
    bool accessGiven = false;
    bool writeGiven = false;
    bool same =
        SameUnits(access, asked.sx.stx_atime, &accessGiven) && SameUnits(write, asked.sx.stx_mtime, &writeGiven);
    if (!same || !writeGiven) {
        ForgetAskedFolder();
        return false;
    }
    int opened = OpenDescriptorItself(asked.pathFd, folder);
    ForgetAskedFolder();
    if (opened != 0) return false;
    auto spec = [](const struct statx_timestamp& t) {
        return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
    };
    if (accessGiven) exact[0] = spec(asked.sx.stx_atime);
    exact[1] = spec(asked.sx.stx_mtime);
    return true;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

HANDLE CreateFile2(const WCHAR* name, DWORD access, DWORD shareMode, DWORD disposition,
                   CREATEFILE2_EXTENDED_PARAMETERS* parameters) {
    (void)shareMode;
    ForgetAskedFolder();
    if (CallFails(LayerCall::CreateFile2, name)) return INVALID_HANDLE_VALUE;
    // Only the item's information can be had through such a handle.
    if (disposition != OPEN_EXISTING || (access & (GENERIC_READ | GENERIC_WRITE)) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    DWORD flags = parameters != nullptr ? parameters->dwFileFlags : 0;
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) return OpenItemForInformation(name, flags);
    std::string path;
    if (!LinuxPath(name, path)) return INVALID_HANDLE_VALUE;
    struct stat st;
    int fd = OpenPathOnly(AT_FDCWD, path.c_str(), 0, &st);
    if (fd < 0) {
        FailErrnoAt(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    return HandleOfDescriptor(fd, st.st_mode, flags);
}

BOOL layer::GetFileInformationByHandle(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) {
    if (information == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    struct statx sx;
    LayerHandle* h = static_cast<LayerHandle*>(handle);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE && h->kind == HandleKind::Info) {
        sx = h->info;
    } else {
        int fd = DescriptorOf(handle);
        if (fd < 0) return FALSE;
        if (sys::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
            return FailErrno(errno);
    }
    mode_t mode = sx.stx_mode;
    // The attributes that the item's kind and mode give; the attribute word
    // of user.DOSATTRIB is GetFileAttributesW's.
    DWORD attributes = 0;
    if (S_ISDIR(mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // A folder where a file system is mounted (a bind mount of the same one
    // too) is, as on Windows, a reparse point.
    if (S_ISDIR(mode) && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (S_ISLNK(mode)) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // A FIFO, socket or device node: an item of its own kind.
    if (!S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISREG(mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
    if (S_ISREG(mode) && (mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (Compressed(sx)) attributes |= FILE_ATTRIBUTE_COMPRESSED;
    information->dwFileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    information->ftCreationTime = (sx.stx_mask & STATX_BTIME) != 0 ? FileTimeOf(sx.stx_btime) : FILETIME{0, 0};
    information->ftLastAccessTime = FileTimeOf(sx.stx_atime);
    information->ftLastWriteTime = FileTimeOf(sx.stx_mtime);
    information->dwVolumeSerialNumber = DeviceWord(sx.stx_dev_major, sx.stx_dev_minor);
    information->nFileSizeHigh = static_cast<DWORD>(sx.stx_size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(sx.stx_size & 0xFFFFFFFFu);
    information->nNumberOfLinks = sx.stx_nlink;
    information->nFileIndexHigh = static_cast<DWORD>(sx.stx_ino >> 32);
    information->nFileIndexLow = static_cast<DWORD>(sx.stx_ino & 0xFFFFFFFFu);
    return TRUE;
}

DWORD layer::GetFinalPathNameByHandleW(HANDLE handle, WCHAR* path, DWORD pathUnits, DWORD flags) {
    constexpr DWORD FileNameOpened = 0x8;  // the same path here
    DWORD volume = flags & ~(FileNameOpened | VOLUME_NAME_NONE);
    if (volume != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) || (path == nullptr && pathUnits != 0))
        return FailWith(ERROR_INVALID_PARAMETER);
    int fd = DescriptorOf(handle);
    if (fd < 0) return 0;
    struct statx sx;
    if (sys::statx(fd, "", AT_EMPTY_PATH, STATX_NLINK | STATX_MNT_ID, &sx) != 0) return FailErrno(errno);
    if (sx.stx_nlink == 0) return FailWith(ERROR_FILE_NOT_FOUND);  // removed since it was opened

    std::string target;
    if (int err = ReadLinkText(AT_FDCWD, ProcName(fd).text, 256, target); err != 0) return FailErrno(err);
    // Outside the root of this process, or no place in a folder at all.
    if (target.empty() || target[0] != '/') return FailWith(ERROR_PATH_NOT_FOUND);

    // "\\?\Z:" and the path, or the path within the file system alone.
    std::u16string final((flags & VOLUME_NAME_NONE) != 0 ? u"" : u"\\\\?\\Z:");
    if ((flags & VOLUME_NAME_NONE) != 0) {
        // The place within the file system: the folder its mount shows, and
        // the rest of the path below the mount point.
        MountLine mount;
        std::uint64_t id = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
        if (int err = MountOf(id, true, makedev(sx.stx_dev_major, sx.stx_dev_minor), target, &mount); err != 0)
            return err == ENOENT ? FailWith(ERROR_PATH_NOT_FOUND) : FailErrno(err);
        std::size_t point = mount.point == "/" ? 0 : std::min(mount.point.size(), target.size());
        std::string inside = mount.root == "/" ? std::string() : mount.root;
        inside.append(target, point, std::string::npos);
        if (inside.empty()) inside.push_back('/');
        AppendWinPath(inside.data(), inside.size(), final);
    } else {
        AppendWinPath(target.data(), target.size(), final);
    }
    if (final.size() + 1 > pathUnits) {
        // Too small: the size needed, terminator included; nothing written.
        if (final.size() + 1 > 0xFFFFFFFFu) return FailWith(ERROR_FILENAME_EXCED_RANGE);
        return static_cast<DWORD>(final.size() + 1);
    }
    for (std::size_t k = 0; k < final.size(); ++k) path[k] = final[k];
    path[final.size()] = 0;
    return static_cast<DWORD>(final.size());
}

DWORD layer::GetFolderShownBelow(HANDLE folder, HANDLE tree, WCHAR* path, DWORD pathUnits) {
    if (path == nullptr && pathUnits != 0) return FailWith(ERROR_INVALID_PARAMETER);
    int fd = DescriptorOf(folder);
    int treeFd = fd < 0 ? -1 : DescriptorOf(tree);
    if (treeFd < 0) return 0;
    struct statx sx;
    if (sys::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return FailErrno(errno);
    std::string place;
    std::string treePlace;
    if (int err = ReadLinkText(AT_FDCWD, ProcName(fd).text, 256, place); err != 0) return FailErrno(err);
    if (int err = ReadLinkText(AT_FDCWD, ProcName(treeFd).text, 256, treePlace); err != 0) return FailErrno(err);
    if (place.empty() || place[0] != '/' || treePlace.empty() || treePlace[0] != '/')
        return FailWith(ERROR_PATH_NOT_FOUND);
    std::string shown;
    if (int err = ShownBelow(sx, place, treePlace, &shown); err != 0) return FailErrno(err);
    // "a\b", without the separator that "/a/b" begins with.
    std::u16string below;
    AppendWinPath(shown.data(), shown.size(), below);
    if (!below.empty() && below[0] == u'\\') below.erase(0, 1);
    if (below.size() + 1 > pathUnits) return static_cast<DWORD>(below.size() + 1);
    for (std::size_t k = 0; k < below.size(); ++k) path[k] = below[k];
    path[below.size()] = 0;
    return static_cast<DWORD>(below.size());
}

}  // namespace aclone
