// The names that a file with more than one link has in the tree of the run
// folder it lies below.
//
// Rights are never changed on a file that also has a name outside the
// destination tree: a user who may read and write another's file may give
// it a second name in her own folder of the tree, and the rights of her own
// source file would then reach the other's file. So before the rights of a
// file with more than one link change, its names in the tree are counted,
// and the change is made only when they are all of its links.
//
// The names are counted once for the run, by one walk of the whole tree,
// the first time such a file is to change: every item of the tree with more
// than one link is noted with its link count, its change time and the
// number of names the walk met. The walk never leaves the tree: it goes down
// one name at a time without following a link, comes back up by ".." only
// to the very folder it came from (the walk ends unfinished otherwise),
// stays on the run folder's mount, and goes into no folder twice (a folder
// moved meanwhile is counted once). Only one of its folders is open at a
// time, however deep the tree.
//
// Users go on renaming while the walk goes: a rename of a file, a new link
// and a removed one all change the file's change time (a new or removed one
// its link count as well), and a change time that was read is followed by a
// later one on the next change. So a file is trusted only when its link
// count and change time were the same at every name the walk met and still
// are when its rights are to change: then the names counted are names it
// had all along, none counted twice.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

struct Identity {
    std::uint64_t device;
    std::uint64_t inode;
    bool operator==(const Identity& o) const { return device == o.device && inode == o.inode; }
};

struct IdentityHash {
    std::size_t operator()(const Identity& id) const {
        std::uint64_t key = id.inode ^ (id.device * 0xC2B2AE3D27D4EB4FULL);
        key *= 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(key ^ (key >> 31));
    }
};

// A file of the tree with more than one link, as the walk met it.
struct Noted {
    std::uint64_t links;
    std::int64_t changedSeconds;
    std::uint32_t changedNanoseconds;
    std::uint64_t names;  // met by the walk
    bool steady;          // the same link count and change time at every name
};

// What the walk of one run folder found.
struct Counted {
    bool walked = false;
    bool complete = false;  // the walk went through the whole tree
    int run = -1;
    unsigned long serial = 0;  // of the run folder's opening
    std::unordered_map<Identity, Noted, IdentityHash> files;
};

Counted counted;

constexpr unsigned EntryFields = STATX_TYPE | STATX_NLINK | STATX_INO | STATX_CTIME;

Identity IdentityOf(const struct stat& st) {
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Identity IdentityOf(const struct statx& sx) {
    return Identity{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)), sx.stx_ino};
}

// A folder of the walk: which one it is, and the folders in it still to go.
struct Frame {
    Identity id;
    std::vector<std::string> folders;
    std::size_t next = 0;
};

// Notes the entry `name` of the open folder `fd`, or adds it to the
// folders still to go.
void NoteEntry(int fd, const char* name, int type, Frame& frame) {
    if (type == DT_DIR) {
        frame.folders.emplace_back(name);
        return;
    }
    struct statx sx;
    if (sys::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, EntryFields, &sx) != 0) return;  // gone meanwhile
    if (S_ISDIR(sx.stx_mode)) {
        frame.folders.emplace_back(name);
        return;
    }
    if (sx.stx_nlink < 2) return;
    Noted seen{sx.stx_nlink, sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, 1, true};
    auto [at, added] = counted.files.try_emplace(IdentityOf(sx), seen);
    if (added) return;
    Noted& noted = at->second;
    ++noted.names;
    if (noted.links != seen.links || noted.changedSeconds != seen.changedSeconds ||
        noted.changedNanoseconds != seen.changedNanoseconds)
        noted.steady = false;
}

// Lists the open folder `fd` into `frame`. False when it cannot be listed.
bool ListFolder(int fd, Frame& frame) {
    int listing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return false;
    FolderRead read;
    if (!BeginFolderRead(read, listing)) return false;
    // errno tells the end of the listing from its failure.
    bool listed = true;
    for (;;) {
        const dirent64* entry = NextFolderEntry(read);
        if (entry == nullptr) {
            listed = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        NoteEntry(fd, name, entry->d_type, frame);
    }
    EndFolderRead(read);
    return listed;
}

bool FolderAt(int fd, struct statx* sx) {
    return sys::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, sx) == 0;
}

// Whether the folder `sx` lies on the mount of the run folder `top`.
bool OnTheMount(const struct statx& sx, const struct statx& top) {
    if (sx.stx_dev_major != top.stx_dev_major || sx.stx_dev_minor != top.stx_dev_minor) return false;
    if ((sx.stx_mask & STATX_MNT_ID) && (top.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id == top.stx_mnt_id;
    return true;
}

// Walks the whole tree of the run folder held in `runFd`. True when every
// folder of it was gone through.
bool CountNames(int runFd) {
    int current = OpenAt(runFd, ".", O_RDONLY | O_DIRECTORY);
    if (current < 0) return false;
    struct statx top;
    if (!FolderAt(current, &top)) {
        close(current);
        return false;
    }
    std::unordered_set<Identity, IdentityHash> visited;
    std::vector<Frame> frames(1);
    frames[0].id = IdentityOf(top);
    visited.insert(frames[0].id);
    bool complete = ListFolder(current, frames[0]);
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next < frame.folders.size()) {
            const std::string& name = frame.folders[frame.next++];
            int child = OpenAt(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
            if (child < 0) {
                // Gone or replaced since the listing, which a user may do:
                // its names are not counted, so nothing in it is trusted.
                // A folder that cannot be read leaves names uncounted too.
                continue;
            }
            struct statx sx;
            if (!FolderAt(child, &sx) || !OnTheMount(sx, top) || !visited.insert(IdentityOf(sx)).second) {
                close(child);
                continue;
            }
            Frame inner;
            inner.id = IdentityOf(sx);
            if (!ListFolder(child, inner)) complete = false;
            close(current);
            current = child;
            frame.folders[frame.next - 1].clear();  // no longer needed
            frames.push_back(std::move(inner));
            continue;
        }
        frames.pop_back();
        if (frames.empty()) break;
        // Back up to the folder it came from, and only to that one.
        int parent = OpenAt(current, "..", O_RDONLY | O_DIRECTORY);
        struct statx sx;
        bool same = parent >= 0 && FolderAt(parent, &sx) && IdentityOf(sx) == frames.back().id;
        close(current);
        current = parent;
        if (!same) {
            if (parent >= 0) close(parent);
            return false;
        }
    }
    close(current);
    return complete;
}

}  // namespace

bool AllNamesInTree(int run, const struct stat& st) {
    int runFd = -1;
    unsigned long serial = 0;
    if (!HeldRunFolder(run, &runFd, &serial)) return false;
    if (!counted.walked || counted.run != run || counted.serial != serial) {
        ForgetLinkNames();
        counted.walked = true;
        counted.run = run;
        counted.serial = serial;
        counted.complete = CountNames(runFd);
    }
    if (!counted.complete) return false;
    auto at = counted.files.find(IdentityOf(st));
    if (at == counted.files.end()) return false;
    const Noted& noted = at->second;
    return noted.steady && noted.names == noted.links && noted.links == st.st_nlink &&
           noted.changedSeconds == st.st_ctim.tv_sec &&
           noted.changedNanoseconds == static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
}

void NoteOwnChange(const struct stat& st) {
    auto at = counted.files.find(IdentityOf(st));
    if (at == counted.files.end()) return;
    at->second.links = st.st_nlink;
    at->second.changedSeconds = st.st_ctim.tv_sec;
    at->second.changedNanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
}

void ForgetLinkNames() {
    counted = Counted();
}

}  // namespace aclone::posix
