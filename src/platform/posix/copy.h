// The copy of one item (copyfile.cpp, copydata.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/posix/prepare.h"
#include "platform/posix/reach.h"

namespace aclone::posix {

// ---- The copy of one item (copyfile.cpp, copydata.cpp) -----------------------
//
// copyfile.cpp reaches the two items, opens the source, makes the new item
// and gives it its name, on the run's thread. copydata.cpp fills a new
// regular file (its data, user attributes, rights and times) on any thread:
// the run's, or a worker's (FillPreparedCopy).

// Where the copy goes: its folder (held open, or named by its path) and the
// destination's name there. Every call on the new item is made relative to
// `folder`, so that it lands in that very folder.
struct Place {
    int folder = -100;   // a descriptor of the folder, or AT_FDCWD (-100)
    std::string prefix;  // what goes before a name: "" in a held folder, else the folder's path and "/"
    std::string name;    // the destination, relative to `folder`
    std::string path;    // the folder's path (for the record of where cloning fails)
    unsigned long serial = 0;  // the holding of the held folder; 0: none kept
    bool givesAcl = true;  // the folder gives new files an ACL of their own
    bool flushed = false;  // the new file is written out already (prepare.cpp)
    bool replaces = false;  // a name stood there when the copy was made ahead (prepare.cpp)
};

// How making a copy ended: 0 or an errno value, and whether the error
// concerns the destination side.
struct CopyFailure {
    int err = 0;
    bool atDestination = false;
};

struct CopyProgress;  // a long copy whose progress the program is told (status.cpp)

// What the data copy of a file on the run's thread calls between its
// pieces: the flush of the log when it is due (FlushWrittenFilesIfDue), and
// the progress of a long copy (null where the program is told none). A copy
// on a worker is given none.
struct CopyPieces {
    void (*flushLog)() = nullptr;
    CopyProgress* progress = nullptr;
};

// One copy under way, from the examined source to the named copy.
struct CopyInProgress {
    const Reached* from = nullptr;  // the source as reached; null on a worker
    const Reached* to = nullptr;    // the destination as reached; null on a worker
    struct statx source = {};       // the source as examined; once it is open, its size and blocks then
    int in = -1;                    // a regular source, open to be read
    int pathFd = -1;                // any other source, held by a path-only descriptor
    bool failIfExists = false;      // the copy takes its name only where nothing stands there
    Place place;
    std::string temp;   // the new item's temporary name (with the place's prefix); "" while it has none
    int out = -1;       // the new regular file; -1 for a link or another item
    bool unnamed = false;  // `out` has no name yet (O_TMPFILE)
    CopyLearned learned;
    CopyFailure failure;
    const CopyPieces* pieces = nullptr;  // null: nothing to call between the pieces of the data
};

// The pieces of copydata.cpp that copyfile.cpp uses too. They touch only
// their arguments and the calling thread's scratch space.
//
// Whether the calling thread's scratch space of the copy is there
// (allocated on first use and kept).
bool CopyBuffersReady();
// Fills the new file copy.out with the source open in copy.in: all that a
// copy gives it before it has a name. 0 or errno (the destination's).
int FillNewFile(CopyInProgress& copy);
// The bytes of data of `in` below `size`, its holes left out (`sx`: its
// statx, whose blocks tell whether it has any).
unsigned long long DataBytes(int in, const struct statx& sx, off_t size);
// The permission bits that a copy owned by `owner` and `group` may carry of
// the source's: its set-id bits only with its own owner and group.
mode_t CarriedBits(const struct statx& source, uid_t owner, gid_t group);
// The access and modification times of `sx`, as futimens takes them.
void TimesOf(const struct statx& sx, struct timespec times[2]);
// The names of the extended attributes of the link held by the path-only
// descriptor `link`, into the calling thread's scratch space: their bytes
// where any of them is carried with a link (CarriedAttribute), else 0.
// GiveLinkAttributes then gives their values to the link held by `to`
// through its /proc entry; what cannot be set is left as it is.
ssize_t CarriedLinkAttributes(int link);
void GiveLinkAttributes(int from, int to, ssize_t listed);

}  // namespace aclone::posix
