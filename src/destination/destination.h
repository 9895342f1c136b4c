// The steps by which the run changes the destination: every call that makes,
// changes or removes an item there, or flushes it, is made here, and nowhere
// else in the program rooms. Each step has its own dry run (-n): it leaves
// the destination as it is, notes in state/dryrun.h what the run would have
// made or removed where later looks need it, and answers as the step would.
// A step returns what its Win32 call returns: FALSE with the last error set,
// so that each caller's error handling is the same in both runs.
#pragma once

#include "platform/win32.h"

namespace aclone {

// Makes the destination folder `destination` with the source folder
// `source` as its template (CreateDirectoryExW). Under -n the folder is
// noted as made (FALSE, error 8, when the heap has no room for the note).
BOOL MakeDestinationFolder(const WCHAR* source, const WCHAR* destination);

// Copies the file `source` over or to `destination` (CopyFileW). `found`:
// the destination's attributes as DestinationAttributes gave them
// (INVALID_FILE_ATTRIBUTES: nothing stands there). Under -n only the source
// is read (ExamineCopySource, which fails as the copy would); the run's own
// log, which `isRunLog` knows, is refused as the copy refuses it (error 32);
// a new file, or one in the place of a link, is noted as made.
BOOL CopyOrExamineFile(const WCHAR* source, const WCHAR* destination, DWORD found, bool (*isRunLog)(const WCHAR* path));

// Makes `name` another name of the file `existing` (CreateHardLinkW). Under
// -n the name is noted as a file made.
BOOL MakeSecondName(const WCHAR* name, const WCHAR* existing);

// Puts the item `from` in the place of `to`, over what stands there
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING). Under -n nothing moves.
BOOL PutInPlace(const WCHAR* from, const WCHAR* to);

// Removes the item `path` (named without a last backslash): an empty folder
// with `folder` (RemoveDirectoryW), else a file or a link (DeleteFileW).
// Under -n nothing is removed; a name that the source has as another kind
// (`retyped`) is noted as removed, so that the copy of the source's item
// finds it free (FALSE, error 8, when the heap has no room for the note).
BOOL RemoveDestinationItem(const WCHAR* path, bool folder, bool retyped);

// Sets the attributes of the destination item (SetFileAttributesW). Under
// -n nothing is set.
BOOL SetDestinationAttributes(const WCHAR* destination, DWORD attributes);

// The compression state of the item `item`, of either tree, into *state,
// through a handle that only reads it.
BOOL CompressionOf(const WCHAR* item, WORD* state);

// Gives the destination item the compression state `state`, where its own
// is not already compressed or not as `state` is: a read-only item loses its
// read-only bit first, as it cannot be opened for writing. Under -n nothing
// is read or changed.
BOOL GiveCompression(const WCHAR* destination, WORD state);

// Gives the destination item the user attributes of its source
// (CopyUserAttributes). Under -n nothing is written.
BOOL GiveUserAttributes(const WCHAR* source, const WCHAR* destination);

// Gives the destination folder the access and modification times `access`
// and `written`, through a handle of its own; a link in the folder's place
// is not the folder, which is not found there (error 3). Under -n nothing
// is written, and the look at what stands there (DestinationAttributes)
// finds the link the run would find.
BOOL SetFolderTimes(const WCHAR* destination, const FILETIME* access, const FILETIME* written);

// Gives the destination item the security descriptor `descriptor`, its
// parts `parts` (SetFileSecurityW). Under -n nothing is written.
BOOL SetDestinationSecurity(const WCHAR* destination, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor);

// Writes what the run made in the destination folder `folder` to its disk
// (FlushFileBuffers of the folder, opened for it). Under -n there is
// nothing to write. *opened says whether the folder could be opened, so
// that a folder that is not there is told from a flush that failed.
BOOL FlushDestinationFolder(const WCHAR* folder, bool* opened);

// Whether the walk announces the files of a folder ahead, to be copied by
// workers (PrepareFileCopy): not under -t:1, and not under -n, where
// nothing is copied.
bool CopiesAhead();

}  // namespace aclone
