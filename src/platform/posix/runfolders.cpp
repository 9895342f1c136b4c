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
// The folders on the way are kept, one chain for each run folder: the chain
// is the path of the folder the last call worked in, and a call in the same
// folder (the walk handles the items of one folder one after the other)
// finds it there. A listing puts the folder it opened in the chain, so that
// the items it lists are reached through the very folder that was listed,
// and notes the kind it found for each entry it returned: a call on one of
// them checks that the item is still of that kind.
//
// However deep the tree, a chain holds a bounded number of descriptors: the
// run folder, a window of the deepest levels, and a few levels above them
// (checkpoints, spaced wider the higher they lie). A level outside these
// gives up its descriptor and keeps what it is (device, inode, birth time).
// When the walk comes back up to it, it is opened again by its name from
// the nearest level still held, one name at a time and never through "..",
// and each folder on the way must be the very one the chain had: a folder
// that is no longer there, or that is another folder now, is not found, and
// neither is anything below it. Going up a whole chain this way opens each
// level a number of times that grows only with the logarithm of the depth,
// so the time of a walk grows with its items, not with the square of its
// depth.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

bool FolderHolds(const std::string& folder, const std::string& path) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

namespace {

// What a folder is, whatever its name: kept for a level whose descriptor
// was given up, so that the folder found again by its name can be checked.
struct Identity {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    bool born = false;  // the file system reports a birth time
    long long bornSeconds = 0;
    unsigned bornNanoseconds = 0;
};

// One folder of a chain.
struct Level {
    std::string name;          // its name in the level above ("" for the run folder)
    int fd = -1;               // O_PATH, or the listing's own descriptor; -1: given up
    unsigned long serial = 0;  // this folder in the chain, kept while it is found again as the same folder
    Identity identity;         // what it is, noted when its descriptor was given up
    bool lost = false;         // not found again as the folder it was
    unsigned long listing = 0; // nonzero while a listing of this folder is open: its serial
    // The entries the open listing returned, in its order: each name, a NUL
    // and its kind (DT_*, one byte); and where the last one looked up begins.
    std::string listedNames;
    std::size_t listedAt = 0;
    bool seenAlive = false;    // found still linked in, since the last box
    int defaultAcl = -1;       // whether it gives new items an ACL: -1 not known yet
    std::size_t textEnd = 0;   // where its name ends in the run folder's last path (its Win32
    std::size_t linuxEnd = 0;  // text and its Linux path); for the run folder, where its own part ends
};

constexpr std::size_t NoItem = static_cast<std::size_t>(-1);

struct RunFolder {
    std::string path;                // its Linux path, without a trailing slash ("/" for the root)
    int openError = 0;               // errno of the open at the start, or 0
    std::vector<Level> levels;       // levels[0]: the run folder itself
    std::vector<std::size_t> held;   // the levels below it that hold a descriptor
    Known known;                     // what is known of the item the run works on below it
    // The last path below it that a call gave, as its Win32 text and its
    // Linux path; every level of the chain is a folder of that path. Empty
    // until then, and never used where another run folder lies below this
    // one (`nested`): a path is then always read whole.
    std::u16string text;
    std::string linuxPath;
    bool nested = false;
    // The item that path named, where a call reached it: the level that
    // holds it (NoItem: none), the serial of that level then, and the
    // item's name there. A call with the very same path finds it there
    // again, as long as the chain still holds that level, without reading
    // the path anew.
    std::size_t lastHolder = NoItem;
    unsigned long lastHolderSerial = 0;
    std::string lastName;
};

// A run has two folders; tests may hold a few more.
constexpr std::size_t MaxRunFolders = 4;
std::vector<RunFolder> runFolders;

// The deepest levels of a chain that keep their descriptors, and the most
// checkpoints above them: one for each spacing, WindowLevels times a power
// of two. A chain never holds more than 1 + WindowLevels + MostCheckpoints
// descriptors.
constexpr std::size_t WindowLevels = 16;
constexpr int MostCheckpoints = 24;

unsigned long listingSerial = 0;
unsigned long levelSerial = 0;

// What is known of an item outside the run's folders: nothing is kept.
Known unkept;

// Whether level `i` of a chain `depth` levels deep keeps its descriptor:
// one of the window, or the deepest multiple of a spacing above it.
bool Kept(std::size_t i, std::size_t depth) {
    if (i + WindowLevels > depth) return true;
    std::size_t above = depth - WindowLevels;  // the deepest level outside the window
    std::size_t spacing = WindowLevels;
    for (int n = 0; n < MostCheckpoints && spacing <= above; ++n, spacing *= 2)
        if (above / spacing * spacing == i) return true;
    return false;
}

bool Identify(int fd, Identity& id) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
    id.major = sx.stx_dev_major;
    id.minor = sx.stx_dev_minor;
    id.inode = sx.stx_ino;
    id.born = (sx.stx_mask & STATX_BTIME) != 0;
    id.bornSeconds = sx.stx_btime.tv_sec;
    id.bornNanoseconds = sx.stx_btime.tv_nsec;
    return true;
}

