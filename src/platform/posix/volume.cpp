// The abilities of a volume.
//
// The root Z:\ is the Linux root "/"; a Z: folder named with a trailing
// separator is examined as the root of what is mounted there (the program
// itself only ever asks for a drive root). Two abilities count:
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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace

BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameUnits) {
    if (SeamFails(SeamCall::GetVolumeInformationW, root)) return FALSE;
    std::string path = "/";  // no root: the root of the current folder, always Z:
    if (root != nullptr) {
        if (!LinuxPath(root, path)) return FALSE;
        std::size_t n = UnitLength(root);
        // A root is named with its trailing separator.
        if (n == 0 || (root[n - 1] != u'\\' && root[n - 1] != u'/')) return FailWith(ERROR_INVALID_NAME);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
    }

    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE, &sx) != 0) return FailErrnoAt(errno, path);
    if (!S_ISDIR(sx.stx_mode)) return FailWith(ERROR_PATH_NOT_FOUND);

    DWORD flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || errno == ENODATA || errno == ERANGE)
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
