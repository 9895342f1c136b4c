// The folders of the run, and every item below them reached from them
// without following a symbolic link.
//
// The run's source and destination folders are the user's choice and are
// opened once, by their paths, when the run starts. Below them the trees
// belong to users who go on working: any name may become a link, or be
// renamed over, between two calls. So an item below a run folder is reached
// from the run folder's descriptor one name at a time (openat2 with
// RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH), never through a link and never by
// its full path.
//
// The folders on the way are kept open, one chain for each run folder: the
// chain is the path of the folder the last call worked in, and a call in the
// same folder (the walk handles the items of one folder one after the other)
// finds it there. A listing puts the folder it opened in the chain, so that
// the items it lists are reached through the very folder that was listed,
// and notes the kind it found for each entry it returned: a call on one of
// them checks that the item is still of that kind.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

// One folder of a chain.
struct Level {
    std::string name;          // its name in the level above ("" for the run folder)
    int fd = -1;               // O_PATH, or the listing's own descriptor
    unsigned long serial = 0;  // this very opening of the folder
    unsigned long listing = 0; // nonzero while a listing of this folder is open: its serial
    // The entries the open listing returned, in its order: each name, a NUL
    // and its kind (DT_*, one byte); and where the last one looked up begins.
    std::string listedNames;
    std::size_t listedAt = 0;
    bool seenAlive = false;    // found still linked in, since the last box
    int defaultAcl = -1;       // whether it gives new items an ACL: -1 not known yet
};

struct RunFolder {
    std::string path;           // its Linux path, without a trailing slash ("/" for the root)
    int openError = 0;          // errno of the open at the start, or 0
    std::vector<Level> levels;  // levels[0]: the run folder itself
    Known known;                // what is known of the item the run works on below it
};

// A run has two folders; tests may hold a few more.
constexpr std::size_t MaxRunFolders = 4;
std::vector<RunFolder> runFolders;

// Folders deeper than this are reached from the deepest one kept, and not
// kept themselves: the chain never holds more descriptors than this.
constexpr std::size_t MaxLevels = 128;

unsigned long listingSerial = 0;
unsigned long levelSerial = 0;

// What is known of an item outside the run's folders: nothing is kept.
Known unkept;

void CloseLevels(RunFolder& run, std::size_t keep) {
    while (run.levels.size() > keep) {
        if (run.levels.back().fd >= 0) close(run.levels.back().fd);
        run.levels.pop_back();
    }
}

std::string WithoutTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The run folder that `path` is or lies below (the deepest one), and the
// rest of the path after it ("" for the run folder itself); -1: none.
int RunFolderOf(const std::string& path, std::string& rest) {
    int best = -1;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < runFolders.size(); ++i) {
        const std::string& folder = runFolders[i].path;
        bool root = folder.size() == 1;
        std::size_t n = root ? 0 : folder.size();
        bool inside = root ? !path.empty() && path[0] == '/'
                           : path.size() >= n && path.compare(0, n, folder) == 0 && (path.size() == n || path[n] == '/');
        if (inside && (best < 0 || n >= bestLength)) {
            best = static_cast<int>(i);
            bestLength = n;
        }
    }
    if (best < 0) return -1;
    std::size_t from = bestLength;
    while (from < path.size() && path[from] == '/') ++from;
    rest = path.substr(from);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return best;
}

// The names of a relative path, without empty ones. The list is kept for
// the next call, which reuses its room.
const std::vector<std::string>& Names(const std::string& rest) {
    static std::vector<std::string> names;
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < rest.size()) {
        std::size_t end = rest.find('/', at);
        if (end == std::string::npos) end = rest.size();
        if (end > at) {
            if (count == names.size()) names.emplace_back();
            names[count++].assign(rest, at, end - at);
        }
        at = end + 1;
    }
    names.resize(count);
    return names;
}

