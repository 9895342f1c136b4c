// Copies made ahead of their turn: PrepareFileCopy and its workers.
//
// The walk announces the files of a folder a little ahead of their turn.
// For each, the run's thread reaches both items through the held folders
// (the chains stay its own) and queues a job with descriptors of its own of
// the two folders and the two names. A worker thread takes the job: it opens
// the source without following a link, and goes on only for a regular file
// with one name, smaller than a copy that shows its progress, and not
// changed in the last moments (so that any later change gives it another
// change time). It makes an unnamed file (O_TMPFILE) in the destination
// folder and gives it all that CopyFileW gives a copy before it names it:
// data, user attributes, owner, ACL, permission bits, privileged attributes,
// times (FillPreparedCopy, copyfile.cpp), and starts its data on its way to
// the disk. Last it checks that the source has not changed while it was
// copied.
//
// A copy that replaces a file must be on the disk before it takes that
// file's name. In its turn, the first such copy to be named flushes the
// whole volume once (syncfs) instead of itself alone: every copy made ahead
// that was complete by then, and that replaces a file on that volume too,
// is then on the disk as well and is named without a flush of its own. It
// first lets the workers finish the copies announced (at most a window of
// them, which take less than the flush), so that one flush serves them all:
// a run that replaces many files waits for the disk once for each window of
// copies made ahead, not once for each file. The flush of a volume says
// nothing of a file whose data failed to be written before it: each copy is
// then asked, by a wait for its own data on its own descriptor, whether any
// of it failed, and one that did is dropped and copied in its turn. Only a
// local file system's volume is flushed so (ext4, XFS, btrfs, F2FS): the
// flush of a network volume need not ask its server to flush, where the
// flush of one file does.
//
// In its turn CopyFileW takes the copy (TakePreparedCopy): it waits for the
// worker, and uses the copy only where the source, as the run finds it now
// through the same held folder, is the very file the worker copied,
// unchanged (device, inode, size, modification and change times), and the
// destination folder is the same held folder. Then it only names the copy,
// as it names any copy. Any doubt, any failure of the worker: the copy is
// dropped and the file copied in its turn, so that every error, line, box and
// bit is the one of a run that copies one file after the other.
//
// A copy that is never named (the item was skipped, the run stopped) is
// closed and vanishes: it never had a name. The workers make no call that
// the run can see, and share nothing with it but the queue: no log, no
// status line, no box, no last error, no record of what is known of an
// item. A worker runs with every signal blocked, so that the signals that
// end the run are taken by the run's thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

// The default number of files copied at once: one for each processor, at
// most this many (beyond it the journal of the destination is what waits).
constexpr unsigned DefaultMostAtOnce = 8;
// Copies announced and not yet taken, at most (their descriptors are held).
constexpr std::size_t MostAnnounced = 96;
// A file this large is copied in its turn, with the progress of its copy in the status line.
constexpr unsigned long long LargestPrepared = 8ull << 20;
// A source changed this recently is copied in its turn: a change right after
// it could keep the same change time.
constexpr long long SettledNs = 25'000'000;

