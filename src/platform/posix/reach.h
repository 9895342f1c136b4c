// The folders of the run, an item reached below them, and the opens of a
// name in a held folder (runfolders.cpp, items.cpp).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "platform/win32.h"

namespace aclone::posix {

// ---- Folders of the run ----------------------------------------------------
//
// The run's source and destination folders are opened once, when the run
// starts (OpenRunFolders). Every item below them is reached from those
// descriptors, one name at a time, never through a symbolic link: a folder
// replaced by a link while the run goes is not found, and a run folder
// replaced meanwhile changes nothing, since the folder that was opened is
// the one used. The folders on the way to the item the run works on are kept
// (one chain of them for each run folder, as deep as the walk is), so that
// the items of one folder are all reached through the very same folder, the
// one that was listed; a chain holds a bounded number of descriptors,
// however deep it is, and finds a folder whose descriptor it gave up again
// only where it is still the very same folder.

// Holds `linuxPath` (a folder) as a folder of the run, opened now. A folder
// that cannot be opened is still noted: every call below it then fails as
// the open did.
void HoldRunFolder(const std::string& linuxPath);
// CloseRunFolders (win32.h) closes and forgets every folder of the run.

// An item reached for a call: the folder that holds it and its name there.
struct Reached {
    int run = -1;               // which folder of the run it lies below
    std::size_t level = 0;      // the depth of its held folder in that chain
    unsigned long serial = 0;   // the opening of its held folder; 0: none kept
    int folder = -100;  // the held folder's descriptor; AT_FDCWD (-100) for a path outside the run's folders
    std::string name;   // the item's name in `folder` ("." for a run folder itself); else the whole path
    std::string path;   // the item's Linux path
    bool below = false; // reached from a folder of the run
    int listed = -1;    // the kind (DT_*) the open listing of its folder gave it; -1: not a listed entry
    Reached() = default;
    Reached(const Reached&) = delete;
    Reached& operator=(const Reached&) = delete;
};

// Reaches the item that the Win32 path `name` names. False with the last
// error set: 3 when a folder on the way is missing or is no real folder (a
// link), as the Win32 calls say of a path.
// `ahead`: reached ahead of its turn (prepare.cpp); the kind its listing
// found is not looked up.
bool ReachItem(const WCHAR* name, Reached& item, bool folder = false, bool ahead = false);
// The descriptor of the run folder `run` (as Reached::run names it) and the
// serial of its opening; false when it is not held.
bool HeldRunFolder(int run, int* fd, unsigned long* serial);
// Sets the last error for a failure `err` of a call on the reached item
// itself (ENOENT: 2, the item is gone); returns FALSE.
BOOL FailOn(int err, const Reached& item, bool folder = false);
// The /proc entry of the descriptor `fd`, "/proc/self/fd/N": it names the
// very item the descriptor holds, whatever its names are now.
struct ProcName {
    char text[32];
    explicit ProcName(int fd);
};
// The text of the link `name` in `folder` (readlinkat; "" with `folder` a
// path-only descriptor of the link itself, AT_FDCWD with a path), read with
// room for `room` bytes first and more while it does not fit (a link that
// grows meanwhile). 0, or errno.
int ReadLinkText(int folder, const char* name, std::size_t room, std::string& text);
// Gives the file that `fd` holds the name `name` in `folder` (linkat of
// the descriptor, or of its /proc entry where naming a descriptor takes a
// privilege the run lacks); 0 or errno (EEXIST where something stands
// there).
int LinkDescriptor(int fd, int folder, const char* name);
// The path by which calls that take a path reach the item without
// following it: "/proc/self/fd/N/name" for an item in a held folder.
std::string PathOf(const Reached& item);
// The folder part of a Linux path ("/a/b" gives "/a", "/b" gives "/", "b"
// gives ".").
std::string FolderOf(const std::string& path);
// Whether the folder `folder` is or holds `path` (both absolute, normalized).
bool FolderHolds(const std::string& folder, const std::string& path);
// openat with `flags` (O_CLOEXEC and O_NOCTTY added), retried when a signal
// interrupts it. A descriptor, or -1 with errno.
int OpenAt(int folder, const char* name, int flags, unsigned mode = 0);
int OpenReached(const Reached& item, int flags, unsigned mode = 0);
// A path-only descriptor (O_PATH with `flags`) of `name` in `folder`, and in
// *st what it holds: -1 with errno when either the open or the look fails,
// with nothing left open (items.cpp).
int OpenPathOnly(int folder, const char* name, int flags, struct stat* st);

}  // namespace aclone::posix
