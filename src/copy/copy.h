// The per-item copy operations.
#pragma once

#include "copy/walk.h"
#include "errors/report.h"
#include "platform/win32.h"

namespace aclone {

// Copies one file. GoOn: copied or skipped; AbortRun.
NextStep CopyOneFile(const WCHAR* source, const WCHAR* destination);
// Creates or reuses one destination folder. ItemDone: ready (descend);
// ItemSkipped: its subtree is left out; ItemAborts.
ItemOutcome MakeFolder(const WCHAR* source, const WCHAR* destination);
// Gives a destination folder whose contents are complete the source
// folder's modification and access times. GoOn: done, or its failure
// skipped; AbortRun.
NextStep CopyFolderTimes(const WCHAR* source, const WCHAR* destination);
// The identity of an item (identity.cpp). A link at the end of a path is
// taken as itself, or as the item it names.
enum LinkRule { LinkItself, LinkFollowed };
// Opens the item `path` for its identity alone.
HANDLE OpenForIdentity(const WCHAR* path, LinkRule links);
// The identity, link count, attributes and times of the item `path`, by
// default of the item itself (a link is not followed). False: not known
// (the last error says why).
bool ItemIdentity(const WCHAR* path, BY_HANDLE_FILE_INFORMATION* identity, LinkRule links = LinkItself);
// Whether two identities are of the same item (volume and index).
bool SameItem(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);
// The slot of an identity (volume, file index) in a table of `slots` (a
// power of two) slots: the one hash of the tables keyed by identities.
std::size_t IdentitySlot(DWORD volume, DWORD indexHigh, DWORD indexLow, std::size_t slots);
// The destination folders of the run (identity.cpp): the destination
// folder itself and each folder that the walk made or reused, noted by
// their identities, so that no source folder that is one of them (reached
// through a bind mount, say) is entered. False when the heap has no room
// (nothing noted).
bool NoteDestinationFolder(const BY_HANDLE_FILE_INFORMATION& identity);
bool IsDestinationFolder(const BY_HANDLE_FILE_INFORMATION& identity);
void ForgetDestinationFolders();
// Whether a source file has other names that the run may meet: a file (no
// folder, no link) with more than one link.
bool HasOtherNames(const BY_HANDLE_FILE_INFORMATION& source);
// Makes `destination` another name of the copy this run made of the source
// file `source`, where there is one and it is still that file; with
// `replace`, over the file that stands there. False: not linked (the file
// is to be copied).
bool LinkToCopy(const BY_HANDLE_FILE_INFORMATION& source, const WCHAR* destination, bool replace);
// What the run has noted of the copy of the source file `source` (which
// has other names), seen from `destination`: no copy yet, `destination`
// itself, or another file.
enum NotedCopy { NoCopyNoted, IsNotedCopy, OtherCopyNoted };
NotedCopy NotedCopyOf(const BY_HANDLE_FILE_INFORMATION& source, const WCHAR* destination);
// Notes `destination` as the copy of the source file `source` (which has
// other names), unless one is noted already. Nothing is noted where the
// heap has no room.
void RememberCopy(const BY_HANDLE_FILE_INFORMATION& source, const WCHAR* destination);
// Forgets every copy noted (the end of the run).
void ForgetCopies();
// -x (exclude.cpp): whether the item `name` is left out of the run by one
// of ExcludedPatterns; it lies in the folder whose path below the run
// folder is the `folderUnits` units at `folder`, each name of it followed
// by a backslash (none for the run folder itself). "." and ".." never are.
// Asked only while ExcludesItems().
bool IsExcluded(const WCHAR* folder, std::size_t folderUnits, const WCHAR* name);
// The mirror (-m): removes from the destination folder `destination`
// (ending with "\") every item whose name is none of those of its source
// folder's whole listing `source`, a folder with all it holds; one line for
// each item removed. Before that folder's files are copied. An item that -x
// leaves out is neither removed nor entered, and a folder that holds one
// stays. `runUnits`: the units of `destination` that are the run's
// destination folder, below which the paths of -x are. GoOn or AbortRun.
NextStep RemoveStaleItems(const Entries& source, const WCHAR* destination, std::size_t runUnits);
// Whether `path` names the run's own log file (the very file the run has
// open, whatever path leads there), which the mirror never removes and no
// copy replaces.
bool IsRunLog(const WCHAR* path);
// Gives the destination the source's compression state and attributes.
// GoOn: done, or its failure skipped; AbortRun.
NextStep CopyCompressionAndAttributes(const WCHAR* source, const WCHAR* destination, ItemKind kind);

}  // namespace aclone