bool SameFolder(const Identity& a, const Identity& b) {
    return a.major == b.major && a.minor == b.minor && a.inode == b.inode && a.born == b.born &&
           (!a.born || (a.bornSeconds == b.bornSeconds && a.bornNanoseconds == b.bornNanoseconds));
}

void Hold(RunFolder& run, std::size_t i, int fd) {
    run.levels[i].fd = fd;
    run.held.push_back(i);
}

// Level `i` gives up its descriptor and keeps what it is; a folder that
// cannot say what it is can never be found again.
void GiveUp(Level& level) {
    if (!Identify(level.fd, level.identity)) level.lost = true;
    close(level.fd);
    level.fd = -1;
}

// The levels that no longer keep their descriptor at the chain's depth
// give them up.
void Trim(RunFolder& run) {
    std::size_t depth = run.levels.size() - 1;
    std::size_t kept = 0;
    for (std::size_t i : run.held) {
        if (Kept(i, depth))
            run.held[kept++] = i;
        else
            GiveUp(run.levels[i]);
    }
    run.held.resize(kept);
}

void CloseLevels(RunFolder& run, std::size_t keep) {
    while (run.levels.size() > keep) {
        if (run.levels.back().fd >= 0) close(run.levels.back().fd);
        run.levels.pop_back();
    }
    std::size_t kept = 0;
    for (std::size_t i : run.held)
        if (i < keep) run.held[kept++] = i;
    run.held.resize(kept);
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

// A name of a path after its run folder, and where it ends in the path's
// Win32 text and in its Linux path.
struct PathName {
    std::string name;
    std::size_t textEnd = 0;
    std::size_t linuxEnd = 0;
};

// The names of the path a call gave that come after the levels the chain
// already has for it (Locate); the list is kept for the next call, which
// reuses its room.
std::vector<PathName> tail;
std::size_t tailCount = 0;
// Where the run folder's own part ends in that path.
std::size_t folderTextEnd = 0;
std::size_t folderLinuxEnd = 0;

// The names of the path from `textAt` of its Win32 text (n units) and from
// `linuxAt` of its Linux path, into `tail`: each separator of the text is a
// '/' of the Linux path, so the names of both go in step.
void SplitTail(const WCHAR* text, std::size_t n, std::size_t textAt, const std::string& linuxPath, std::size_t linuxAt) {
    tailCount = 0;
    std::size_t t = textAt;
    std::size_t l = linuxAt;
    for (;;) {
        while (t < n && IsSeparator(text[t])) ++t;
        while (l < linuxPath.size() && linuxPath[l] == '/') ++l;
        if (t >= n || l >= linuxPath.size()) break;
        while (t < n && !IsSeparator(text[t])) ++t;
        std::size_t from = l;
        while (l < linuxPath.size() && linuxPath[l] != '/') ++l;
        if (tailCount == tail.size()) tail.emplace_back();
        PathName& name = tail[tailCount++];
        name.name.assign(linuxPath, from, l - from);
        name.textEnd = t;
        name.linuxEnd = l;
    }
}

// How many units the two texts have in common from their start.
std::size_t CommonUnits(const WCHAR* text, std::size_t n, const std::u16string& other) {
    std::size_t most = n < other.size() ? n : other.size();
    std::size_t i = 0;
    while (i + 4 <= most) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, text + i, sizeof a);
        std::memcpy(&b, other.data() + i, sizeof b);
        if (a != b) break;
        i += 4;
    }
    while (i < most && text[i] == other[i]) ++i;
    return i;
}

