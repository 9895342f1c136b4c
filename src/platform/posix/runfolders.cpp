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
// This file holds the run folders and the reach of an item below them; the
// chains of folders on the way are chains.cpp, the reading of a path
// against the last one location.cpp, the listings listings.cpp, and what is
// known of the item known.cpp (their shared pieces: chains.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/chains.h"
#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

bool FolderHolds(const std::string& folder, const std::string& path) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

// A run has two folders; tests may hold a few more.
constexpr std::size_t MaxRunFolders = 4;
std::vector<RunFolder> runFolders;

namespace {

std::string WithoutTrailingSlashes(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

// The run folder that `path` is or lies below (the deepest one), and the
// rest of the path after it ("" for the run folder itself); -1: none.
int RunFolderOf(const std::string& path, std::string& rest) {
    int best = -1;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < runFolders.size(); ++i) {
        const std::string& folder = runFolders[i].path;
        std::size_t n = folder.size() == 1 ? 0 : folder.size();
        if (FolderHolds(folder, path) && (best < 0 || n >= bestLength)) {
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

int OpenAt(int folder, const char* name, int flags, unsigned mode) {
    int fd;
    do {
        fd = sys::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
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
    // A run folder that holds another reads every path whole, so that a
    // path is always found below the deepest run folder that holds it.
    for (RunFolder& outer : runFolders) {
        outer.nested = false;
        for (const RunFolder& inner : runFolders)
            if (&outer != &inner && FolderHolds(outer.path, inner.path)) outer.nested = true;
    }
}

namespace {

// The item that `name` (n units) names, when it is the very path the last
// call below one of the run folders gave and the chain still holds the
// folder that held it then: reached as that call reached it, the folder
// taken from the chain as WalkDown takes it. 1: reached; 0: failed, with
// the last error set; -1: not such a path.
int ReachAgain(const WCHAR* name, std::size_t n, Reached& item, bool ahead) {
    for (std::size_t r = 0; r < runFolders.size(); ++r) {
        RunFolder& run = runFolders[r];
        if (run.nested || run.lastHolder == NoItem || run.text.size() != n) continue;
        if (std::memcmp(run.text.data(), name, n * sizeof(WCHAR)) != 0) continue;
        std::size_t k = run.lastHolder;
        if (k >= run.levels.size() || run.levels[k].serial != run.lastHolderSerial) return -1;
        CloseLevels(run, k + 1);
        int fd = LevelDescriptor(run, k);
        if (fd < 0) {
            int err = errno;
            run.lastHolder = NoItem;
            SetLastError(NoLongerThere(err) ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err, true));
            return 0;
        }
        item.path = run.linuxPath;
        item.below = true;
        item.name = run.lastName;
        item.folder = fd;
        item.run = static_cast<int>(r);
        item.level = k;
        item.serial = run.levels[k].serial;
        if (run.levels[k].listing != 0 && !ahead) item.listed = ListedKind(run.levels[k], item.name);
        return 1;
    }
    return -1;
}

}  // namespace

bool ReachItem(const WCHAR* name, Reached& item, bool folder, bool ahead) {
    if (name == nullptr) return FailWith(ERROR_INVALID_NAME);
    std::size_t n = UnitLength(name);
    if (int again = ReachAgain(name, n, item, ahead); again >= 0) return again == 1;
    std::size_t known;
    int index = Locate(name, n, item.path, &known);
    if (index == -2) return false;
    if (index < 0) {
        item.folder = AT_FDCWD;
        item.name = item.path;
        return true;
    }
    RunFolder& run = runFolders[static_cast<std::size_t>(index)];
    item.below = true;
    if (tailCount == 0) {
        // The run folder itself.
        if (run.openError != 0) return FailErrnoAt(run.openError, item.path, folder);
        item.run = index;
        item.level = 0;
        item.serial = run.levels[0].serial;
        item.folder = run.levels[0].fd;
        item.name.assign(1, '.');  // (a literal assigned here upsets GCC 12 -Wrestrict)
        return true;
    }
    item.name = tail[tailCount - 1].name;
    int fd = WalkDown(run, known, tailCount - 1);
    int err = errno;
    Remember(run, name, n, item.path);
    if (fd < 0) {
        // A folder on the way is not what was known of it (a link in its
        // place, say): nothing known of this tree holds any more.
        run.known = Known();
        SetLastError(NoLongerThere(err) ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err, true));
        return false;
    }
    item.folder = fd;
    item.run = index;
    item.level = run.levels.size() - 1;
    const Level& holder = run.levels.back();
    item.serial = holder.serial;
    if (holder.listing != 0 && !ahead) item.listed = ListedKind(run.levels.back(), item.name);
    run.lastHolder = item.level;
    run.lastHolderSerial = item.serial;
    run.lastName = item.name;
    return true;
}

// The held folder of a reached item, while the chain still holds it.
Level* HolderOf(const Reached& item) {
    if (item.run < 0 || item.serial == 0) return nullptr;
    std::vector<Level>& levels = runFolders[static_cast<std::size_t>(item.run)].levels;
    if (item.level >= levels.size() || levels[item.level].serial != item.serial) return nullptr;
    return &levels[item.level];
}

BOOL FailOn(int err, const Reached& item, bool folder) {
    if (!item.below) return FailErrnoAt(err, item.path, folder);
    // A held folder that was removed meanwhile: a folder on the way is gone.
    Level* holder = HolderOf(item);
    if (err != EEXIST && (holder == nullptr || !holder->seenAlive)) {
        struct stat st;
        if (sys::fstat(item.folder, &st) == 0) {
            if (st.st_nlink == 0) return FailWith(ERROR_PATH_NOT_FOUND);
            if (holder != nullptr) holder->seenAlive = true;
        }
    }
    return FailErrno(err, folder);
}

bool HeldRunFolder(int run, int* fd, unsigned long* serial) {
    if (run < 0 || static_cast<std::size_t>(run) >= runFolders.size()) return false;
    const RunFolder& folder = runFolders[static_cast<std::size_t>(run)];
    if (folder.openError != 0 || folder.levels.empty() || folder.levels[0].fd < 0) return false;
    *fd = folder.levels[0].fd;
    *serial = folder.levels[0].serial;
    return true;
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

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

void OpenRunFolders(const WCHAR* sourcePattern, const WCHAR* destinationFolder) {
    // The run may use as many descriptors as it is allowed to, whatever the
    // soft limit it was started with. However deep the trees, it needs a
    // bounded number (each chain, the open listings, the copies made ahead
    // and their folders), but more than a low soft limit may leave it.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (const WCHAR* path : {sourcePattern, destinationFolder}) {
        if (path == nullptr) continue;
        // The folder part: up to and with the last separator.
        std::size_t n = UnitLength(path);
        while (n > 0 && !IsSeparator(path[n - 1])) --n;
        std::u16string folder(path, n);
        std::string linuxPath;
        if (!folder.empty() && LinuxPath(folder.c_str(), linuxPath)) HoldRunFolder(linuxPath);
    }
}

void CloseRunFolders() {
    DropPreparedCopies();
    ReleaseFolderMark();
    ForgetMadeWithRights();
    ForgetAskedFolder();
    for (RunFolder& run : runFolders) CloseLevels(run, 0);
    runFolders.clear();
}

}  // namespace aclone
