// The text of a path: where its root ends, its last backslash, its length,
// the long prefix the system may give it, and a path joined from parts. Every rule on the letters of a path that
// more than one room needs lives here, below all of them.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace aclone {

// The units of a path, its terminator not counted.
std::size_t UnitCount(const WCHAR* path);
// The units of a full path's root: up to its first backslash, or its fourth
// in a network path (\\server\share\); the whole path when it has no more.
std::size_t RootUnits(const WCHAR* path);
// The DOS form of a path that the system gave with its long prefix, in
// place: "\\?\D:\copy" becomes "D:\copy" and "\\?\UNC\server\share\copy"
// becomes "\\server\share\copy" (its "C" turned into a backslash); any
// other path stays as it is. Returns where the form begins; *units, the
// path's length, becomes the form's.
WCHAR* WithoutLongPrefix(WCHAR* path, std::size_t* units);
// Units of `path` up to and including its last backslash; 0 when none.
int SplitPath(const WCHAR* path);
// A new heap string of up to three parts; a count < 0 takes the whole
// string, 0 leaves the part out, > 0 takes that many units. Null when the
// heap is exhausted.
WCHAR* JoinPath(const WCHAR* first, int firstCount, const WCHAR* second, int secondCount, const WCHAR* third,
                int thirdCount);

// The most units a path may have, its terminator not counted: a longer
// one is too long for the system (ERROR_FILENAME_EXCED_RANGE).
constexpr std::size_t LongestPathUnits = 32767;

// A path built in place on the heap, a part at a time, as a walk goes down
// and up a tree: the deepest folder's path, whose first units are the path
// of every folder above it.
struct PathBuffer {
    WCHAR* units = nullptr;
    std::size_t room = 0;
};
// Puts the `count` units of `part` (-1: all of it) at `at`, and a
// terminator after them; what lies before `at` stays. False when the heap
// has no room for them.
bool PutPath(PathBuffer& path, std::size_t at, const WCHAR* part, int count);
// Frees the buffer's units.
void FreePath(PathBuffer& path);

}  // namespace aclone
