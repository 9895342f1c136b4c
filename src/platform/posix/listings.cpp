// The listings of the folders of the run. A listing puts the folder it
// opened in the chain, so that the items it lists are reached through the
// very folder that was listed, and notes the kind it found for each entry
// it returned: a call on one of them checks that the item is still of that
// kind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/chains.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

unsigned long listingSerial = 0;

// Whether an item of kind `mode` is what a listing entry of kind `type` was.
bool SameKind(int type, unsigned mode) {
    switch (type) {
        case DT_DIR: return S_ISDIR(mode);
        case DT_REG: return S_ISREG(mode);
        case DT_LNK: return S_ISLNK(mode);
        case DT_FIFO: return S_ISFIFO(mode);
        case DT_SOCK: return S_ISSOCK(mode);
        case DT_CHR: return S_ISCHR(mode);
        case DT_BLK: return S_ISBLK(mode);
        default: return true;
    }
}

// A folder opened for listing, without a change of its access time where
// the run may (O_NOATIME: its owner, or CAP_FOWNER): a dry run changes
// nothing, and no run moves the access time of a source folder, which the
// folder's copy then takes (and a later run over a tree that did not change
// would give it again, once a day, as the system updates an access time
// that is older than a day at a listing).
int OpenForListing(int folder, const char* name, int flags) {
    int fd = OpenAt(folder, name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    return OpenAt(folder, name, flags);
}
}  // namespace

// The kind the open listing of `level` gave the entry `name`, -1 where it
// gave none. The walk asks for the entries in the listing's order, so the
// search starts where the last one was found.
int ListedKind(Level& level, const std::string& name) {
    const std::string& listed = level.listedNames;
    std::size_t at = level.listedAt < listed.size() ? level.listedAt : 0;
    for (std::size_t seen = 0; seen < listed.size();) {
        std::size_t end = listed.find('\0', at);
        if (end == std::string::npos || end + 1 >= listed.size()) break;
        std::size_t next = end + 2;
        if (end - at == name.size() && listed.compare(at, name.size(), name) == 0) {
            level.listedAt = at;
            unsigned char kind = static_cast<unsigned char>(listed[end + 1]);
            return kind == 0xFF ? -1 : kind;
        }
        seen += next - at;
        at = next < listed.size() ? next : 0;
    }
    return -1;
}

bool StillAsListed(const Reached& item, unsigned mode) {
    if (item.listed < 0 || SameKind(item.listed, mode)) return true;
    FailWith(item.listed == DT_DIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return false;
}

int OpenListing(const WCHAR* folder, std::size_t n, ListingMark& mark) {
    mark = ListingMark();
    if (n == 0) return OpenForListing(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY);
    std::string path;
    std::size_t known;
    int index = Locate(folder, n, path, &known);
    if (index == -2) return -2;
    if (index < 0) return OpenForListing(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
    RunFolder& run = runFolders[static_cast<std::size_t>(index)];
    int fd;
    if (tailCount == 0) {
        if (run.openError != 0) {
            errno = run.openError;
            return -1;
        }
        CloseLevels(run, 1);
        fd = OpenForListing(run.levels[0].fd, ".", O_RDONLY | O_DIRECTORY);
        if (fd < 0) return -1;
    } else {
        PathName listed = tail[tailCount - 1];
        int parent = WalkDown(run, known, tailCount - 1);
        int err = errno;
        Remember(run, folder, n, path);
        if (parent < 0) {
            errno = err;
            return -1;
        }
        fd = OpenForListing(parent, listed.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) return -1;
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        Push(run, listed, own);
    }
    mark.run = index;
    mark.depth = run.levels.size() - 1;
    mark.serial = ++listingSerial;
    run.levels.back().listing = mark.serial;
    run.levels.back().listedNames.clear();
    run.levels.back().listedAt = 0;
    return fd;
}

namespace {
Level* LevelOf(const ListingMark& mark) {
    if (mark.run < 0 || static_cast<std::size_t>(mark.run) >= runFolders.size()) return nullptr;
    RunFolder& run = runFolders[static_cast<std::size_t>(mark.run)];
    if (run.levels.size() <= mark.depth || run.levels[mark.depth].listing != mark.serial) return nullptr;
    return &run.levels[mark.depth];
}
}  // namespace

void NoteListed(const ListingMark& mark, const char* name, int type) {
    if (Level* level = LevelOf(mark)) {
        level->listedNames += name;
        level->listedNames += '\0';
        level->listedNames += static_cast<char>(type);
    }
}

void EndListing(const ListingMark& mark) {
    int saved = errno;
    if (Level* level = LevelOf(mark)) {
        level->listing = 0;
        level->listedNames.clear();
        level->listedNames.shrink_to_fit();
        level->listedAt = 0;
        // The folder is left: it is reached anew the next time, and what was
        // known of it as an item is asked again (its listing changed it).
        if (mark.depth > 0) {
            RunFolder& run = runFolders[static_cast<std::size_t>(mark.run)];
            if (run.known.serial == run.levels[mark.depth - 1].serial && run.known.name == level->name)
                run.known = Known();
            CloseLevels(run, mark.depth);
        }
    }
    errno = saved;
}

}  // namespace aclone::posix
