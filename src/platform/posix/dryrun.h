// Whether the run is a dry run (box.cpp).
#pragma once

namespace aclone::posix {

// ---- The dry run -----------------------------------------------------------

// Set by SetDryRun: the boxes are answered unasked (box.cpp). No call that
// writes is made under it: the program makes none. (Every run lists a
// folder with O_NOATIME where it may, listings.cpp.)
extern bool dryRun;

}  // namespace aclone::posix
