// The layer's own state, and its one reset (layerstate.cpp).
#pragma once

namespace aclone::posix {

// ---- The layer's own state ---------------------------------------------------
//
// What the layer keeps from one call to the next for the run, and where:
//
//   lasterror.cpp   lastError    the last error
//   runfolders.cpp  runFolders   the run's folders, the chains of folders held
//                                below them (and the last path each chain
//                                was read against), the listings open in
//                                them and what is known of the item worked
//                                on (its statx, attribute names, a size
//                                probe's block)
//   handles.cpp     written      the files open for writing, and their
//                   writeBuffers buffers; both go with their handles, in
//                                CloseHandle
//   find.cpp        reading      the listings that still read their folder;
//                                they go with their handles, in FindClose
//   copydata.cpp    noClone      where extents were found not to be shared
//                                (each thread's own)
//   copyfile.cpp    namesKept    whether the held folder last asked lets no
//                                name be renamed over (by its serial, so
//                                that a new run asks again)
//   identity.cpp    asked        the folder whose identity was asked last
//                                (a descriptor), for the times step of its
//                                copy (items.h)
//   signals.cpp     pending      the named temporary item of the copy
//   temporary.cpp   markedFolder the folder marked for the copy under way,
//                   keptFolder   the folder that stays marked for the files
//                                that replace others in it (a descriptor
//                                of its own, closed when the mark goes:
//                                ReleaseFolderMark, CloseRunFolders),
//                   sweptSerial  and the held folder last looked at for
//                                what an ended run left
//   security.cpp    powersSource the source of the last block read that
//                                gives a file set-id bits or capabilities
//   linknames.cpp   counted      the files of the destination tree with
//                                more than one link and their names there,
//                                counted once for the run
//   box.cpp         boxLanguage  the language of the boxes
//                   dryRun       whether the run is a dry run (SetDryRun)
//   status.cpp      progress     the program's progress routine and the
//                                long copy under way
//   copyfile.cpp    lastCopyBytes the data the last copy wrote
//   madewithrights  made         the files the run made with their rights
//   .cpp                         (they go with the run folders, in
//                                CloseRunFolders)
//   pool.cpp        workers,     the copies made ahead and the threads that
//                   announced    make them (they end with the run folders,
//                                in CloseRunFolders: DropPreparedCopies)
//   prepare.cpp     foldersMade, the folders the run made, those made ahead
//                   foldersAhead of their turn (removed again when not taken,
//                                at the latest in DropPreparedCopies)
//
// The hook of the system-call table (syscalls.cpp systemCallHook) is null
// in the program; only a test sets it, and resets it with the seam.
//
// Kept for the life of the process, since no run changes what they say:
// the kernel calls found missing (known.cpp atCallsMissing), the number of
// online processors (pool.cpp, for the default number of workers), the
// key and count of the temporary names (temporary.cpp), the locale's
// character set (text.cpp localeSet, looked at again when the locale
// changes), whether the standard error is a terminal (status.cpp), the
// handlers of the ending signals (signals.cpp), the serial
// numbers of held folders and listings (chains.cpp, listings.cpp, which
// only grow),
// and scratch space that holds nothing between calls (attributeBuffer, the
// copy's buffers, those of MatchUserAttributes, the list of a path's names).
//
// ResetLayerState sets the first list as a new run finds it, but for the
// files open for writing, which go with their handles.
void ResetLayerState();
void ForgetCloneFailures();
void ForgetPowersSource();

}  // namespace aclone::posix
