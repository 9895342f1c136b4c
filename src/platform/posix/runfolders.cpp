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
#include <fcntl.h>
#include <linux/openat2.h>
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

void ForgetRunFolders() {
    runFolders.clear();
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
    std::string between = path.substr(restAt, lastSlash - restAt);
    std::string name = path.substr(lastSlash + 1);

    int rootFd;
    do {
        rootFd = open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (rootFd < 0 && errno == EINTR);
    if (rootFd < 0) return false;
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd;
    do {
        fd = syscall(SYS_openat2, rootFd, between.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    int err = errno;
    close(rootFd);
    if (fd < 0) {
        if (err == ENOSYS) return true;  // a kernel without openat2: the path as it is
        errno = err;
        return false;
    }
    if (held.fd >= 0) close(held.fd);
    held.fd = static_cast<int>(fd);
    held.name = name;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "/proc/self/fd/%d/", held.fd);
    path = prefix + name;
    return true;
}

}  // namespace aclone::posix
