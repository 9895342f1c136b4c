// The copies made ahead of their turn (prepare.cpp, copyfile.cpp).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/reach.h"

namespace aclone::posix {

// ---- Copies prepared ahead of their turn (prepare.cpp) -----------------------
//
// PrepareFileCopy (win32.h) hands a file of the copy pass to a worker
// thread, which copies it into an unnamed file (O_TMPFILE) in the held
// destination folder and gives it all that CopyFileW gives a copy before it
// names it. CopyFileW, in its turn, takes that copy only when the source is
// still the very file the worker copied, unchanged; else, and on any failure
// of the worker, the copy is dropped and the file copied in its turn. A
// worker makes no call that the run can see: no log, no status line, no
// box, nothing named. PrepareFolder (win32.h) makes a destination folder
// ahead of its turn, on the run's thread, for the files of the window that
// go into it; CreateDirectoryExW takes it in its turn.

// What the copy of a regular file learned: the names of the source's
// attributes and those the copy was given (each ended by a NUL), unless a
// name may have been missed; and whether the copy was given every right of
// the source (owner, group, permission bits, access ACL, privileged
// attributes) as the source had them.
struct CopyLearned {
    std::string sourceNames;
    std::string givenNames;
    bool complete = true;
    bool rightsGiven = false;
    unsigned long long written = 0;  // bytes of data written, holes left out
};
// A copy made ahead: the new file, complete but unnamed, and what the copy
// learned.
struct PreparedCopy {
    int out = -1;
    struct statx source;    // the source as the worker found it, before and after its copy
    bool flushed = false;   // on the disk already (flushed with another copy that replaced a file)
    bool replaces = false;  // a name stood at the destination when the worker looked
    CopyLearned learned;
};
// Whether any copy made ahead is waiting for its turn (the run's thread).
bool HasPreparedCopies();
// Takes the copy made ahead of `from` (whose statx is now `sx`) to `to`,
// waiting for its worker: true, with *copy (whose descriptor the caller
// closes), when there is one and the source is still the file it copied,
// unchanged, in the same held folders; false otherwise (any such copy is
// dropped). Copies announced before this one and never taken are dropped.
bool TakePreparedCopy(const Reached& from, const struct statx& sx, const Reached& to, PreparedCopy& copy);
// Drops every copy made ahead and lets the workers go (the end of the run),
// and forgets the folders the run made.
void DropPreparedCopies();
// Notes the folder `sx` as one that this run made (CreateDirectoryExW):
// under -o:n and -o:u only the files of such folders are copied ahead, since
// in a folder that was there before most names stand already and are left
// to their turn.
void NoteFolderMade(const struct statx& sx);
// The volume ran full: every copy made ahead is dropped and the workers
// stopped, and nothing more is copied ahead in this run. True where there
// was anything to drop.
bool GiveBackPreparedSpace();
// Folders made ahead of their turn (PrepareFolder, win32.h). Whether the
// item `item`, reached by the Win32 path `name`, is a folder made ahead at
// that path and waiting for its turn (nothing is there until then); whether
// the CreateDirectoryExW of `newFolder` (reached: `made`) finds the very
// folder made ahead for it, still empty, which it then takes as made now
// (either way the folder is no longer one made ahead); and their removal by
// the handler of the signals that end the run.
bool FolderMadeAheadAt(const WCHAR* name, const Reached& item);
bool TakePreparedFolder(const WCHAR* newFolder, const Reached& made);
void RemovePreparedFoldersOnSignal();
// Writes the new file `fd`, which is about to replace a file, out to the
// disk (the run's thread): as fsync, or, where copies made ahead that
// replace files too are waiting (the workers finish those announced first),
// by one flush of the whole volume, which writes them out with it. 0, or -1
// with errno.
int FlushBeforeReplacing(int fd);
// The worker's part of a copy (copydata.cpp): the source open in `in`
// (statx `sx`) into the unnamed file copy.out in `folder` (the folder
// `folderPath`, which gives new files an ACL where `givesAcl`). 0 or errno.
int FillPreparedCopy(int in, const struct statx& sx, int folder, const std::string& folderPath, bool givesAcl,
                     PreparedCopy& copy);
// Frees the calling thread's scratch space of the copy.
void FreeCopyBuffers();

}  // namespace aclone::posix
