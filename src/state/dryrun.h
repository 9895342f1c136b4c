// The dry run (-n): what the run would have made at the destination, so
// that its later looks at the destination see the tree the real run would
// see there, while nothing is written.
#pragma once

#include "platform/win32.h"

namespace aclone {

// Notes that the run would have made the destination item `path` (with or
// without its last backslash): a folder with `folder`, else a file. False,
// with the last error 8, when the heap has no room.
bool NoteMadeByDryRun(const WCHAR* path, bool folder);
// Notes that the run would have removed the destination item `path`, which
// the source has as another kind: it is not there for the rest of the run
// (2), until it is noted as made. False, with the last error 8, when the
// heap has no room.
bool NoteRemovedByDryRun(const WCHAR* path);
// Whether the dry run notes the folder `path` (with or without its last
// backslash) as made: a folder that holds nothing.
bool MadeByDryRun(const WCHAR* path);
// GetFileAttributesW of the destination item `path`; under -n as the run
// would find it: an item noted as made is there (a folder, or a file), an
// item noted as removed or in a folder noted as made is not (2), anything
// else is asked of the file system.
DWORD DestinationAttributes(const WCHAR* path);
// Forgets every item noted (the end of the run).
void ForgetDryRun();

}  // namespace aclone
