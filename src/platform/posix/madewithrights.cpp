// The files this run made with every right of their sources, so that the
// rights pass need not read and write those rights again.
//
// A regular file copied by this run whose copy was given owner, group,
// permission bits, access ACL and privileged attributes exactly as its
// source had them is noted by what it is and by the change time it had once
// it was named: its device, inode and change time. In the rights pass
// RightsGivenWithCopy looks at the destination anew (one statx, through
// the held folder, never through a link): only where it is still that very
// file with that very change time are its rights as the run gave them,
// since any change of its rights, owner or attributes, by anyone, gives it
// a new change time. A file replaced meanwhile is another inode, or at
// least has another change time. Anything else gets the full treatment.
//
// The record is 16 bytes for each file (a run's files lie mostly on one
// volume; a file on another one is simply not noted), kept until the run's
// folders are closed, and sorted once, when it is first looked up.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

struct Made {
    std::uint64_t inode;
    std::int64_t changedNs;
    bool operator<(const Made& other) const {
        return inode != other.inode ? inode < other.inode : changedNs < other.changedNs;
    }
    bool operator==(const Made& other) const { return inode == other.inode && changedNs == other.changedNs; }
};

std::vector<Made> made;
bool sorted = true;
bool deviceSet = false;
unsigned deviceMajor = 0;
unsigned deviceMinor = 0;

Made MadeOf(const struct statx& sx) {
    return Made{sx.stx_ino, static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec};
}

bool OnDevice(const struct statx& sx) {
    return deviceSet && sx.stx_dev_major == deviceMajor && sx.stx_dev_minor == deviceMinor;
}

}  // namespace

void NoteMadeWithRights(const struct statx& sx) {
    if ((sx.stx_mask & (STATX_INO | STATX_CTIME)) != (STATX_INO | STATX_CTIME) || !S_ISREG(sx.stx_mode)) return;
    if (!deviceSet) {
        deviceSet = true;
        deviceMajor = sx.stx_dev_major;
        deviceMinor = sx.stx_dev_minor;
    }
    if (!OnDevice(sx)) return;
    Made m = MadeOf(sx);
    if (sorted && !made.empty() && m < made.back()) sorted = false;
    made.push_back(m);
}

bool MadeWithRights(const struct statx& sx) {
    if (made.empty() || !S_ISREG(sx.stx_mode) || sx.stx_nlink != 1 || !OnDevice(sx)) return false;
    if (!sorted) {
        std::sort(made.begin(), made.end());
        sorted = true;
    }
    Made m = MadeOf(sx);
    auto at = std::lower_bound(made.begin(), made.end(), m);
    return at != made.end() && *at == m;
}

void ForgetMadeWithRights() {
    std::vector<Made>().swap(made);
    sorted = true;
    deviceSet = false;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

BOOL RightsGivenWithCopy(const WCHAR* destination) {
    if (made.empty()) return FALSE;
    DWORD code = GetLastError();
    Reached item;
    BOOL given = FALSE;
    if (ReachItem(destination, item) && item.below && item.serial != 0) {
        // Looked at anew, whatever was known of it: it is what the next
        // calls on it find, if any.
        ForgetAbout(item);
        Known& known = KnownAbout(item);
        known.stat = StatAt(item.folder, item.name.c_str(), &known.sx) == 0;
        given = known.stat && MadeWithRights(known.sx) ? TRUE : FALSE;
    }
    SetLastError(code);
    return given;
}

}  // namespace aclone
