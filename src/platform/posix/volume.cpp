// The abilities of a volume.
//
// The root Z:\ is the Linux root "/"; a Z: folder named with a trailing
// separator is examined as the root of what is mounted there (the program
// asks for the mount point that GetVolumePathNameW gave it). Two abilities
// count:
//
// - FILE_PERSISTENT_ACLS: the file system keeps POSIX ACLs. Probed by reading
//   system.posix_acl_access of the root: a value, none (ENODATA) or a too
//   small buffer (ERANGE) mean yes; EOPNOTSUPP means no.
// - FILE_FILE_COMPRESSION: the file system keeps the per-file compression
//   flag, that is statx on the root lists STATX_ATTR_COMPRESSED in
//   stx_attributes_mask. btrfs lists it and compresses; ext4 lists it and
//   keeps the flag without compressing; tmpfs does not list it (and has no
//   compression), so a tmpfs is refused, as is any file system without ACLs.
//
// The volume name is empty, the serial number comes from the file-system id
// and the file-system name from its type where it is one we know.
//
// GetVolumePathNameW gives the mount point of the file system that holds
// the folder a path leads to, as "Z:\mount\point\" ("Z:\" for "/"): the
// path is opened as the run opens its folders, links followed, and the
// folder opened is looked up in /proc/self/mountinfo by its mount's
// identity (statx STATX_MNT_ID), so that a bind mount of the same file
// system is the mount it is; where the kernel gives no mount id, by its
// device and by the place the kernel gives for it. So a run folder named through a link
// is examined on the file system the run writes to, not on the one that
// holds the link. A path that does not exist is taken by its deepest folder
// that does; where nothing can be opened, the deepest mount point above the
// path by its text answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

struct FileSystemName {
    unsigned long type;  // statfs f_type
    const char16_t* name;
};

const FileSystemName fileSystemNames[] = {
    {0x9123683EUL, u"btrfs"}, {0xEF53UL, u"ext4"},  {0x01021994UL, u"tmpfs"},
    {0x58465342UL, u"xfs"},   {0x4D44UL, u"vfat"},  {0x794C7630UL, u"overlay"},
};

// Copies a name into a caller's buffer of `units` units with its terminator.
bool PutName(const char16_t* name, WCHAR* buffer, DWORD units) {
    std::size_t n = UnitLength(name);
    if (n + 1 > units) return false;
    for (std::size_t i = 0; i <= n; ++i) buffer[i] = name[i];
    return true;
}

// The path with "." and ".." taken by their text and repeated separators
// dropped, no trailing '/' but for "/" itself.
std::string Normalized(const std::string& path) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            std::size_t cut = out.find_last_of('/');
            out.resize(cut == std::string::npos ? 0 : cut);
        } else if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        i = j;
    }
    return out.empty() ? std::string("/") : out;
}

// A field of mountinfo with its escapes (\040 for a blank, \134 for a
// backslash, ...) undone.
std::string Unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}


// The folder the normalized path `path` leads to, as the run opens a folder
// (links followed), or its deepest folder that exists: its device in
// *device, its mount's id in *mountId (0 where the kernel gives none) and
// the place the kernel gives for it in `place`. False when not even "/"
// could be opened that way.
bool FolderOpened(const std::string& path, dev_t* device, std::uint64_t* mountId, std::string& place) {
    std::string at = path;
    for (;;) {
        int fd = sys::openat(AT_FDCWD, at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd >= 0) {
            struct statx sx;
            char real[4096];
            ssize_t n = -1;
            if (sys::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) == 0)
                n = sys::readlinkat(AT_FDCWD, ProcName(fd).text, real, sizeof real - 1);
            close(fd);
            if (n <= 0 || real[0] != '/') return false;
            *device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
            *mountId = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
            place.assign(real, static_cast<std::size_t>(n));
            return true;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || at == "/") return false;
        std::size_t cut = at.find_last_of('/');
        at.resize(cut == 0 ? 1 : cut);
    }
}

}  // namespace

}  // namespace aclone