// Opens the folder `name` in `parent` without following a link: an O_PATH
// descriptor, or -1 with errno (ELOOP or ENOTDIR where it is no real folder).
int OpenStep(int parent, const std::string& name) {
    if (name == "." || name == "..") {
        errno = ENOENT;  // full paths hold no such names; a listing never gives them
        return -1;
    }
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd;
    do {
        fd = syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // A kernel without openat2: one name with O_NOFOLLOW, which opens a link
    // itself, and a look at what was opened.
    int one = OpenAt(parent, name.c_str(), O_PATH | O_NOFOLLOW);
    if (one < 0) return -1;
    struct stat st;
    if (fstat(one, &st) != 0 || !S_ISDIR(st.st_mode)) {
        int err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        close(one);
        errno = err;
        return -1;
    }
    return one;
}

// Walks the chain of `run` down the folder names `names` (all of them),
// opening what it does not hold yet. Leaves the chain holding exactly those
// folders (as far as it keeps them) and returns the descriptor of the last
// one; a folder deeper than the chain keeps is returned in *owned as well.
// -1 with errno on failure.
int WalkDown(RunFolder& run, const std::vector<std::string>& names, std::size_t count, int* owned) {
    *owned = -1;
    if (run.openError != 0) {
        errno = run.openError;
        return -1;
    }
    std::size_t depth = 0;
    while (depth < count && depth + 1 < run.levels.size() && run.levels[depth + 1].name == names[depth]) ++depth;
    CloseLevels(run, depth + 1);
    int at = run.levels[depth].fd;
    for (; depth < count; ++depth) {
        int fd = OpenStep(at, names[depth]);
        if (fd < 0) {
            int err = errno;
            if (*owned >= 0) close(*owned);
            *owned = -1;
            errno = err;
            return -1;
        }
        if (run.levels.size() < MaxLevels) {
            Level level;
            level.name = names[depth];
            level.fd = fd;
            level.serial = ++levelSerial;
            run.levels.push_back(level);
        } else {
            if (*owned >= 0) close(*owned);
            *owned = fd;
        }
        at = fd;
    }
    return at;
}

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

bool NoLongerThere(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV;
}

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

// Files open for writing: their device and inode.
struct WrittenFile {
    int fd;
    dev_t device;
    ino_t inode;
    std::string name;  // its name when it was opened
};
std::vector<WrittenFile> written;

}  // namespace

