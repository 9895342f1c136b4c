// The mount table (volume.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace aclone::posix {

// ---- The mount table (volume.cpp) -------------------------------------------

// The mount that holds a folder, from /proc/self/mountinfo: its mount point
// as this process sees it, and the folder of its file system that is
// mounted there ("/" for the whole file system; a bind mount names the
// folder it binds).
struct MountLine {
    std::string point;
    std::string root;
};
// The mount of the folder whose kernel place is `place` (a normalized path):
// the mount `mountId` where that is known (not 0), else the deepest mount
// point above `place` of the device `device` (with `deviceKnown`), else of
// any device. 0, or an errno (ENOENT: not even "/" is listed).
int MountOf(std::uint64_t mountId, bool deviceKnown, dev_t device, const std::string& place, MountLine* line);
// Where the folder `folder` (its statx with its mount id, its kernel place
// `folderPlace`) shows below the folder whose kernel place is `tree`,
// through a mount inside `tree` of that folder or of one above it (a bind
// mount, say): in *shown its path below `tree` ("/a/b"). 0, ENOENT where it
// shows nowhere there, or another errno.
int ShownBelow(const struct statx& folder, const std::string& folderPlace, const std::string& tree,
               std::string* shown);

}  // namespace aclone::posix
