// Copies made ahead of their turn: which files and folders go ahead, when a
// copy made ahead is still good, the flush that several of them share, and
// the folders made ahead (PrepareFileCopy, PrepareFolder). The workers and
// the life of a job are pool.cpp's.
//
// The walk announces the files of a folder a little ahead of their turn,
// and, once they all are, makes the folders that come next in its order
// ahead of theirs and announces their files: a window of copies that spans
// folders. For each file, the run's thread reaches both items through the
// held folders (the chains stay its own) and queues a job with descriptors
// of its own of the two folders and the two names. A worker takes the job
// (PrepareJob): it opens the source without following a link, and goes on
// only for a regular file with one name, smaller than a copy that shows its
// progress, and not changed in the last moments (so that any later change
// gives it another change time). It makes an unnamed file (O_TMPFILE) in
// the destination folder and gives it all that CopyFileW gives a copy
// before it names it: data, user attributes, owner, ACL, permission bits,
// privileged attributes, times (FillPreparedCopy, copyfile.cpp), and
// starts its data on its way to the disk. Last it checks that the source
// has not changed while it was copied.
//
// A folder made ahead (PrepareFolder) is made as CreateDirectoryExW makes
// one, private to the run, through the held folder above it, and only where
// its name is free; it is noted (that folder, the name, device and inode).
// Until its turn nothing is there for the run (GetFileAttributesW). In its
// turn CreateDirectoryExW takes it where the item at that name is still
// that very folder and still empty, and goes on as after its own mkdirat.
// Anything else: the note goes, and CreateDirectoryExW meets what stands
// there. A folder made ahead and never taken is removed again (only while
// it is that folder, and empty) when the walk gives it up, at the end of
// the run, and by the handler of the signals that end it.
//
// A copy that replaces a file must be on the disk before it takes that
// file's name. In its turn, the first such copy to be named flushes the
// whole volume once (syncfs) instead of itself alone: every copy made ahead
// that was complete by then, and that replaces a file on that volume too,
// in whichever folder of the window, is then on the disk as well and is
// named without a flush of its own. It first lets the workers finish the
// copies announced (at most a window of them, which take less than the
// flush), so that one flush serves them all: a run that replaces many files
// waits for the disk once for each window of copies made ahead, not once
// for each file. The flush of a volume says nothing of a file whose data
// failed to be written before it: each copy is then asked, by a wait for
// its own data on its own descriptor, whether any of it failed, and one
// that did is dropped and copied in its turn. Only a local file system's
// volume is flushed so (ext4, XFS, btrfs, F2FS): the flush of a network
// volume need not ask its server to flush, where the flush of one file
// does.
//
// In its turn CopyFileW takes the copy (TakePreparedCopy): it waits for the
// worker, and uses the copy only where the source, as the run finds it now
// through the same held folder, is the very file the worker copied,
// unchanged (device, inode, size, modification and change times), and the
// two held folders are the very folders the job holds (device and inode,
// which no other folder can have while the job holds them). Then it only
// names the copy, as it names any copy. Any doubt, any failure of the
// worker: the copy is dropped and the file copied in its turn, so that
// every error, line, box and bit is the one of a run that copies one file
// after the other.
//
// A copy that is never named (the item was skipped, the run stopped) is
// closed and vanishes: it never had a name. The workers make no call that
// the run can see, and share nothing with it but the queue: no log, no
// status line, no box, no last error, no record of what is known of an
// item.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/window.h"

namespace aclone::posix {

namespace {

// A file this large is copied in its turn, with the progress of its copy in the status line.
constexpr unsigned long long LargestPrepared = 8ull << 20;
// A source changed this recently is copied in its turn: a change right after
// it could keep the same change time.
constexpr long long SettledNs = 25'000'000;

std::atomic<bool> noUnnamedFiles{false};
std::atomic<bool> volumeFull{false};  // a copy found no room: the rest goes in turn
// The folders this run made, by device and inode (NoteFolderMade).
struct FolderKey {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderKey& other) const { return device == other.device && inode == other.inode; }
};
struct FolderKeyHash {
    std::size_t operator()(const FolderKey& key) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key.inode) * 0x9E3779B97F4A7C15ULL) ^ key.device);
    }
};
std::unordered_set<FolderKey, FolderKeyHash> foldersMade;

