// The names of a file with more than one link (linknames.cpp).
#pragma once

#include <sys/stat.h>

namespace aclone::posix {

// ---- The names of a file with more than one link ------------------------------

// Whether every link of the file `st` (more than one link, found below the
// run folder `run`) is a name in that run folder's tree, by a count of its
// names there (linknames.cpp): the tree is walked once for the run, the
// first time this is asked. False when it is not known for sure.
bool AllNamesInTree(int run, const struct stat& st);
// The file `st`, trusted so, was changed by the run itself: its new change
// time is its own.
void NoteOwnChange(const struct stat& st);
void ForgetLinkNames();

}  // namespace aclone::posix
