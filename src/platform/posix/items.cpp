// An item opened to be changed, and the changes made through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

int LinkDescriptor(int fd, int folder, const char* name) {
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // Without the privilege that naming a descriptor takes: through its
    // entry in /proc, which is that very file.
    return linkat(AT_FDCWD, ProcName(fd).text, folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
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

int OpenItemItself(const Reached& item, OpenedItem& opened) {
    opened.pathFd = OpenReached(item, O_PATH | O_NOFOLLOW);
    if (opened.pathFd < 0) return errno;
    if (fstat(opened.pathFd, &opened.st) != 0) return errno;
    if (S_ISREG(opened.st.st_mode) || S_ISDIR(opened.st.st_mode)) {
        int flags = O_RDONLY | O_NONBLOCK | (S_ISDIR(opened.st.st_mode) ? O_DIRECTORY : 0);
        opened.fd = ReopenDescriptor(opened.pathFd, flags);
        if (opened.fd < 0 && errno != EACCES && errno != EPERM) return errno;
    }
    return 0;
}

ssize_t GetItemAttribute(const OpenedItem& item, const char* name, void* value, std::size_t size) {
    if (item.fd >= 0) return fgetxattr(item.fd, name, value, size);
    return getxattr(ProcName(item.pathFd).text, name, value, size);
}

ssize_t ListItemAttributes(const OpenedItem& item, char* list, std::size_t size) {
    if (item.fd >= 0) return flistxattr(item.fd, list, size);
    return listxattr(ProcName(item.pathFd).text, list, size);
}

int SetItemAttribute(const OpenedItem& item, const char* name, const void* value, std::size_t size) {
    if (item.fd >= 0) return fsetxattr(item.fd, name, value, size, 0);
    return setxattr(ProcName(item.pathFd).text, name, value, size, 0);
}

int RemoveItemAttribute(const OpenedItem& item, const char* name) {
    if (item.fd >= 0) return fremovexattr(item.fd, name);
    return removexattr(ProcName(item.pathFd).text, name);
}

int ChangeItemMode(const OpenedItem& item, unsigned mode) {
    if (item.fd >= 0) return fchmod(item.fd, static_cast<mode_t>(mode));
    return chmod(ProcName(item.pathFd).text, static_cast<mode_t>(mode));
}

}  // namespace aclone::posix