long long NanosecondsOf(const struct statx_timestamp& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool SameTime(const struct statx_timestamp& a, const struct statx_timestamp& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether two looks at a file found the very same file, unchanged.
bool Unchanged(const struct statx& a, const struct statx& b) {
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
           a.stx_size == b.stx_size && SameTime(a.stx_mtime, b.stx_mtime) && SameTime(a.stx_ctime, b.stx_ctime) &&
           (a.stx_mode & S_IFMT) == (b.stx_mode & S_IFMT);
}

// Whether the source was last changed long enough ago.
bool Settled(const struct statx& sx) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    long long nowNs = static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    // A change time of a whole second is taken as one of a file system that
    // keeps no finer one: the file changed at any time in that second.
    long long settled = sx.stx_ctime.tv_nsec == 0 ? 1'000'000'000 + SettledNs : SettledNs;
    return NanosecondsOf(sx.stx_ctime) < nowNs - settled;
}

bool NameStands(const Job& job) {
    struct stat st;
    return sys::fstatat(job.destinationFolder->fd, job.destinationName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the destination folder `folder` is one this run made.
bool RunMade(HeldFolder& folder) {
    if (folder.made == MadeByRun::NotAsked)
        folder.made = foldersMade.count(FolderKey{folder.device, folder.inode}) != 0 ? MadeByRun::Made
                                                                                     : MadeByRun::NotMade;
    return folder.made == MadeByRun::Made;
}

bool Announce(const WCHAR* existingName, const WCHAR* newName, unsigned atOnce, bool newOnly) {
    // The window is full: the file is copied in its turn.
    if (WindowFull()) return false;
    Reached from;
    Reached to;
    if (!ReachItem(newName, to, false, true) || to.serial == 0) return false;
    std::shared_ptr<HeldFolder> destination = HeldFolderOf(to, true);
    // A folder that was there before the run mostly holds its names already:
    // each of them would cost a worker a look and the run a wake, for
    // nothing. Its files are copied in their turn.
    if (!destination || (newOnly && !RunMade(*destination))) return false;
    if (!ReachItem(existingName, from, false, true) || from.serial == 0) return false;
    Job* job = new Job;
    job->sourceFolder = HeldFolderOf(from, false);
    job->destinationFolder = destination;
    if (!job->sourceFolder) {
        delete job;
        return false;
    }
    job->sourceName = from.name;
    job->destinationName = to.name;
    job->destinationPath = FolderOf(to.path);
    job->sourceRun = from.run;
    job->destinationRun = to.run;
    job->givesAcl = GivesNewItemsAnAcl(to);
    job->newOnly = newOnly;
    if (QueueJob(job, atOnce)) return true;
    delete job;
    return false;
}

// What the held folder of a reached item is, asked once for each opening
// of a held folder (one for each side of a copy).
struct KnownFolder {
    int run = -1;
    unsigned long serial = 0;
    dev_t device = 0;
    ino_t inode = 0;
};
KnownFolder knownFolders[2];

bool IsFolder(const Reached& item, const HeldFolder& folder, KnownFolder& known) {
    if (known.run != item.run || known.serial != item.serial) {
        struct stat st;
        if (sys::fstat(item.folder, &st) != 0) return false;
        known.run = item.run;
        known.serial = item.serial;
        known.device = st.st_dev;
        known.inode = st.st_ino;
    }
    return known.device == folder.device && known.inode == folder.inode;
}

}  // namespace

bool PrepareJob(Job& job) {
    // Under -o:n and -o:u a name that stands is left to its turn: asked
    // first, so that a file that is not copied at all costs one look.
    job.copy.replaces = NameStands(job);
    if (job.newOnly && job.copy.replaces) return false;
    // Read without touching its access time: a file that is then copied in
    // its turn after all must find the time a run one file after the other
    // finds (where that is not allowed, it is copied in its turn).
    int in = OpenAt(job.sourceFolder->fd, job.sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOATIME);
    if (in < 0) return false;
    struct statx& before = job.copy.source;
    bool ok = StatAt(in, "", &before) == 0 && S_ISREG(before.stx_mode) && before.stx_nlink == 1 &&
              before.stx_size < LargestPrepared && Settled(before);
    if (ok) {
        job.copy.out = OpenAt(job.destinationFolder->fd, ".", O_TMPFILE | O_WRONLY, 0600);
        if (job.copy.out < 0) {
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) noUnnamedFiles = true;
            if (errno == ENOSPC || errno == EDQUOT) volumeFull = true;
            ok = false;
        }
    }
    if (ok) {
        int err = FillPreparedCopy(in, before, job.destinationFolder->fd, job.destinationPath, job.givesAcl, job.copy);
        if (err == ENOSPC || err == EDQUOT) volumeFull = true;
        ok = err == 0;
    }
    struct statx after;
    if (ok) ok = StatAt(in, "", &after) == 0 && Unchanged(before, after);
    // Its data starts on its way to the disk now, so that the flush that
    // comes before its name (it replaces a file) or at the end of the run has
    // less to wait for.
    if (ok) sys::sync_file_range_start(job.copy.out, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(in);
    return ok;
}

bool HasPreparedCopies() {
    return !AnnouncedJobs().empty();
}

bool TakePreparedCopy(const Reached& from, const struct statx& sx, const Reached& to, PreparedCopy& copy) {
    if (from.serial == 0 || to.serial == 0) return false;
    // The job of the same two names in the same two folders (the folders
    // held then and now are the very same ones: the job still holds them).
    const std::deque<Job*>& announced = AnnouncedJobs();
    std::size_t k = 0;
    while (k < announced.size()) {
        const Job& job = *announced[k];
        if (job.sourceRun == from.run && job.sourceName == from.name && job.destinationRun == to.run &&
            job.destinationName == to.name && IsFolder(from, *job.sourceFolder, knownFolders[0]) &&
            IsFolder(to, *job.destinationFolder, knownFolders[1]))
            break;
        ++k;
    }
    if (k == announced.size()) return false;
    Job* job = HandOverJob(k);
    if (job == nullptr) return false;
    bool usable = job->prepared && Unchanged(job->copy.source, sx);
    if (usable) {
        copy = std::move(job->copy);
        job->copy.out = -1;
    }
    DiscardJob(job);
    return usable;
}

// Whether one flush of the volume of `fd` puts all of its files on the
// disk: a local file system's.
bool OneFlushServes(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // XFS
        case 0x9123683EUL:  // btrfs
        case 0xF2F52010UL:  // F2FS
            return true;
        default:
            return false;
    }
}

// Waits until the data of `fd` is written out (after the flush of its
// volume: at once) and says whether all of it was, since this descriptor
// last asked.
bool WrittenOut(int fd) {
    return sys::sync_file_range(fd, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

int FlushBeforeReplacing(int fd) {
    // The copies made ahead that are complete now and replace a file on the
    // same volume, not written out yet.
    std::vector<Job*> complete;
    struct stat st;
    if (!AnnouncedJobs().empty() && sys::fstat(fd, &st) == 0) {
        // The workers finish the copies announced first (a flush takes
        // longer), so that one flush serves them all.
        WaitForAnnouncedJobs();
        for (Job* job : AnnouncedJobs())
            if (job->prepared && job->copy.replaces && !job->copy.flushed) complete.push_back(job);
        // Those on the same volume.
        std::size_t kept = 0;
        for (Job* job : complete)
            if (job->destinationFolder->device == st.st_dev) complete[kept++] = job;
        complete.resize(kept);
    }
    if (complete.empty() || !OneFlushServes(fd)) return sys::fsync(fd);
    // A volume that reports a failure to write anything out: this file is
    // flushed alone, and the others flush in their turn.
    if (sys::syncfs(fd) != 0) return sys::fsync(fd);
    if (!WrittenOut(fd)) return -1;
    for (Job* job : complete) {
        if (WrittenOut(job->copy.out))
            job->copy.flushed = true;
        else
            job->prepared = false;  // its failure is told; it is copied in its turn
    }
    return 0;
}

namespace {

// A folder made ahead of its turn (PrepareFolder), until CreateDirectoryExW
// takes it or it is given up: its place (a descriptor of its own of the held
// folder it was made in, and its name there), its Win32 path as the walk
// gives it, and what it is. The run's thread only.
struct FolderAhead {
    std::shared_ptr<HeldFolder> parent;
    std::string name;
    std::u16string text;
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t slot = 0;
};
constexpr std::size_t MostFoldersAhead = 2 * FoldersAhead;
std::vector<FolderAhead> foldersAhead;

// The same for the handler of the signals that end the run, which removes
// them as the end of the run does: each is armed while its folder waits.
struct AheadSlot {
    volatile sig_atomic_t armed = 0;
    int folder = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char name[256];
};
AheadSlot aheadSlots[MostFoldersAhead];

bool StillTheFolder(int parent, const char* name, dev_t device, ino_t inode) {
    struct stat st;
    return sys::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device &&
           st.st_ino == inode;
}

// Whether the folder `name` in `parent` is the folder `device`/`inode`, with
// no name in it.
bool StillEmpty(int parent, const char* name, dev_t device, ino_t inode) {
    int fd = OpenAt(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    if (sys::fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) {
        close(fd);
        return false;
    }
    FolderRead read;
    if (!BeginFolderRead(read, fd)) return false;
    bool empty = true;
    errno = 0;
    while (const dirent64* entry = NextFolderEntry(read)) {
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        empty = false;
        break;
    }
    if (errno != 0) empty = false;
    EndFolderRead(read);
    return empty;
}

std::size_t FindAhead(const WCHAR* text) {
    std::size_t n = UnitLength(text);
    for (std::size_t i = 0; i < foldersAhead.size(); ++i)
        if (foldersAhead[i].text.size() == n && foldersAhead[i].text.compare(0, n, text, n) == 0) return i;
    return static_cast<std::size_t>(-1);
}

// Forgets the folder made ahead at `i`; with `remove`, removes it too where
// it is still the very folder made ahead (an empty folder only).
void ForgetAhead(std::size_t i, bool remove) {
    FolderAhead& ahead = foldersAhead[i];
    aheadSlots[ahead.slot].armed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (remove && StillTheFolder(ahead.parent->fd, ahead.name.c_str(), ahead.device, ahead.inode) &&
        sys::unlinkat(ahead.parent->fd, ahead.name.c_str(), AT_REMOVEDIR) == 0)
        foldersMade.erase(FolderKey{ahead.device, ahead.inode});
    foldersAhead.erase(foldersAhead.begin() + static_cast<std::ptrdiff_t>(i));
}

// PrepareFolder: the source folder is still a folder; the destination's
// name is free (it is made now, private to the run as CreateDirectoryExW
// makes it), or, unless `madeOnly`, a folder stands there.
bool MakeAhead(const WCHAR* sourceFolder, const WCHAR* newFolder, bool madeOnly) {
    if (FindAhead(newFolder) != static_cast<std::size_t>(-1)) return false;
    Reached from;
    if (!ReachItem(sourceFolder, from, true, true) || from.serial == 0) return false;
    struct stat st;
    if (sys::fstatat(from.folder, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    Reached to;
    if (!ReachItem(newFolder, to, true, true) || to.serial == 0) return false;
    if (sys::fstatat(to.folder, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return !madeOnly && S_ISDIR(st.st_mode);
    if (errno != ENOENT || foldersAhead.size() >= MostFoldersAhead || to.name.size() >= sizeof aheadSlots[0].name)
        return false;
    std::size_t slot = 0;
    while (slot < MostFoldersAhead && aheadSlots[slot].armed) ++slot;
    if (slot == MostFoldersAhead) return false;
    std::shared_ptr<HeldFolder> parent = HeldFolderOf(to, true);
    if (!parent) return false;
    EndOnSignals();
    ForgetAbout(to);
    // A signal that ends the run finds the folder noted once it is made:
    // the signals wait until then.
    sigset_t ending;
    sigset_t saved;
    sigemptyset(&ending);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &saved);
    bool made = sys::mkdirat(parent->fd, to.name.c_str(), 0700) == 0;
    if (made && (sys::fstatat(parent->fd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))) {
        sys::unlinkat(parent->fd, to.name.c_str(), AT_REMOVEDIR);
        made = false;
    }
    if (!made) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return false;
    }
    FolderAhead ahead;
    ahead.parent = parent;
    ahead.name = to.name;
    ahead.text.assign(newFolder, UnitLength(newFolder));
    ahead.device = st.st_dev;
    ahead.inode = st.st_ino;
    ahead.slot = slot;
    AheadSlot& signalSlot = aheadSlots[slot];
    signalSlot.folder = parent->fd;
    signalSlot.device = st.st_dev;
    signalSlot.inode = st.st_ino;
    std::memcpy(signalSlot.name, to.name.c_str(), to.name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    signalSlot.armed = 1;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    foldersAhead.push_back(std::move(ahead));
    // Its files may be copied ahead under -o:n and -o:u too: nothing stands in it.
    foldersMade.insert(FolderKey{st.st_dev, st.st_ino});
    return true;
}

}  // namespace

bool FolderMadeAheadAt(const WCHAR* name, const Reached& item) {
    if (foldersAhead.empty() || !item.below) return false;
    std::size_t i = FindAhead(name);
    if (i == static_cast<std::size_t>(-1)) return false;
    return StillTheFolder(item.folder, item.name.c_str(), foldersAhead[i].device, foldersAhead[i].inode);
}

bool TakePreparedFolder(const WCHAR* newFolder, const Reached& made) {
    if (foldersAhead.empty()) return false;
    std::size_t i = FindAhead(newFolder);
    if (i == static_cast<std::size_t>(-1)) return false;
    const FolderAhead& ahead = foldersAhead[i];
    bool taken = made.below && StillEmpty(made.folder, made.name.c_str(), ahead.device, ahead.inode);
    ForgetAhead(i, false);
    return taken;
}

// From the signal handler: the calls themselves, as in signals.cpp (a hook
// is no call for a signal handler to make).
void RemovePreparedFoldersOnSignal() {
    for (AheadSlot& slot : aheadSlots) {
        if (!slot.armed) continue;
        struct stat st;
        if (fstatat(slot.folder, slot.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == slot.device && st.st_ino == slot.inode)
            unlinkat(slot.folder, slot.name, AT_REMOVEDIR);
        slot.armed = 0;
    }
}

void DropPreparedCopies() {
    StopWorkers();
    while (!foldersAhead.empty()) ForgetAhead(foldersAhead.size() - 1, true);
    noUnnamedFiles = false;
    volumeFull = false;
    foldersMade.clear();
    knownFolders[0] = knownFolders[1] = KnownFolder();
}

void NoteFolderMade(const struct statx& sx) {
    foldersMade.insert(FolderKey{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino});
}

bool GiveBackPreparedSpace() {
    volumeFull = true;
    if (AnnouncedJobs().empty() && !HasWorkers()) return false;
    StopWorkers();
    return true;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

BOOL PrepareFileCopy(const WCHAR* existingName, const WCHAR* newName, DWORD workers, BOOL newOnly) {
    if (workers == 1 || noUnnamedFiles || volumeFull || existingName == nullptr || newName == nullptr)
        return FALSE;
    // Nothing of what the run sees changes: not even its last error.
    DWORD code = GetLastError();
    int err = errno;
    bool announced = Announce(existingName, newName, workers, newOnly != FALSE);
    SetLastError(code);
    errno = err;
    return announced ? TRUE : FALSE;
}

BOOL PrepareFolder(const WCHAR* sourceFolder, const WCHAR* newFolder, BOOL madeOnly) {
    if (noUnnamedFiles || volumeFull || sourceFolder == nullptr || newFolder == nullptr) return FALSE;
    DWORD code = GetLastError();
    int err = errno;
    bool ready = MakeAhead(sourceFolder, newFolder, madeOnly != FALSE);
    SetLastError(code);
    errno = err;
    return ready ? TRUE : FALSE;
}

void GiveUpPreparedFolder(const WCHAR* newFolder) {
    if (foldersAhead.empty() || newFolder == nullptr) return;
    DWORD code = GetLastError();
    int err = errno;
    std::size_t i = FindAhead(newFolder);
    if (i != static_cast<std::size_t>(-1)) ForgetAhead(i, true);
    SetLastError(code);
    errno = err;
}

}  // namespace aclone
