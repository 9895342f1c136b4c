// The Win32 codes of a failure (lasterror.cpp).
#pragma once

#include <string>

#include "platform/win32.h"

namespace aclone::posix {

// ---- Last error ----------------------------------------------------------

// The one errno table. `folder` picks the folder form where Win32 has one
// (EEXIST: 183 for a folder, 80 for a file).
DWORD ErrorFromErrno(int err, bool folder = false);
// As ErrorFromErrno, for a failure on `linuxPath`: ENOENT gives 2 when the
// folder that should hold the last component exists, 3 when a folder on the
// way is missing (one extra lstat, on the failure path only).
DWORD ErrorFromErrnoAt(int err, const std::string& linuxPath, bool folder = false);
// Store the code as the last error and return FALSE, for convenience.
BOOL FailErrno(int err, bool folder = false);
BOOL FailErrnoAt(int err, const std::string& linuxPath, bool folder = false);
// Stores `code` as the last error; returns FALSE.
BOOL FailWith(DWORD code);

// An errno without a row of the table: UnmappedErrnoBase + errno, for the
// errno values below MostErrno (the customer bit of a Win32 code is set, so
// no Win32 call gives it); 31 for any other value.
constexpr DWORD UnmappedErrnoBase = 600000000;
constexpr int MostErrno = 4096;

// Where a call says otherwise than the table (lasterror.cpp):
// NoLongerThere: a folder on the way is gone or is no real folder now
// (ENOENT, ENOTDIR, ELOOP, EXDEV), which Win32 reports as 3.
bool NoLongerThere(int err);
// A folder that cannot be listed, as FindFirstFileW reports it for a
// pattern: a folder on the way that is no longer there is 3, no descriptor
// left is 113.
DWORD ListingError(int err);
// A change of rights that the run lacks the privilege for (EPERM): 1314;
// a change of owner: 1307.
DWORD ChangeError(int err);
DWORD OwnerChangeError(int err);
// A link or rename onto a name (CreateHardLinkW, MoveFileExW): a name that
// is taken is 183, whatever stands there, and a folder renamed over one
// that holds anything is denied (5), as Win32 does. A folder removed
// (RemoveDirectoryW) that holds anything is 145, though some file systems
// say EEXIST. As FailOn, on the reached item.
struct Reached;
BOOL FailOnName(int err, const Reached& item);
BOOL FailOnFolderRemoval(int err, const Reached& item);

}  // namespace aclone::posix