// A held folder as the workers use it: a descriptor of its own, so that the
// chain may let the folder go meanwhile. Shared by the jobs in that folder.
struct Folder {
    int fd = -1;
    int deviceKnown = 0;  // the device of the volume it is on, once asked (the run's thread)
    dev_t device = 0;
    int madeByRun = -1;   // whether this run made it: -1 not asked yet (the run's thread)
    Folder() = default;
    ~Folder() {
        if (fd >= 0) close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

enum class JobState { Queued, Running, Done };

struct Job {
    // Set by the run's thread before the job is queued.
    std::shared_ptr<Folder> sourceFolder;
    std::shared_ptr<Folder> destinationFolder;
    std::string sourceName;
    std::string destinationName;
    std::string destinationPath;  // the destination folder's path
    int sourceRun = -1;
    unsigned long sourceSerial = 0;
    int destinationRun = -1;
    unsigned long destinationSerial = 0;
    bool givesAcl = true;
    bool newOnly = false;
    // Under the lock.
    JobState state = JobState::Queued;
    bool abandoned = false;
    // The worker's until the job is done.
    bool prepared = false;
    PreparedCopy copy;
};

std::mutex lock;
std::condition_variable jobQueued;
std::condition_variable jobDone;
std::deque<Job*> queue;  // under the lock
bool stopping = false;   // under the lock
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

// The run's thread only.
std::vector<pthread_t> workers;
std::deque<Job*> announced;  // in the order announced, not yet taken
std::shared_ptr<Folder> lastSource;
std::shared_ptr<Folder> lastDestination;
int lastSourceRun = -1;
unsigned long lastSourceSerial = 0;
int lastDestinationRun = -1;
unsigned long lastDestinationSerial = 0;
// Jobs queued since the workers were last woken: they are woken for a few
// at a time, or when the run's thread is about to wait for one.
unsigned unwoken = 0;
constexpr unsigned WakeEvery = 8;

void WakeWorkers() {
    if (unwoken == 0) return;
    unwoken = 0;
    jobQueued.notify_all();
}

thread_local bool onWorker = false;

void Discard(Job* job) {
    if (job->copy.out >= 0) close(job->copy.out);
    delete job;
}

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
    return fstatat(job.destinationFolder->fd, job.destinationName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The worker's copy of one file. True when it is complete and the source
// did not change while it was copied.
bool Prepare(Job& job) {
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
    if (ok) sync_file_range(job.copy.out, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(in);
    return ok;
}

void* Work(void*) {
    onWorker = true;
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        jobQueued.wait(hold, [] { return stopping || !queue.empty(); });
        if (queue.empty()) break;
        Job* job = queue.front();
        queue.pop_front();
        job->state = JobState::Running;
        hold.unlock();
        bool prepared = Prepare(*job);
        hold.lock();
        job->prepared = prepared;
        job->state = JobState::Done;
        if (job->abandoned)
            Discard(job);
        else
            jobDone.notify_all();
    }
    hold.unlock();
    FreeCopyBuffers();
    return nullptr;
}

// Starts the workers for `atOnce` files copied at once (the run's thread
// copies too), with every signal blocked in them.
void StartWorkers(unsigned atOnce) {
    if (!workers.empty()) return;
    if (atOnce == 0) {
        static const long online = sysconf(_SC_NPROCESSORS_ONLN);  // asked once: it reads a file each time
        atOnce = online < 1 ? 1 : online > static_cast<long>(DefaultMostAtOnce) ? DefaultMostAtOnce
                                                                                  : static_cast<unsigned>(online);
    }
    if (atOnce < 2) return;
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    for (unsigned i = 1; i < atOnce; ++i) {
        pthread_t worker;
        if (pthread_create(&worker, nullptr, Work, nullptr) != 0) break;  // no more threads: fewer workers
        workers.push_back(worker);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// The folder of a reached item as the workers hold it.
std::shared_ptr<Folder> FolderFor(const Reached& item, std::shared_ptr<Folder>& last, int* lastRun,
                                  unsigned long* lastSerial) {
    if (last && *lastRun == item.run && *lastSerial == item.serial) return last;
    std::shared_ptr<Folder> folder = std::make_shared<Folder>();
    folder->fd = fcntl(item.folder, F_DUPFD_CLOEXEC, 0);
    if (folder->fd < 0) return nullptr;
    last = folder;
    *lastRun = item.run;
    *lastSerial = item.serial;
    return folder;
}

// Takes a queued job off the queue (the lock held).
void Unqueue(Job* job) {
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (queue[i] == job) {
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// Lets a copy announced go: a queued one is taken back, a running one is
// discarded by its worker when it is done.
void Drop(Job* job) {
    std::unique_lock<std::mutex> hold(lock);
    if (job->state == JobState::Running) {
        job->abandoned = true;
        return;
    }
    if (job->state == JobState::Queued) Unqueue(job);
    hold.unlock();
    Discard(job);
}

// Whether the destination folder `folder` is one this run made.
bool MadeByRun(Folder& folder) {
    if (folder.madeByRun < 0) {
        struct stat st;
        folder.madeByRun = fstat(folder.fd, &st) == 0 && foldersMade.count(FolderKey{st.st_dev, st.st_ino}) != 0;
    }
    return folder.madeByRun == 1;
}

bool Announce(const WCHAR* existingName, const WCHAR* newName, unsigned atOnce, bool newOnly) {
    if (announced.size() >= MostAnnounced) {
        Drop(announced.front());
        announced.pop_front();
    }
    Reached from;
    Reached to;
    if (!ReachItem(newName, to, false, true) || to.serial == 0) return false;
    std::shared_ptr<Folder> destination = FolderFor(to, lastDestination, &lastDestinationRun, &lastDestinationSerial);
    // A folder that was there before the run mostly holds its names already:
    // each of them would cost a worker a look and the run a wake, for
    // nothing. Its files are copied in their turn.
    if (!destination || (newOnly && !MadeByRun(*destination))) return false;
    if (!ReachItem(existingName, from, false, true) || from.serial == 0) return false;
    Job* job = new Job;
    job->sourceFolder = FolderFor(from, lastSource, &lastSourceRun, &lastSourceSerial);
    job->destinationFolder = destination;
    if (!job->sourceFolder) {
        delete job;
        return false;
    }
    job->sourceName = from.name;
    job->destinationName = to.name;
    job->destinationPath = FolderOf(to.path);
    job->sourceRun = from.run;
    job->sourceSerial = from.serial;
    job->destinationRun = to.run;
    job->destinationSerial = to.serial;
    job->givesAcl = GivesNewItemsAnAcl(to);
    job->newOnly = newOnly;
    StartWorkers(atOnce);
    if (workers.empty()) {
        delete job;
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        queue.push_back(job);
    }
    if (++unwoken >= WakeEvery) WakeWorkers();
    announced.push_back(job);
    return true;
}

// Drops every copy announced and stops the workers.
void StopAll() {
    for (Job* job : announced) Drop(job);
    announced.clear();
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    unwoken = 0;
    jobQueued.notify_all();
    for (pthread_t worker : workers) pthread_join(worker, nullptr);
    workers.clear();
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = false;
        for (Job* job : queue) Discard(job);
        queue.clear();
    }
    lastSource.reset();
    lastDestination.reset();
    lastSourceRun = lastDestinationRun = -1;
    lastSourceSerial = lastDestinationSerial = 0;
}

}  // namespace

bool OnWorker() {
    return onWorker;
}

bool HasPreparedCopies() {
    return !announced.empty();
}

bool TakePreparedCopy(const Reached& from, const struct statx& sx, const Reached& to, PreparedCopy& copy) {
    std::size_t k = 0;
    while (k < announced.size()) {
        const Job& job = *announced[k];
        if (job.sourceRun == from.run && job.sourceSerial == from.serial && job.sourceName == from.name &&
            job.destinationRun == to.run && job.destinationSerial == to.serial && job.destinationName == to.name)
            break;
        ++k;
    }
    if (k == announced.size() || from.serial == 0 || to.serial == 0) return false;
    WakeWorkers();
    // Those announced before it were passed by: their items are done.
    for (std::size_t i = 0; i < k; ++i) Drop(announced[i]);
    Job* job = announced[k];
    announced.erase(announced.begin(), announced.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    std::unique_lock<std::mutex> hold(lock);
    if (job->state == JobState::Queued) {
        // No worker has come to it: it is copied in its turn, now.
        Unqueue(job);
        hold.unlock();
        Discard(job);
        return false;
    }
    jobDone.wait(hold, [job] { return job->state == JobState::Done; });
    hold.unlock();
    bool usable = job->prepared && Unchanged(job->copy.source, sx);
    if (usable) {
        copy = std::move(job->copy);
        job->copy.out = -1;
    }
    Discard(job);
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
    if (!announced.empty() && fstat(fd, &st) == 0) {
        // The workers finish the few copies announced first (a flush takes
        // longer), so that one flush serves them all.
        WakeWorkers();
        std::unique_lock<std::mutex> hold(lock);
        jobDone.wait(hold, [] {
            for (const Job* job : announced)
                if (job->state != JobState::Done) return false;
            return true;
        });
        for (Job* job : announced)
            if (job->state == JobState::Done && job->prepared && job->copy.replaces && !job->copy.flushed)
                complete.push_back(job);
        hold.unlock();
        // Those on the same volume.
        std::size_t kept = 0;
        for (Job* job : complete) {
            Folder& folder = *job->destinationFolder;
            if (folder.deviceKnown == 0) {
                struct stat at;
                folder.deviceKnown = fstat(folder.fd, &at) == 0 ? 1 : -1;
                if (folder.deviceKnown == 1) folder.device = at.st_dev;
            }
            if (folder.deviceKnown == 1 && folder.device == st.st_dev) complete[kept++] = job;
        }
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

void DropPreparedCopies() {
    StopAll();
    noUnnamedFiles = false;
    volumeFull = false;
    foldersMade.clear();
}

void NoteFolderMade(const struct statx& sx) {
    foldersMade.insert(FolderKey{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino});
}

bool GiveBackPreparedSpace() {
    volumeFull = true;
    if (announced.empty() && workers.empty()) return false;
    StopAll();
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

}  // namespace aclone
