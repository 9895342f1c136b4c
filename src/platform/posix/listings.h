// The listings of the folders of the run (listings.cpp).
#pragma once

#include <dirent.h>

#include <cstddef>

#include "platform/win32.h"
#include "platform/posix/reach.h"

namespace aclone::posix {

// A listing of a folder of the run: its folder becomes the held folder of
// its path, so that the items it lists are reached through the very folder
// that was listed.
struct ListingMark {
    int run = -1;            // which folder of the run; -1: a folder outside them
    std::size_t depth = 0;   // its depth below the run folder
    unsigned long serial = 0;
};
// Opens the folder that the Win32 path `folder` (n units; 0: the current
// folder) names for listing, never through a link. A descriptor, or -1 with
// errno; -2 for a path that names nothing, with the last error set.
int OpenListing(const WCHAR* folder, std::size_t n, ListingMark& mark);
// An entry the listing returned: its name and the kind it found.
void NoteListed(const ListingMark& mark, const char* name, int type);

// ---- Reading a folder's entries (find.cpp) ------------------------------------
//
// A folder's entries as the kernel hands them out (getdents64, through the
// system-call table), a buffer of them at a time: ".", ".." and every name,
// each with its kind (d_type, DT_UNKNOWN where the file system does not
// report it). Every listing of the layer reads its folder this way.

struct FolderRead {
    int fd = -1;               // the open folder, closed by EndFolderRead
    char* buffer = nullptr;    // FolderReadBytes (std::malloc)
    std::size_t at = 0;        // the next entry in the buffer
    std::size_t end = 0;       // the end of the entries in the buffer
};
constexpr std::size_t FolderReadBytes = 32768;

// Takes over the open folder `fd`. False (errno ENOMEM) when there is no
// buffer for it; the folder is then closed.
bool BeginFolderRead(FolderRead& read, int fd);
// The next entry; null at the end of the folder (errno 0, as for a folder
// removed meanwhile) or when it cannot be read on (errno).
const dirent64* NextFolderEntry(FolderRead& read);
// Closes the folder and frees the buffer: 0, or the errno of the close.
int EndFolderRead(FolderRead& read);
// Whether the item, now of kind `mode`, is still what its listing found. A
// folder that is now a link (or anything else), or a file that is now
// another kind of item, is no longer there: false, with the last error set
// to 3 for a listed folder, 2 otherwise.
bool StillAsListed(const Reached& item, unsigned mode);
// The listing is over: its folder is no longer held.
void EndListing(const ListingMark& mark);

}  // namespace aclone::posix