namespace aclone::posix {

namespace {

// One line of the mount table: "id parent major:minor root mount-point ...".
struct MountEntry {
    std::uint64_t id;
    dev_t device;
    MountLine line;
};

// The whole text of the mount table of this process. 0, or an errno.
int ReadMountTable(std::string& text) {
    int fd = sys::openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    char chunk[16384];
    int err = 0;
    for (;;) {
        ssize_t n = sys::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return err;
}

// The whole mount table of this process. 0, or an errno.
int ReadMounts(std::vector<MountEntry>& mounts) {
    std::string table;
    if (int err = ReadMountTable(table); err != 0) return err;
    for (std::size_t at = 0; at < table.size();) {
        std::size_t lineEnd = table.find('\n', at);
        if (lineEnd == std::string::npos) lineEnd = table.size();
        std::string line = table.substr(at, lineEnd - at);
        at = lineEnd + 1;
        const char* fields[5] = {line.c_str(), nullptr, nullptr, nullptr, nullptr};
        for (int field = 1; field < 5 && fields[field - 1] != nullptr; ++field) {
            const char* next = std::strchr(fields[field - 1], ' ');
            fields[field] = next != nullptr ? next + 1 : nullptr;
        }
        if (fields[4] == nullptr) continue;
        const char* end = std::strchr(fields[4], ' ');
        if (end == nullptr) continue;
        MountEntry entry;
        entry.id = std::strtoull(fields[0], nullptr, 10);
        unsigned major = 0;
        unsigned minor = 0;
        if (std::sscanf(fields[2], "%u:%u", &major, &minor) != 2) continue;
        entry.device = makedev(major, minor);
        entry.line.root = Unescaped(std::string(fields[3], static_cast<std::size_t>(fields[4] - 1 - fields[3])));
        entry.line.point = Unescaped(std::string(fields[4], static_cast<std::size_t>(end - fields[4])));
        if (entry.line.point.empty() || entry.line.point[0] != '/') continue;
        mounts.push_back(std::move(entry));
    }
    return 0;
}

// `path` below the folder `folder` ("/" holds every path): the rest, "" for
// the folder itself.
std::string Below(const std::string& folder, const std::string& path) {
    return folder == "/" ? path : path.substr(folder.size());
}

}  // namespace

int MountOf(std::uint64_t mountId, bool deviceKnown, dev_t device, const std::string& place, MountLine* found) {
    std::vector<MountEntry> mounts;
    if (int err = ReadMounts(mounts); err != 0) return err;
    // The mount of that id; without one, the deepest mount point that holds
    // the place, among those of the folder's own device where there is one
    // (a file system mounted over another at the same point, or bound
    // elsewhere, shows both).
    const MountEntry* best = nullptr;
    bool bestOfDevice = false;
    for (const MountEntry& mount : mounts) {
        if (mountId != 0) {
            if (mount.id != mountId) continue;
            best = &mount;
            break;
        }
        if (!FolderHolds(mount.line.point, place)) continue;
        bool ofDevice = deviceKnown && mount.device == device;
        if (best == nullptr || (ofDevice && !bestOfDevice) ||
            (ofDevice == bestOfDevice && mount.line.point.size() >= best->line.point.size())) {
            best = &mount;
            bestOfDevice = ofDevice;
        }
    }
    // A mount id that is not listed (a mount gone meanwhile): by the place.
    if (best == nullptr) return mountId != 0 ? MountOf(0, deviceKnown, device, place, found) : ENOENT;
    *found = best->line;
    return 0;
}

int ShownBelow(const struct statx& folder, const std::string& folderPlace, const std::string& tree,
               std::string* shown) {
    dev_t device = makedev(folder.stx_dev_major, folder.stx_dev_minor);
    MountLine own;
    std::uint64_t id = (folder.stx_mask & STATX_MNT_ID) != 0 ? folder.stx_mnt_id : 0;
    if (int err = MountOf(id, true, device, folderPlace, &own); err != 0) return err;
    // The folder within its file system.
    std::string inside = own.root == "/" ? std::string() : own.root;
    inside.append(Below(own.point, folderPlace));
    if (inside.empty()) inside.push_back('/');
    std::vector<MountEntry> mounts;
    if (int err = ReadMounts(mounts); err != 0) return err;
    for (const MountEntry& mount : mounts) {
        // A mount of that file system inside the tree, of the folder or of
        // one above it.
        if (mount.device != device || mount.line.point == tree || !FolderHolds(tree, mount.line.point) ||
            !FolderHolds(mount.line.root, inside))
            continue;
        std::string place = mount.line.point == "/" ? std::string() : mount.line.point;
        place.append(Below(mount.line.root, inside));
        *shown = Below(tree, place);
        return 0;
    }
    return ENOENT;
}

}  // namespace aclone::posix

namespace aclone {

BOOL layer::GetVolumePathNameW(const WCHAR* name, WCHAR* volumePath, DWORD volumePathUnits) {
    if (name == nullptr || volumePath == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    std::string path;
    if (!LinuxPath(name, path)) return FALSE;
    if (path[0] != '/') {
        // A relative path: from the current folder.
        char* here = getcwd(nullptr, 0);
        if (here == nullptr) return FailErrno(errno);
        path = std::string(here) + "/" + path;
        std::free(here);
    }
    path = Normalized(path);
    dev_t device = 0;
    std::uint64_t mountId = 0;
    std::string place;
    bool opened = FolderOpened(path, &device, &mountId, place);
    if (opened) path = place;

    MountLine mount;
    if (int err = MountOf(opened ? mountId : 0, opened, device, path, &mount); err != 0)
        return err == ENOENT ? FailWith(ERROR_PATH_NOT_FOUND) : FailErrno(err);
    const std::string& best = mount.point;

    // "Z:", the path and the closing '\'.
    std::u16string root = u"Z:";
    if (best != "/") AppendWinPath(best.data(), best.size(), root);
    root += u'\\';
    if (root.size() + 1 > volumePathUnits) return FailWith(ERROR_FILENAME_EXCED_RANGE);
    for (std::size_t k = 0; k < root.size(); ++k) volumePath[k] = root[k];
    volumePath[root.size()] = 0;
    return TRUE;
}

BOOL layer::GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                                  DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                                  DWORD fileSystemNameUnits) {
    std::string path = "/";  // no root: the root of the current folder, always Z:
    if (root != nullptr) {
        if (!LinuxPath(root, path)) return FALSE;
        std::size_t n = UnitLength(root);
        // A root is named with its trailing separator.
        if (n == 0 || !IsSeparator(root[n - 1])) return FailWith(ERROR_INVALID_NAME);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
    }

    struct statx sx;
    if (sys::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE, &sx) != 0) return FailErrnoAt(errno, path);
    if (!S_ISDIR(sx.stx_mode)) return FailWith(ERROR_PATH_NOT_FOUND);

