// The files the run made with their rights (madewithrights.cpp).
#pragma once

#include <sys/stat.h>

namespace aclone::posix {

// ---- Files made with their rights (madewithrights.cpp) -------------------------

// The regular file `copy` (as it is once named) was made by this run with
// every right of its source `source` (as the copy read it).
// MadeWithRights: whether the file `copy` is one of them, with the same
// change time, owner, group and mode, and its source `source` the same,
// with the same change time. ForgetMadeWithRights: the end of the run.
void NoteMadeWithRights(const struct statx& copy, const struct statx& source);
bool MadeWithRights(const struct statx& copy, const struct statx& source);
void ForgetMadeWithRights();

}  // namespace aclone::posix
