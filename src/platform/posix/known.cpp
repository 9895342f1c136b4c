// What is known of the item a call works on: its statx and the names of its
// extended attributes, asked once through its held folder and kept while the
// program works on the item.
//
// One record is kept for each run folder (chains.h), for the item last
// reached below it; and of each held folder, whether it gives the items
// made in it an ACL.
//
// Extended attributes are read by name in the held folder (getxattrat and
// listxattrat, which never follow a link at the name), and, on a kernel
// without those calls, through the held folder's entry in /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/posix/chains.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

// The record that the read of an attribute by a name in a folder takes (the
// kernel's own layout: value pointer, size, flags).
struct XattrArgs {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

bool atCallsMissing = false;

constexpr unsigned StatFields = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_ATIME |
                                STATX_MTIME | STATX_CTIME | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_BTIME;

ssize_t ListAt(const Reached& item, char* list, std::size_t size) {
    if (!atCallsMissing && item.folder != AT_FDCWD) {
        long n = sys::listxattrat(item.folder, item.name.c_str(), AT_SYMLINK_NOFOLLOW, list, size);
        if (n >= 0 || errno != ENOSYS) return n;
        atCallsMissing = true;
    }
    return sys::llistxattr(PathOf(item).c_str(), list, size);
}

// What is known of an item outside the run's folders: nothing is kept.
Known unkept;

}  // namespace

char attributeBuffer[LargestAttribute];

Known& KnownAbout(const Reached& item) {
    if (item.run < 0 || item.serial == 0) {
        unkept = Known();
        return unkept;
    }
    Known& known = runFolders[static_cast<std::size_t>(item.run)].known;
    if (known.serial != item.serial || known.name != item.name) {
        known.serial = item.serial;
        known.name = item.name;
        known.stat = false;
        known.names = false;
        known.probed.clear();
    }
    return known;
}

void ForgetAllKnown() {
    for (RunFolder& run : runFolders) {
        run.known = Known();
        for (Level& level : run.levels) {
            level.seenAlive = false;
            level.defaultAcl = -1;
        }
    }
}

void ForgetKnownItems() {
    for (RunFolder& run : runFolders) run.known = Known();
}

void ForgetAbout(const Reached& item) {
    Known& known = KnownAbout(item);
    known.stat = false;
    known.names = false;
    known.probed.clear();
}

ssize_t GetAttributeAt(const Reached& item, const char* name, void* value, std::size_t size) {
    unsigned flags = item.name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (!atCallsMissing && item.folder != AT_FDCWD) {
        XattrArgs args = {reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
        long n = sys::getxattrat(item.folder, item.name.c_str(), flags, name, &args, sizeof args);
        // A path-only descriptor of a folder does not answer for itself: its
        // entry in /proc does.
        if (n >= 0 || (errno != ENOSYS && !(errno == EBADF && item.name.empty()))) return n;
        if (errno == ENOSYS) atCallsMissing = true;
    }
    if (item.name.empty()) return sys::getxattr(ProcName(item.folder).text, name, value, size);
    return sys::lgetxattr(PathOf(item).c_str(), name, value, size);
}

bool GivesNewItemsAnAcl(const Reached& item) {
    Level* holder = HolderOf(item);
    if (holder != nullptr && holder->defaultAcl >= 0) return holder->defaultAcl == 1;
    Reached self;
    self.folder = item.folder;
    self.name.clear();
    char probe[1];
    ssize_t n = GetAttributeAt(self, DefaultAclName, probe, 0);
    bool gives = n >= 0 || (errno != ENODATA && errno != EOPNOTSUPP);
    if (holder != nullptr) holder->defaultAcl = gives ? 1 : 0;
    return gives;
}

int StatAt(int folder, const char* name, struct statx* sx) {
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == 0 ? AT_EMPTY_PATH : 0);
    return sys::statx(folder, name, flags, StatFields, sx) == 0 ? 0 : errno;
}

int StatOf(const Reached& item, struct statx** sx) {
    Known& known = KnownAbout(item);
    if (!known.stat) {
        if (int err = StatAt(item.folder, item.name.c_str(), &known.sx); err != 0) return err;
        known.stat = true;
    }
    *sx = &known.sx;
    return 0;
}

int AttributeNamesOf(const Reached& item, const std::string** list) {
    Known& known = KnownAbout(item);
    if (!known.names) {
        ssize_t n = ReadSmallFirst(attributeBuffer, sizeof attributeBuffer,
                                   [&item](char* list, std::size_t size) { return ListAt(item, list, size); });
        if (n >= 0) {
            known.list.assign(attributeBuffer, static_cast<std::size_t>(n));
        } else if (errno == EOPNOTSUPP || errno == EPERM) {
            known.list.clear();  // an item or file system without extended attributes
        } else {
            return errno;
        }
        known.names = true;
    }
    *list = &known.list;
    return 0;
}

bool HasAttribute(std::string_view list, const char* name) {
    std::size_t length = std::strlen(name);
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        if (end - at == length && list.compare(at, length, name) == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace aclone::posix