int OpenAt(int folder, const char* name, int flags, unsigned mode) {
    int fd;
    do {
        fd = openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void HoldRunFolder(const std::string& linuxPath) {
    RunFolder run;
    run.path = WithoutTrailingSlashes(linuxPath);
    if (run.path.empty() || run.path[0] != '/') return;
    for (RunFolder& known : runFolders)
        if (known.path == run.path) return;
    if (runFolders.size() == MaxRunFolders) {
        CloseLevels(runFolders.front(), 0);
        runFolders.erase(runFolders.begin());
    }
    // Opened for reading where it can be: that descriptor also answers, at
    // the end, for the write-back errors of the whole run.
    Level top;
    top.serial = ++levelSerial;
    top.fd = OpenAt(AT_FDCWD, run.path.c_str(), O_RDONLY | O_DIRECTORY);
    if (top.fd < 0) top.fd = OpenAt(AT_FDCWD, run.path.c_str(), O_PATH | O_DIRECTORY);
    if (top.fd < 0) run.openError = errno;
    run.levels.push_back(top);
    runFolders.push_back(run);
}

Reached::~Reached() {
    if (owned >= 0) close(owned);
}

bool ReachItem(const WCHAR* name, Reached& item, bool folder, bool ahead) {
    if (!LinuxPath(name, item.path)) return false;
    std::string rest;
    int index = RunFolderOf(item.path, rest);
    if (index < 0) {
        item.folder = AT_FDCWD;
        item.name = item.path;
        return true;
    }
    RunFolder& run = runFolders[static_cast<std::size_t>(index)];
    item.below = true;
    const std::vector<std::string>& names = Names(rest);
    if (names.empty()) {
        // The run folder itself.
        if (run.openError != 0) return FailErrnoAt(run.openError, item.path, folder);
        item.run = index;
        item.serial = run.levels[0].serial;
        item.folder = run.levels[0].fd;
        item.name.assign(1, '.');  // (a literal assigned here upsets GCC 12 -Wrestrict)
        return true;
    }
    int fd = WalkDown(run, names, names.size() - 1, &item.owned);
    if (fd < 0) {
        int err = errno;
        SetLastError(NoLongerThere(err) ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err, true));
        return false;
    }
    item.folder = fd;
    item.name = names.back();
    item.run = index;
    if (item.owned >= 0) return true;
    const Level& holder = run.levels.back();
    item.serial = holder.serial;
    if (holder.listing != 0 && !ahead) item.listed = ListedKind(run.levels.back(), item.name);
    return true;
}

namespace {
// The held folder of a reached item, while the chain still holds it.
Level* HolderOf(const Reached& item) {
    if (item.run < 0 || item.serial == 0) return nullptr;
    for (Level& level : runFolders[static_cast<std::size_t>(item.run)].levels)
        if (level.serial == item.serial) return &level;
    return nullptr;
}
}  // namespace

BOOL FailOn(int err, const Reached& item, bool folder) {
    if (!item.below) return FailErrnoAt(err, item.path, folder);
    // A held folder that was removed meanwhile: a folder on the way is gone.
    Level* holder = HolderOf(item);
    if (err != EEXIST && (holder == nullptr || !holder->seenAlive)) {
        struct stat st;
        if (fstat(item.folder, &st) == 0) {
            if (st.st_nlink == 0) return FailWith(ERROR_PATH_NOT_FOUND);
            if (holder != nullptr) holder->seenAlive = true;
        }
    }
    return FailErrno(err, folder);
}

bool GivesNewItemsAnAcl(const Reached& item) {
    Level* holder = HolderOf(item);
    if (holder != nullptr && holder->defaultAcl >= 0) return holder->defaultAcl == 1;
    Reached self;
    self.folder = item.folder;
    self.name.clear();
    char probe[1];
    ssize_t n = GetAttributeAt(self, "system.posix_acl_default", probe, 0);
    bool gives = n >= 0 || (errno != ENODATA && errno != EOPNOTSUPP);
    if (holder != nullptr) holder->defaultAcl = gives ? 1 : 0;
    return gives;
}

bool StillAsListed(const Reached& item, unsigned mode) {
    if (item.listed < 0 || SameKind(item.listed, mode)) return true;
    FailWith(item.listed == DT_DIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return false;
}

std::string PathOf(const Reached& item) {
    if (item.folder == AT_FDCWD) return item.path;
    std::string path = ProcName(item.folder).text;
    path += '/';
    path += item.name;
    return path;
}

int OpenReached(const Reached& item, int flags, unsigned mode) {
    return OpenAt(item.folder, item.name.c_str(), flags, mode);
}

int OpenListing(const std::string& linuxFolder, ListingMark& mark) {
    mark = ListingMark();
    std::string rest;
    int index = RunFolderOf(linuxFolder, rest);
    if (index < 0) return OpenAt(AT_FDCWD, linuxFolder.c_str(), O_RDONLY | O_DIRECTORY);
    RunFolder& run = runFolders[static_cast<std::size_t>(index)];
    const std::vector<std::string>& names = Names(rest);
    int fd;
    if (names.empty()) {
        if (run.openError != 0) {
            errno = run.openError;
            return -1;
        }
        CloseLevels(run, 1);
        fd = OpenAt(run.levels[0].fd, ".", O_RDONLY | O_DIRECTORY);
        if (fd < 0) return -1;
    } else {
        int owned = -1;
        int parent = WalkDown(run, names, names.size() - 1, &owned);
        if (parent < 0) return -1;
        fd = OpenAt(parent, names.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        int err = errno;
        if (owned >= 0) close(owned);
        if (fd < 0) {
            errno = err;
            return -1;
        }
        if (owned >= 0 || run.levels.size() >= MaxLevels) return fd;  // deeper than the chain keeps
        Level level;
        level.name = names.back();
        level.serial = ++levelSerial;
        level.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (level.fd < 0) {
            err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        run.levels.push_back(level);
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

void ForgetAbout(const Reached& item) {
    Known& known = KnownAbout(item);
    known.stat = false;
    known.names = false;
    known.probed.clear();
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

void NoteWritten(int fd, const std::string& name) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string::size_type slash = name.find_last_of('/');
    written.push_back(WrittenFile{fd, st.st_dev, st.st_ino, slash == std::string::npos ? name : name.substr(slash + 1)});
}

void ForgetWritten(int fd) {
    for (std::size_t i = 0; i < written.size(); ++i)
        if (written[i].fd == fd) {
            written.erase(written.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

bool IsWritten(int folder, const char* name) {
    bool named = false;
    for (const WrittenFile& w : written) named = named || w.name == name;
    if (!named) return false;
    struct stat st;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    for (const WrittenFile& w : written)
        if (w.device == st.st_dev && w.inode == st.st_ino) return true;
    return false;
}

}  // namespace aclone::posix

namespace aclone {

void OpenRunFolders(const WCHAR* sourcePattern, const WCHAR* destinationFolder) {
    for (const WCHAR* path : {sourcePattern, destinationFolder}) {
        if (path == nullptr) continue;
        // The folder part: up to and with the last separator.
        std::size_t n = posix::UnitLength(path);
        while (n > 0 && !posix::IsSeparator(path[n - 1])) --n;
        std::u16string folder(path, n);
        std::string linuxPath;
        if (!folder.empty() && posix::LinuxPath(folder.c_str(), linuxPath)) posix::HoldRunFolder(linuxPath);
    }
}

void CloseRunFolders() {
    posix::DropPreparedCopies();
    for (posix::RunFolder& run : posix::runFolders) posix::CloseLevels(run, 0);
    posix::runFolders.clear();
}

}  // namespace aclone
