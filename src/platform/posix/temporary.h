// Temporary names (temporary.cpp).
#pragma once

#include <string>

#include "platform/posix/reach.h"

namespace aclone::posix {

// ---- Temporary names (temporary.cpp) ------------------------------------------
//
// A copy that is made under a temporary name, and what a run that ended
// while it used one left: the folder and, where it can, the item are marked
// first, so that the next copy into that folder removes that name, and only
// what is proven to be a run's.

// A new temporary name (the name alone): `.aclone-` + 16 random hex digits
// + `.tmp`. IsTemporaryName: whether a name has that form.
void NewTemporaryName(std::string& out);
bool IsTemporaryName(const char* name);
// Whether an extended attribute is one of the marks: never carried,
// compared or removed as an attribute of an item.
bool IsTemporaryMark(const std::string& name);
// Marks the held folder `folder` before a temporary name is made in it;
// `made`: the temporary name of an item made directly under it (without a
// descriptor to carry its own mark), or null. Nothing for AT_FDCWD.
void MarkFolder(int folder, const char* made);
// The temporary name is gone again: the folder's mark is removed.
// UnmarkFolderOnSignal does the same from a signal handler.
void UnmarkFolder();
void UnmarkFolderOnSignal();
// Marks the held folder `folder` (the holding `serial`) before an unnamed
// file takes a temporary name in it, and keeps it marked for the next such
// file: ReleaseFolderMark (another folder, another kind of temporary item,
// a sweep, the end of the run) removes the mark. Serial 0: MarkFolder.
void KeepFolderMarked(int folder, unsigned long serial);
void ReleaseFolderMark();
// Marks the unnamed file `fd` as the temporary file `name`, before it takes
// that name; the mark is removed once it has its own.
void MarkTemporaryFile(int fd, const char* name);
void UnmarkTemporaryFile(int fd);
// Before a copy into the held folder of `item`: the first time in this run
// that the folder is reached, what an ended run left there is removed.
void SweepFolderOf(const Reached& item);
void ForgetSweptFolders();

}  // namespace aclone::posix
