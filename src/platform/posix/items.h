// Pieces shared by the file calls of the Linux build: the attribute word kept
// in user.DOSATTRIB, the compression flag, and reopening an item that was
// opened without data access.
#pragma once

#include <cstddef>
#include <string>

#include "platform/posix/posix.h"
#include "platform/win32.h"

namespace aclone::posix {

// ---- Attributes ------------------------------------------------------------

// The bits SetFileAttributesW can set. Of these, a file keeps its read-only
// bit in its permission bits; everything else (and a folder's read-only bit)
// lives in user.DOSATTRIB.
constexpr DWORD SettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

extern const char DosAttributeName[];  // "user.DOSATTRIB"

// The attribute word of a user.DOSATTRIB value: the text "0x" + hex, or the
// binary form (a NUL-ended hex text, then a version; version 4 carries the
// word in its own field). False for a value that is neither.
bool ParseDosAttributes(const unsigned char* value, std::size_t bytes, DWORD* word);
// The text form of `word` ("0x" + lower-case hex, no NUL) into `out`, which
// holds at least 11 bytes; returns its length.
std::size_t FormatDosAttributes(DWORD word, char* out);

// Reads user.DOSATTRIB of `path`, never through a link. Returns 1 with *word
// (only the settable bits) when present, 0 when the item has none or cannot
// carry one, 2 when it holds a value that is no attribute word (which counts
// as no bit set), -1 with errno set on any other failure.
int ReadDosAttributes(const char* path, DWORD* word);
// Makes user.DOSATTRIB of `path` hold `word` (settable bits only): removed
// when no bit is left, left alone when it already says the same. 0 or an
// errno value.
int WriteDosAttributes(const char* path, DWORD word);

// ---- Reaching an item to change it -----------------------------------------

// For a call that changes the item `path` names: when the item lies in a
// folder below a folder of the run, that folder is held open in `held`
// (reached without following any link, see HoldFolderOf) and `path` is
// rewritten to name the item through it. Other paths are left as they are.
// False with errno set (ELOOP: a link stands where a folder was) when the
// folder cannot be reached so.
bool ReachToChange(std::string& path, HeldFolder& held);

// ---- Compression -----------------------------------------------------------

// Sets or clears the compression flag on an open regular file or folder
// `fd` (opened for reading or writing, not a path-only descriptor). With
// `compressData`, a regular file on btrfs also has the data it already holds
// rewritten compressed. No change is made when the flag is already right.
// 0, or an errno value (EOPNOTSUPP where the file system has no such flag and
// compression was asked).
int SetCompressionFlag(int fd, bool on, bool compressData);

// A real descriptor for the item behind `pathFd` (a descriptor opened with
// O_PATH), opened with `flags`, through /proc/self/fd so that the very same
// item is opened and never a name that changed meanwhile. -1 and errno on
// failure.
int ReopenDescriptor(int pathFd, int flags);

}  // namespace aclone::posix