// Where the Win32 path `text` (n units) lies: the index of the run folder
// it is or lies below, -1 for a path outside them, -2 for a path that names
// nothing (the last error is set). `linuxPath` receives its Linux path. Below a
// run folder, the first *known names after the run folder are those of the
// chain's levels 1 to *known, and `tail` holds the others, the last name at
// least (none for the run folder itself). So a call reads only the part of
// its path that differs from the path of the call before it.
int Locate(const WCHAR* text, std::size_t n, std::string& linuxPath, std::size_t* known) {
    *known = 0;
    // Where the path's last name begins.
    std::size_t last = n;
    while (last > 0 && IsSeparator(text[last - 1])) --last;
    while (last > 0 && !IsSeparator(text[last - 1])) --last;
    for (std::size_t r = 0; r < runFolders.size(); ++r) {
        RunFolder& run = runFolders[r];
        if (run.nested || run.text.empty()) continue;
        // The deepest level whose path the text begins with, the last name
        // left out.
        std::size_t same = CommonUnits(text, n, run.text);
        std::size_t bound = same < last ? same + 1 : last;  // a level's name ends before it
        const std::vector<Level>& levels = run.levels;
        if (levels[0].textEnd >= bound) continue;
        std::size_t low = 0;
        std::size_t high = levels.size();
        while (high - low > 1) {
            std::size_t middle = low + (high - low) / 2;
            if (levels[middle].textEnd < bound)
                low = middle;
            else
                high = middle;
        }
        // It ends at a separator of this path too.
        while (low > 0 && !IsSeparator(text[levels[low].textEnd])) --low;
        if (!IsSeparator(text[levels[low].textEnd])) continue;
        const Level& at = levels[low];
        linuxPath.assign(run.linuxPath, 0, at.linuxEnd);
        EncodeUnits(text + at.textEnd, n - at.textEnd, linuxPath, '/');
        SplitTail(text, n, at.textEnd, linuxPath, at.linuxEnd);
        folderTextEnd = levels[0].textEnd;
        folderLinuxEnd = levels[0].linuxEnd;
        *known = low;
        return static_cast<int>(r);
    }
    // Read whole.
    std::u16string whole(text, n);
    if (!LinuxPath(whole.c_str(), linuxPath)) return -2;
    std::string rest;
    int index = RunFolderOf(linuxPath, rest);
    if (index < 0) return -1;
    // The run folder's part of the text: as many names as its path has.
    const std::string& folder = runFolders[static_cast<std::size_t>(index)].path;
    std::size_t t = n >= 2 && text[1] == u':' && IsLetter(text[0]) ? 2 : 0;
    for (std::size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] == '/' || folder[i - 1] != '/') continue;  // not where a name begins
        while (t < n && IsSeparator(text[t])) ++t;
        while (t < n && !IsSeparator(text[t])) ++t;
    }
    folderTextEnd = t;
    folderLinuxEnd = folder.size() == 1 ? 0 : folder.size();
    SplitTail(text, n, folderTextEnd, linuxPath, folderLinuxEnd);
    return index;
}

