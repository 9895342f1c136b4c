// The workers and the life of a job (pool.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "platform/posix/prepare.h"
#include "platform/posix/reach.h"

namespace aclone::posix {

// The workers and the life of a job (pool.cpp). Which files go ahead, when
// a copy made ahead is still good, the shared flush and the folders made
// ahead are prepare.cpp's, whose PrepareJob is the worker's part of a job.
//
// Whether this run made a destination folder, once asked (the run's thread).
enum class MadeByRun { NotAsked, Made, NotMade };
// A held folder as the workers use it: a descriptor of its own, so that the
// chain may let the folder go meanwhile, and what it is (device and inode:
// while the descriptor is held no other folder can have them). Shared by
// the jobs in that folder.
struct HeldFolder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    MadeByRun made = MadeByRun::NotAsked;
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
};
bool SameFolder(const HeldFolder& a, const HeldFolder& b);
enum class JobState { Queued, Running, Done };
// The copy of one file ahead of its turn.
struct Job {
    // Set by the run's thread before the job is queued.
    std::shared_ptr<HeldFolder> sourceFolder;
    std::shared_ptr<HeldFolder> destinationFolder;
    std::string sourceName;
    std::string destinationName;
    std::string destinationPath;  // the destination folder's path
    int sourceRun = -1;
    int destinationRun = -1;
    bool givesAcl = true;
    bool newOnly = false;
    // Under the pool's lock.
    JobState state = JobState::Queued;
    bool abandoned = false;
    // The worker's until the job is done.
    bool prepared = false;
    PreparedCopy copy;
};
// The held folder of a reached item (`destination`: of the destination
// side) as the workers hold it, one for each opening of a chain's folder.
std::shared_ptr<HeldFolder> HeldFolderOf(const Reached& item, bool destination);
// Whether the window of jobs announced and not taken is full.
bool WindowFull();
// Queues a job for up to `atOnce` copies at once, starting the workers
// first; false where there are none (the job is the caller's again).
bool QueueJob(Job* job, unsigned atOnce);
// Wakes the workers for the jobs queued since they were last woken.
void WakeWorkers();
// Closes the copy of a job and frees it.
void DiscardJob(Job* job);
// The jobs announced and not taken, in the order announced.
const std::deque<Job*>& AnnouncedJobs();
// Hands the `k`th job announced over to the run's thread, once its worker
// is done with it (those before it are dropped): nullptr where no worker
// came to it (it is dropped). The caller discards it.
Job* HandOverJob(std::size_t k);
// Waits until the workers are done with every job announced.
void WaitForAnnouncedJobs();
// Whether any worker runs.
bool HasWorkers();
// Drops every job and stops the workers.
void StopWorkers();
// The worker's copy of the file of a job (prepare.cpp): true when it is
// complete and the source did not change while it was copied.
bool PrepareJob(Job& job);

}  // namespace aclone::posix
