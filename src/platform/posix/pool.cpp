// The workers that make copies ahead of their turn, and the life of a job:
// it is queued by the run's thread (QueueJob), taken by a worker, which
// makes the copy (PrepareJob, prepare.cpp), handed over to the run's thread
// in its turn (HandOverJob), or dropped: a queued job is taken back, a
// running one abandoned to its worker, which discards it when it is done.
// The end of the run, or a volume that runs full, stops them all
// (StopWorkers). Which files go ahead and when a copy is still good is
// prepare.cpp's.
//
// The jobs announced and not taken are a window of the walk's order, held
// within the limit of open files (each holds its copy's descriptor). A
// worker that finished a job of one destination folder takes the next one
// of that folder; otherwise the first of a folder no worker is in;
// otherwise the first queued: no two workers need the same folder at once
// while others wait. A worker runs with every signal blocked, so that the
// signals that end the run are taken by the run's thread.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/posix.h"
#include "platform/window.h"

namespace aclone::posix {

namespace {

// The default number of files copied at once: one for each processor, at
// most this many (beyond it the journal of the destination is what waits).
constexpr unsigned DefaultMostAtOnce = 8;

std::mutex lock;
std::condition_variable jobQueued;
std::condition_variable jobDone;
std::deque<Job*> queue;  // under the lock
bool stopping = false;   // under the lock
// The destination folders the workers are copying into (under the lock).
std::vector<const HeldFolder*> foldersInUse;

// The run's thread only.
std::vector<pthread_t> workers;
std::deque<Job*> announced;  // in the order announced, not yet taken
// The held folder last given to a job on each side (0: source), by the
// opening of the chain's folder it was taken from.
struct LastFolder {
    std::shared_ptr<HeldFolder> folder;
    int run = -1;
    unsigned long serial = 0;
};
LastFolder lastFolders[2];
// The copies held at most in this run: the window, within the limit of
// open files, once asked.
std::size_t heldAtMost = 0;
bool heldKnown = false;
// Jobs queued since the workers were last woken: they are woken for a few
// at a time, or when the run's thread is about to wait for one.
unsigned unwoken = 0;

std::size_t HeldAtMost() {
    if (!heldKnown) {
        std::size_t open = MostHeldCopies + DescriptorReserve;
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < open)
            open = static_cast<std::size_t>(limit.rlim_cur);
        heldAtMost = open > DescriptorReserve ? open - DescriptorReserve : 0;
        heldKnown = true;
    }
    return heldAtMost;
}

// Whether a worker is copying into the folder `folder` (the lock held).
bool InUse(const HeldFolder& folder) {
    for (const HeldFolder* used : foldersInUse)
        if (SameFolder(*used, folder)) return true;
    return false;
}

// The queued job a worker takes next (the lock held, the queue not empty):
// the next one of the folder it last copied into (`last`), else the first
// one of a folder no worker is in, else the first one.
std::size_t NextJob(const HeldFolder* last) {
    if (last != nullptr)
        for (std::size_t i = 0; i < queue.size(); ++i)
            if (SameFolder(*queue[i]->destinationFolder, *last)) return i;
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (!InUse(*queue[i]->destinationFolder)) return i;
    return 0;
}

void* Work(void*) {
    std::unique_lock<std::mutex> hold(lock);
    // The folder of the job this worker did last (kept alive by its own
    // reference while it is compared).
    std::shared_ptr<HeldFolder> last;
    for (;;) {
        jobQueued.wait(hold, [] { return stopping || !queue.empty(); });
        if (queue.empty()) break;
        std::size_t next = NextJob(last.get());
        Job* job = queue[next];
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(next));
        job->state = JobState::Running;
        last = job->destinationFolder;
        foldersInUse.push_back(last.get());
        hold.unlock();
        bool prepared = PrepareJob(*job);
        hold.lock();
        for (std::size_t i = 0; i < foldersInUse.size(); ++i)
            if (foldersInUse[i] == last.get()) {
                foldersInUse.erase(foldersInUse.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        job->prepared = prepared;
        job->state = JobState::Done;
        if (job->abandoned)
            DiscardJob(job);
        else
            jobDone.notify_all();
    }
    last.reset();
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

// Takes a queued job off the queue (the lock held).
void Unqueue(Job* job) {
    for (std::size_t i = 0; i < queue.size(); ++i)
        if (queue[i] == job) {
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

// Lets a job go: a queued one is taken back, a running one is discarded by
// its worker when it is done.
void Drop(Job* job) {
    std::unique_lock<std::mutex> hold(lock);
    if (job->state == JobState::Running) {
        job->abandoned = true;
        return;
    }
    if (job->state == JobState::Queued) Unqueue(job);
    hold.unlock();
    DiscardJob(job);
}

}  // namespace

HeldFolder::~HeldFolder() {
    if (fd >= 0) close(fd);
}

bool SameFolder(const HeldFolder& a, const HeldFolder& b) {
    return &a == &b || (a.device == b.device && a.inode == b.inode);
}

std::shared_ptr<HeldFolder> HeldFolderOf(const Reached& item, bool destination) {
    LastFolder& last = lastFolders[destination ? 1 : 0];
    if (last.folder && last.run == item.run && last.serial == item.serial) return last.folder;
    std::shared_ptr<HeldFolder> folder = std::make_shared<HeldFolder>();
    folder->fd = fcntl(item.folder, F_DUPFD_CLOEXEC, 0);
    struct stat st;
    if (folder->fd < 0 || sys::fstat(folder->fd, &st) != 0) return nullptr;
    folder->device = st.st_dev;
    folder->inode = st.st_ino;
    last.folder = folder;
    last.run = item.run;
    last.serial = item.serial;
    return folder;
}

bool WindowFull() {
    return announced.size() >= HeldAtMost();
}

bool QueueJob(Job* job, unsigned atOnce) {
    StartWorkers(atOnce);
    if (workers.empty()) return false;
    {
        std::lock_guard<std::mutex> hold(lock);
        queue.push_back(job);
    }
    if (++unwoken >= WakeEvery) WakeWorkers();
    announced.push_back(job);
    return true;
}

void WakeWorkers() {
    if (unwoken == 0) return;
    unwoken = 0;
    jobQueued.notify_all();
}

void DiscardJob(Job* job) {
    if (job->copy.out >= 0) close(job->copy.out);
    delete job;
}

const std::deque<Job*>& AnnouncedJobs() {
    return announced;
}

Job* HandOverJob(std::size_t k) {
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
        DiscardJob(job);
        return nullptr;
    }
    jobDone.wait(hold, [job] { return job->state == JobState::Done; });
    return job;
}

void WaitForAnnouncedJobs() {
    WakeWorkers();
    std::unique_lock<std::mutex> hold(lock);
    jobDone.wait(hold, [] {
        for (const Job* job : announced)
            if (job->state != JobState::Done) return false;
        return true;
    });
}

bool HasWorkers() {
    return !workers.empty();
}

void StopWorkers() {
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
        for (Job* job : queue) DiscardJob(job);
        queue.clear();
    }
    lastFolders[0] = lastFolders[1] = LastFolder();
    heldKnown = false;
}

}  // namespace aclone::posix