    DWORD flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (sys::getxattr(path.c_str(), AccessAclName, nullptr, 0) >= 0 || errno == ENODATA || errno == ERANGE)
        flags |= FILE_PERSISTENT_ACLS;
    else if (errno != EOPNOTSUPP)
        return FailErrno(errno);
    if (sx.stx_attributes_mask & STATX_ATTR_COMPRESSED) flags |= FILE_FILE_COMPRESSION;

    struct statfs fs;
    bool haveFs = (serialNumber != nullptr || maxComponentLength != nullptr || fileSystemName != nullptr);
    if (haveFs && statfs(path.c_str(), &fs) != 0) return FailErrno(errno);
    if (volumeName != nullptr && !PutName(u"", volumeName, volumeNameUnits)) return FailWith(ERROR_INSUFFICIENT_BUFFER);
    if (fileSystemName != nullptr) {
        const char16_t* name = u"unknown";
        for (const FileSystemName& row : fileSystemNames)
            if (static_cast<unsigned long>(fs.f_type) == row.type) name = row.name;
        if (!PutName(name, fileSystemName, fileSystemNameUnits)) return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    if (serialNumber != nullptr) {
        int words[2];
        std::memcpy(words, &fs.f_fsid, sizeof words);
        *serialNumber = static_cast<DWORD>(words[0]) ^ static_cast<DWORD>(words[1]);
    }
    if (maxComponentLength != nullptr) *maxComponentLength = static_cast<DWORD>(fs.f_namelen);
    if (fileSystemFlags != nullptr) *fileSystemFlags = flags;
    return TRUE;
}

}  // namespace aclone
