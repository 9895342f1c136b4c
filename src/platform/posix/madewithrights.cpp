// The files this run made with every right of their sources, so that the
// rights pass need not read and write those rights again.
//
// A regular file copied by this run whose copy was given owner, group,
// permission bits, access ACL and privileged attributes exactly as its
// source had them is noted by what it is and by the change time it had once
// it was named (device, inode, change time, owner, group, mode), with its
// source as the copy read it (inode and change time). In the rights pass
// RightsGivenWithCopy looks at both anew (one statx each, through the held
// folders, never through a link): only where the copy is still that very
// file with that very change time, owner, group and mode, and its source
// that very file with that very change time, are its rights as its source
// has them now. Any change of the rights, owner or attributes of either, by
// anyone, gives it a new change time; a file replaced meanwhile is another
// inode, or at least has another change time. The owner, group and mode are
// compared as well, for a change within the same tick of a coarse clock. A
// file system that keeps change times to the second only is never trusted
// so: nothing of it is noted. Anything else gets the full treatment.
//
// Each file takes one record, a `Made`, and no more (a run's files lie
// mostly on one volume; a file on another one is simply not noted); the
// records are kept until the run's folders are closed, and sorted once,
// when they are first looked up.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

struct Made {
    std::uint64_t inode;
    std::int64_t changedNs;
    std::uint32_t owner;
    std::uint32_t group;
    std::uint64_t sourceInode;
    std::int64_t sourceChangedNs;
    std::uint32_t mode;
    bool operator<(const Made& other) const {
        return inode != other.inode ? inode < other.inode : changedNs < other.changedNs;
    }
    bool operator==(const Made& other) const {
        return inode == other.inode && changedNs == other.changedNs && owner == other.owner && group == other.group &&
               mode == other.mode && sourceInode == other.sourceInode && sourceChangedNs == other.sourceChangedNs;
    }
};

// In blocks: no block is ever moved, so that the notes of a large run
// never stand twice in memory while they grow.
std::deque<Made> made;
bool sorted = true;
bool deviceSet = false;
unsigned deviceMajor = 0;
unsigned deviceMinor = 0;

std::int64_t ChangedNs(const struct statx& sx) {
    return static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec;
}

Made MadeOf(const struct statx& copy, const struct statx& source) {
    return Made{copy.stx_ino,        ChangedNs(copy), copy.stx_uid, copy.stx_gid, source.stx_ino,
                ChangedNs(source),   copy.stx_mode};
}

// Whether `sx` tells what the record needs: its inode and a change time
// finer than a second (a time of a whole second is taken as one of a file
// system that keeps no finer one).
bool Telling(const struct statx& sx) {
    unsigned needed = STATX_INO | STATX_CTIME | STATX_UID | STATX_GID | STATX_MODE;
    return (sx.stx_mask & needed) == needed && sx.stx_ctime.tv_nsec != 0;
}

bool OnDevice(const struct statx& sx) {
    return deviceSet && sx.stx_dev_major == deviceMajor && sx.stx_dev_minor == deviceMinor;
}

}  // namespace

void NoteMadeWithRights(const struct statx& copy, const struct statx& source) {
    if (!Telling(copy) || !Telling(source) || !S_ISREG(copy.stx_mode) || !S_ISREG(source.stx_mode)) return;
    if (!deviceSet) {
        deviceSet = true;
        deviceMajor = copy.stx_dev_major;
        deviceMinor = copy.stx_dev_minor;
    }
    if (!OnDevice(copy)) return;
    Made m = MadeOf(copy, source);
    if (sorted && !made.empty() && m < made.back()) sorted = false;
    made.push_back(m);
}

bool MadeWithRights(const struct statx& copy, const struct statx& source) {
    if (made.empty() || !S_ISREG(copy.stx_mode) || copy.stx_nlink != 1 || !OnDevice(copy)) return false;
    if (!Telling(copy) || !Telling(source) || !S_ISREG(source.stx_mode)) return false;
    if (!sorted) {
        std::sort(made.begin(), made.end());
        sorted = true;
    }
    Made m = MadeOf(copy, source);
    // Records of one inode and change time are next to each other.
    for (auto at = std::lower_bound(made.begin(), made.end(), m);
         at != made.end() && at->inode == m.inode && at->changedNs == m.changedNs; ++at)
        if (*at == m) return true;
    return false;
}

void ForgetMadeWithRights() {
    std::deque<Made>().swap(made);
    sorted = true;
    deviceSet = false;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

BOOL RightsGivenWithCopy(const WCHAR* source, const WCHAR* destination) {
    if (made.empty()) return FALSE;
    DWORD code = GetLastError();
    Reached from;
    Reached item;
    BOOL given = FALSE;
    struct statx sourceSx;
    if (ReachItem(source, from) && StatAt(from.folder, from.name.c_str(), &sourceSx) == 0 &&
        ReachItem(destination, item) && item.below && item.serial != 0) {
        // Looked at anew, whatever was known of it: it is what the next
        // calls on it find, if any.
        ForgetAbout(item);
        Known& known = KnownAbout(item);
        known.stat = StatAt(item.folder, item.name.c_str(), &known.sx) == 0;
        given = known.stat && MadeWithRights(known.sx, sourceSx) ? TRUE : FALSE;
    }
    SetLastError(code);
    return given;
}

}  // namespace aclone
