// The folders of the run, and items below them reached without following a
// symbolic link.
//
// The run's source, destination and log paths are made full by
// GetFullPathNameW. Those folders are the user's choice and may be reached
// through links. Below them the walk has looked at every folder before it
// went in and found a real folder; should one be replaced by a symbolic link
// afterwards (while the run waits for an answer, say), a call that changes
// an item must not be led through that link out of the tree. Such a call
// holds the folder of its item open, reached from the run's folder without
// following any link, and names the item through that descriptor.
//
// The walk handles the items of one folder one after the other, so the
// folder last held is kept for the next call, until the listing ends
// (FindClose). It is used again only while its path still names that very
// folder (one statx); otherwise it is reached anew.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

// The full paths GetFullPathNameW made, newest last; a few are enough (a
// run makes three).
constexpr std::size_t KeptRunFolders = 8;
std::vector<std::string> runFolders;

// The folder last held: its Linux path, a descriptor and its identity.
struct KeptFolder {
    std::string path;
    int fd = -1;
    unsigned long long device = 0;
    unsigned long long inode = 0;
};
KeptFolder kept;

void DropKeptFolder() {
    if (kept.fd >= 0) close(kept.fd);
    kept.fd = -1;
    kept.path.clear();
}

// The run's folder that `path` lies below (the longest one), or null.
const std::string* RunFolderOf(const std::string& path) {
    const std::string* best = nullptr;
    for (const std::string& folder : runFolders) {
        bool below = folder == "/" ? path.size() > 1 && path[0] == '/'
                                   : path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
                                         path[folder.size()] == '/';
        if (below && (best == nullptr || folder.size() > best->size())) best = &folder;
    }
    return best;
}

bool DescriptorPathsWork() {
    static int known = -1;
    if (known < 0) known = access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return known == 1;
}

bool Identity(int fd, const char* path, unsigned long long* device, unsigned long long* inode) {
    struct statx sx;
    int flags = path[0] == 0 ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
    if (statx(fd, path, flags | AT_NO_AUTOMOUNT, STATX_INO, &sx) != 0) return false;
    *device = (static_cast<unsigned long long>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    *inode = sx.stx_ino;
    return true;
}

// Opens `between` (a folder path relative to `root`, no "..") without
// following any link on the way: an O_PATH descriptor, or -1 with errno.
int OpenBeneath(const std::string& root, const std::string& between) {
    int rootFd;
    do {
        rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (rootFd < 0 && errno == EINTR);
    if (rootFd < 0) return -1;
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd;
    do {
        fd = syscall(SYS_openat2, rootFd, between.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    int err = errno;
    close(rootFd);
    errno = err;
    return static_cast<int>(fd);
}

}  // namespace

void NoteRunFolder(const std::string& linuxPath) {
    std::string folder = linuxPath;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder[0] != '/') return;
    for (const std::string& known : runFolders)
        if (known == folder) return;
    if (runFolders.size() == KeptRunFolders) runFolders.erase(runFolders.begin());
    runFolders.push_back(folder);
}

void LetGoKeptFolder() {
    int saved = errno;
    DropKeptFolder();
    errno = saved;
}

void ForgetRunFolders() {
    runFolders.clear();
    DropKeptFolder();
}

HeldFolder::~HeldFolder() {
    if (fd >= 0) close(fd);
}

bool HoldFolderOf(std::string& path, HeldFolder& held) {
    const std::string* root = RunFolderOf(path);
    if (root == nullptr || !DescriptorPathsWork()) return true;
    std::size_t restAt = *root == "/" ? 1 : root->size() + 1;
    std::size_t lastSlash = path.find_last_of('/');
    if (lastSlash < restAt) return true;  // an item right in the run's folder
    std::string folder = path.substr(0, lastSlash);
    std::string name = path.substr(lastSlash + 1);

    // The folder kept from the call before, while its path still names it.
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool same = kept.fd >= 0 && kept.path == folder && Identity(AT_FDCWD, folder.c_str(), &device, &inode) &&
                device == kept.device && inode == kept.inode;
    if (!same) {
        DropKeptFolder();
        int fd = OpenBeneath(*root, path.substr(restAt, lastSlash - restAt));
        if (fd < 0) {
            if (errno == ENOSYS) return true;  // a kernel without openat2: the path as it is
            return false;
        }
        if (!Identity(fd, "", &kept.device, &kept.inode)) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        kept.fd = fd;
        kept.path = folder;
    }
    // The call's own descriptor of the folder, so that no later call can
    // take it away while this one works.
    int fd = fcntl(kept.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    if (held.fd >= 0) close(held.fd);
    held.fd = fd;
    held.name = name;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "/proc/self/fd/%d/", held.fd);
    path = prefix + name;
    return true;
}

int OpenReached(const std::string& path, const HeldFolder& held, int flags) {
    // An empty name (a path that ends with a slash) names the folder itself,
    // which only the path says.
    bool byName = held.fd >= 0 && !held.name.empty();
    int fd;
    do {
        fd = byName ? openat(held.fd, held.name.c_str(), flags) : open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace aclone::posix
