// What an item is (FileOrFolder, StatItem), an item opened to be changed,
// and the changes made through it: its mode, its extended attributes, and
// its user.* attributes made those of another (and whether they already
// are); a path-only open, the text of a link, and a descriptor given a name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

bool FileOrFolder(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

int StatItem(const Reached& item, struct statx* sx) {
    struct statx* known = nullptr;
    int err = StatOf(item, &known);
    if (err != 0) return err;
    *sx = *known;
    return 0;
}

int LinkDescriptor(int fd, int folder, const char* name) {
    if (sys::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // Without the privilege that naming a descriptor takes: through its
    // entry in /proc, which is that very file.
    return sys::linkat(AT_FDCWD, ProcName(fd).text, folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

ProcName::ProcName(int fd) {
    std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd);
}

OpenedItem::~OpenedItem() {
    if (fd >= 0) close(fd);
    if (pathFd >= 0) close(pathFd);
}

int ReopenDescriptor(int pathFd, int flags) {
    ProcName name(pathFd);
    return OpenAt(AT_FDCWD, name.text, flags);
}

int OpenPathOnly(int folder, const char* name, int flags, struct stat* st) {
    int fd = OpenAt(folder, name, O_PATH | flags);
    if (fd < 0 || sys::fstat(fd, st) == 0) return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

int ReadLinkText(int folder, const char* name, std::size_t room, std::string& text) {
    for (;;) {
        text.resize(room);
        ssize_t n = sys::readlinkat(folder, name, text.data(), room);
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < room) {
            text.resize(static_cast<std::size_t>(n));
            return 0;
        }
        room *= 2;
    }
}

namespace {

// The rest of opening an item itself, once `opened` holds its path-only
// descriptor: what it is, and a real descriptor of a file or folder.
int OpenedFromPath(OpenedItem& opened) {
    if (opened.pathFd < 0) return errno;
    if (sys::fstat(opened.pathFd, &opened.st) != 0) return errno;
    if (S_ISREG(opened.st.st_mode) || S_ISDIR(opened.st.st_mode)) {
        int flags = O_RDONLY | O_NONBLOCK | (S_ISDIR(opened.st.st_mode) ? O_DIRECTORY : 0);
        opened.fd = ReopenDescriptor(opened.pathFd, flags);
        if (opened.fd < 0 && errno != EACCES && errno != EPERM) return errno;
    }
    return 0;
}

}  // namespace

int OpenItemItself(const Reached& item, OpenedItem& opened) {
    opened.pathFd = OpenReached(item, O_PATH | O_NOFOLLOW);
    return OpenedFromPath(opened);
}

int OpenDescriptorItself(int fd, OpenedItem& opened) {
    opened.pathFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return OpenedFromPath(opened);
}

ssize_t GetItemAttribute(const OpenedItem& item, const char* name, void* value, std::size_t size) {
    if (item.fd >= 0) return sys::fgetxattr(item.fd, name, value, size);
    return sys::getxattr(ProcName(item.pathFd).text, name, value, size);
}

ssize_t ListItemAttributes(const OpenedItem& item, char* list, std::size_t size) {
    if (item.fd >= 0) return sys::flistxattr(item.fd, list, size);
    return sys::listxattr(ProcName(item.pathFd).text, list, size);
}

int SetItemAttribute(const OpenedItem& item, const char* name, const void* value, std::size_t size) {
    if (item.fd >= 0) return sys::fsetxattr(item.fd, name, value, size, 0);
    return sys::setxattr(ProcName(item.pathFd).text, name, value, size, 0);
}

int RemoveItemAttribute(const OpenedItem& item, const char* name) {
    if (item.fd >= 0) return sys::fremovexattr(item.fd, name);
    return sys::removexattr(ProcName(item.pathFd).text, name);
}

int ChangeItemMode(const OpenedItem& item, unsigned mode) {
    if (item.fd >= 0) return sys::fchmod(item.fd, static_cast<mode_t>(mode));
    return sys::chmod(ProcName(item.pathFd).text, static_cast<mode_t>(mode));
}

int AttributeWriteErrno(int fd) {
    int err = errno;
    if (err == ENOSPC) {
        struct statfs volume;
        // Room left for this run (root may use the blocks kept for it): the
        // attribute is what does not fit, not the volume that is full.
        if (fstatfs(fd, &volume) == 0 && (geteuid() == 0 ? volume.f_bfree : volume.f_bavail) > 0) err = E2BIG;
    }
    errno = err;
    return err;
}

int AttributeWriteError(const OpenedItem& item) {
    return AttributeWriteErrno(item.fd >= 0 ? item.fd : item.pathFd);
}

namespace {

// Scratch space of MatchUserAttributes, allocated on first use and kept:
// the two lists of names and the two values.
char* matchBuffers = nullptr;

bool IsUserName(const char* name) {
    return std::strncmp(name, "user.", 5) == 0;
}

// Whether the list of names (`bytes` of them) holds `wanted`.
bool Lists(const char* list, ssize_t bytes, const char* wanted) {
    return bytes > 0 && HasAttribute({list, static_cast<std::size_t>(bytes)}, wanted);
}

// The names of the item's attributes into `list`: their bytes (0 where the
// file system keeps none), or -1 with errno.
ssize_t NamesOf(const OpenedItem& item, char* list) {
    ssize_t n = ReadSmallFirst(list, LargestAttribute,
                               [&item](char* to, std::size_t size) { return ListItemAttributes(item, to, size); });
    if (n < 0 && errno == EOPNOTSUPP) return 0;
    return n;
}

ssize_t ValueOf(const OpenedItem& item, const char* name, char* value) {
    return ReadSmallFirst(value, LargestAttribute, [&item, name](char* to, std::size_t size) {
        return GetItemAttribute(item, name, to, size);
    });
}

}  // namespace

int MatchUserAttributes(const OpenedItem& from, const OpenedItem& to, bool removeOthers) {
    if (matchBuffers == nullptr) matchBuffers = static_cast<char*>(std::malloc(4 * LargestAttribute));
    if (matchBuffers == nullptr) return ENOMEM;
    char* fromNames = matchBuffers;
    char* toNames = fromNames + LargestAttribute;
    char* fromValue = toNames + LargestAttribute;
    char* toValue = fromValue + LargestAttribute;
    ssize_t fromBytes = NamesOf(from, fromNames);
    if (fromBytes < 0) return errno;
    ssize_t toBytes = NamesOf(to, toNames);
    if (toBytes < 0) return errno;

    int first = 0;
    // The stale ones first: the room they take may be what the others need.
    for (ssize_t at = 0; removeOthers && at < toBytes;) {
        const char* name = toNames + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        if (!IsUserName(name) || Lists(fromNames, fromBytes, name)) continue;
        if (RemoveItemAttribute(to, name) != 0 && errno != ENODATA && first == 0) first = errno;
    }
    for (ssize_t at = 0; at < fromBytes;) {
        const char* name = fromNames + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        if (!IsUserName(name)) continue;
        ssize_t bytes = ValueOf(from, name, fromValue);
        if (bytes < 0) {
            if (errno != ENODATA && first == 0) first = errno;  // ENODATA: removed meanwhile
            continue;
        }
        if (Lists(toNames, toBytes, name)) {
            ssize_t old = ValueOf(to, name, toValue);
            if (old == bytes && std::memcmp(fromValue, toValue, static_cast<std::size_t>(bytes)) == 0) continue;
        }
        if (SetItemAttribute(to, name, fromValue, static_cast<std::size_t>(bytes)) == 0) continue;
        int err = AttributeWriteError(to);
        if (err == EOPNOTSUPP) break;  // a destination that keeps no user attributes takes none
        if (first == 0) first = err;
    }
    return first;
}

namespace {

// Whether `each` holds for every user.* name of a list of names.
template <typename Each>
bool EveryUserName(const std::string& list, Each each) {
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        std::string name(list, at, end - at);
        at = end + 1;
        if (IsUserName(name.c_str()) && !each(name.c_str())) return false;
    }
    return true;
}

// The value of the attribute `name` of the reached item into `value`
// (LargestAttribute bytes): its bytes, or -1 with errno.
ssize_t ValueAt(const Reached& item, const char* name, char* value) {
    return ReadSmallFirst(value, LargestAttribute, [&item, name](char* to, std::size_t size) {
        return GetAttributeAt(item, name, to, size);
    });
}

}  // namespace

bool UserAttributesAgree(const Reached& from, const Reached& to) {
    if (matchBuffers == nullptr) matchBuffers = static_cast<char*>(std::malloc(4 * LargestAttribute));
    if (matchBuffers == nullptr) return false;
    char* fromValue = matchBuffers;
    char* toValue = fromValue + LargestAttribute;
    const std::string* names = nullptr;
    if (AttributeNamesOf(from, &names) != 0) return false;
    const std::string fromNames = *names;  // an item outside the run's folders keeps no record of its own
    if (AttributeNamesOf(to, &names) != 0) return false;
    const std::string& toNames = *names;
    // Each of the destination's is one of the source's, and each of the
    // source's is there with the very same value.
    if (!EveryUserName(toNames, [&fromNames](const char* name) { return HasAttribute(fromNames, name); }))
        return false;
    return EveryUserName(fromNames, [&](const char* name) {
        if (!HasAttribute(toNames, name)) return false;
        ssize_t bytes = ValueAt(from, name, fromValue);
        if (bytes < 0) return false;
        return ValueAt(to, name, toValue) == bytes &&
               std::memcmp(fromValue, toValue, static_cast<std::size_t>(bytes)) == 0;
    });
}

}  // namespace aclone::posix
