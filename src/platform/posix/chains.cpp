// The chain of folders held below each run folder.
//
// The folders on the way are kept, one chain for each run folder: the chain
// is the path of the folder the last call worked in, and a call in the same
// folder (the walk handles the items of one folder one after the other)
// finds it there.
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
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/chains.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

unsigned long levelSerial = 0;

namespace {

// The deepest levels of a chain that keep their descriptors, and the most
// checkpoints above them: one for each spacing, WindowLevels times a power
// of two. A chain never holds more than 1 + WindowLevels + MostCheckpoints
// descriptors.
constexpr std::size_t WindowLevels = 16;
constexpr int MostCheckpoints = 24;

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
    if (sys::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return false;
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

}  // namespace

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

}  // namespace aclone::posix