// The chain of `run` holds folders of the path the last call located, and
// only those: that path is the one the next call is read against.
void Remember(RunFolder& run, const WCHAR* text, std::size_t n, const std::string& linuxPath) {
    run.text.assign(text, n);
    run.linuxPath = linuxPath;
    run.lastHolder = NoItem;
    run.levels[0].textEnd = folderTextEnd;
    run.levels[0].linuxEnd = folderLinuxEnd;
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
        fd = sys::openat2(parent, name.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    // A kernel without openat2: one name with O_NOFOLLOW, which opens a link
    // itself, and a look at what was opened.
    struct stat st;
    int one = OpenPathOnly(parent, name.c_str(), O_NOFOLLOW, &st);
    if (one < 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        int err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        close(one);
        errno = err;
        return -1;
    }
    return one;
}

// The descriptor of level `k` of the chain, opened again when it was given
// up: from the nearest level above it that is held, each folder on the way
// by its name, each checked to be the folder the chain had. The levels
// opened on the way keep their descriptors where the chain keeps them, and
// `k` keeps its own. -1 with errno: ENOENT where a folder on the way is no
// longer the chain's (it then stays lost).
int LevelDescriptor(RunFolder& run, std::size_t k) {
    if (run.levels[k].fd >= 0) return run.levels[k].fd;
    if (run.levels[k].lost) {
        errno = ENOENT;
        return -1;
    }
    std::size_t from = 0;
    for (std::size_t i : run.held)
        if (i < k && i > from) from = i;
    std::size_t depth = run.levels.size() - 1;
    int at = run.levels[from].fd;
    bool atHeld = true;
    for (std::size_t i = from + 1; i <= k; ++i) {
        Level& level = run.levels[i];
        int fd = level.lost ? -1 : OpenStep(at, level.name);
        int err = level.lost ? ENOENT : errno;
        Identity now;
        if (fd >= 0 && !(Identify(fd, now) && SameFolder(now, level.identity))) {
            close(fd);
            fd = -1;
            err = ENOENT;
        }
        if (!atHeld) close(at);
        if (fd < 0) {
            if (NoLongerThere(err)) level.lost = true;
            errno = NoLongerThere(err) ? ENOENT : err;
            return -1;
        }
        atHeld = i == k || Kept(i, depth);
        if (atHeld) Hold(run, i, fd);
        at = fd;
    }
    return at;
}

// A new level at the bottom of the chain: the folder `name` of the path,
// opened as `fd`.
void Push(RunFolder& run, const PathName& name, int fd) {
    Level level;
    level.name = name.name;
    level.serial = ++levelSerial;
    level.textEnd = name.textEnd;
    level.linuxEnd = name.linuxEnd;
    run.levels.push_back(level);
    Hold(run, run.levels.size() - 1, fd);
    Trim(run);
}

// Walks the chain of `run` down the path Locate read: its first `known`
// names, which are the chain's levels 1 to `known`, then the first `count`
// names of `tail`, opening what it does not hold yet. Leaves the chain
// holding exactly those folders and returns the descriptor of the last one,
// which the chain holds. -1 with errno on failure; the chain then holds the
// folders of the path as far as it reached.
int WalkDown(RunFolder& run, std::size_t known, std::size_t count) {
    if (run.openError != 0) {
        errno = run.openError;
        return -1;
    }
    std::size_t depth = known;
    std::size_t t = 0;
    while (t < count && depth + 1 < run.levels.size() && run.levels[depth + 1].name == tail[t].name) {
        run.levels[depth + 1].textEnd = tail[t].textEnd;
        run.levels[depth + 1].linuxEnd = tail[t].linuxEnd;
        ++depth;
        ++t;
    }
    CloseLevels(run, depth + 1);
    int at = LevelDescriptor(run, depth);
    if (at < 0) return -1;
    for (; t < count; ++t) {
        int fd = OpenStep(at, tail[t].name);
        if (fd < 0) return -1;
        Push(run, tail[t], fd);
        at = fd;
    }
    return at;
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

}  // namespace

int OpenAt(int folder, const char* name, int flags, unsigned mode) {
    int fd;
    do {
        fd = sys::openat(folder, name, flags | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {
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

namespace {
// The held folder of a reached item, while the chain still holds it.
Level* HolderOf(const Reached& item) {
    if (item.run < 0 || item.serial == 0) return nullptr;
    std::vector<Level>& levels = runFolders[static_cast<std::size_t>(item.run)].levels;
    if (item.level >= levels.size() || levels[item.level].serial != item.serial) return nullptr;
    return &levels[item.level];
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

bool HeldRunFolder(int run, int* fd, unsigned long* serial) {
    if (run < 0 || static_cast<std::size_t>(run) >= runFolders.size()) return false;
    const RunFolder& folder = runFolders[static_cast<std::size_t>(run)];
    if (folder.openError != 0 || folder.levels.empty() || folder.levels[0].fd < 0) return false;
    *fd = folder.levels[0].fd;
    *serial = folder.levels[0].serial;
    return true;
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
