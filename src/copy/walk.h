// The tree walk and the entries of a listed folder; the path helpers it
// uses are in state/paths.h.
#pragma once

#include "errors/report.h"
#include "platform/win32.h"

namespace aclone {

// The four passes of a run over the tree, in their order.
enum WalkPass { CopyFiles = 0, CopyFolders = 1, FileRights = 2, FolderRights = 3 };

// One pass over the folder of `pattern` (a folder path + "\*.*"), whose
// counterpart is `destination` (ending with "\"). GoOn, or AbortRun: stop
// the run.
NextStep WalkTree(const WCHAR* pattern, const WCHAR* destination, WalkPass pass);
// The files pass `filesPass` (CopyFiles or FileRights) and then the folders
// pass that follows it, on one listing of the folder.
NextStep WalkTreeTwice(const WCHAR* pattern, const WCHAR* destination, WalkPass filesPass);

// The entries of one listed folder, kept while it is handled: each is two
// units of its attribute word, then its name and a NUL.
struct Entries {
    WCHAR* units = nullptr;
    std::size_t used = 0;
    std::size_t room = 0;
};
// Adds the entry that FindData holds. False when the heap has no room.
bool AddEntry(Entries& entries);
// The attribute word of the entry at `at`, its name, and where the next one
// begins.
DWORD AttributesAt(const Entries& entries, std::size_t at);
const WCHAR* NameAt(const Entries& entries, std::size_t at);
std::size_t NextEntry(const Entries& entries, std::size_t at);
// Whether a name is that of the folder itself or of its parent ("." or "..").
bool IsDotEntry(const WCHAR* name);

}  // namespace aclone
