// Pieces shared by the file calls of the Linux build: the attribute word kept
// in user.DOSATTRIB, the compression flag, and reopening an item that was
// opened without data access.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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

// The attribute word of a user.DOSATTRIB value (all its bits): the text
// "0x" + hex, with or without a NUL, or the binary form of file servers (a
// NUL-ended hex text, then a version and its block; dosattrib.cpp). False
// for a value that is none of these.
bool ParseDosAttributes(const unsigned char* value, std::size_t bytes, DWORD* word);
// The text form of `word` ("0x" + lower-case hex, no NUL) into `out`, which
// holds at least 11 bytes; returns its length.
std::size_t FormatDosAttributes(DWORD word, char* out);
// What user.DOSATTRIB becomes when the item is given the settable bits of
// `word`, `value` (`bytes`, when `present`) being what it holds now: Keep
// (it already says so, or it cannot be read), Remove (the layer's own form
// with no bit left), or Write the *length bytes put in `out` (room for
// bytes + 16): the same value with only its word changed, or a new text.
// For a `file` the read-only bit is no part of the word: the mode is.
enum class DosChange { Keep, Remove, Write };
DosChange ChangeDosAttributes(const unsigned char* value, std::size_t bytes, bool present, DWORD word, bool file,
                              unsigned char* out, std::size_t* length);

// ---- An item opened itself ------------------------------------------------------

// Changes to an item go through a descriptor of the item itself: a
// path-only one (O_PATH, never following a link, so a FIFO or device node is
// never really opened) and, for a file or folder, a real one of the very
// same item, opened for reading without blocking. Where the item cannot be
// opened so (no read right), the changes go through the path-only
// descriptor's entry in /proc, which names that same item.
struct OpenedItem {
    int pathFd = -1;
    int fd = -1;
    struct stat st;
    OpenedItem() = default;
    ~OpenedItem();
    OpenedItem(const OpenedItem&) = delete;
    OpenedItem& operator=(const OpenedItem&) = delete;
};

// Opens the reached item itself, to read or change it. 0, or an errno value.
int OpenItemItself(const Reached& item, OpenedItem& opened);
// The same for the item that the descriptor `fd` (of any kind, path-only
// too) holds, which stays the caller's.
int OpenDescriptorItself(int fd, OpenedItem& opened);
// The extended attribute calls and the mode change on an opened item, with
// the results and errno of their Linux counterparts.
ssize_t GetItemAttribute(const OpenedItem& item, const char* name, void* value, std::size_t size);
ssize_t ListItemAttributes(const OpenedItem& item, char* list, std::size_t size);
int SetItemAttribute(const OpenedItem& item, const char* name, const void* value, std::size_t size);
int RemoveItemAttribute(const OpenedItem& item, const char* name);
int ChangeItemMode(const OpenedItem& item, unsigned mode);
// The errno of an extended attribute write on `fd` (on `item`) that has
// just failed. A value that the item's file system cannot hold gives E2BIG,
// whether the kernel said so or said ENOSPC while the volume still has free
// blocks (ext4 does for a value larger than the room it keeps for one
// item's attributes); the one errno table makes that 275.
int AttributeWriteErrno(int fd);
int AttributeWriteError(const OpenedItem& item);
// Makes the user.* extended attributes of `to` those of `from`: every one
// of the source's set where it differs (or is missing), and with
// `removeOthers` every other one removed. Nothing is written where they
// already agree. A failure on one attribute does not stop the others; 0,
// or the errno of the first failure (as AttributeWriteErrno for a write).
int MatchUserAttributes(const OpenedItem& from, const OpenedItem& to, bool removeOthers);
// Whether the reached item `to` already has exactly the user.* extended
// attributes of the reached item `from`, name for name and byte for byte,
// told by what is known of their names and without opening either. False
// also where that cannot be read: MatchUserAttributes then finds out.
bool UserAttributesAgree(const Reached& from, const Reached& to);

// Reads user.DOSATTRIB of a reached item (by what is known of its attribute
// names first), never through a link: Read with
// *word (only the settable bits), Absent when the item has none or cannot
// carry one, Foreign when it holds a value that is no attribute word (which
// counts as no bit set, and is never rewritten), Failed with errno set on
// any other failure. The values are 1, 0, 2 and -1.
enum class DosRead { Failed = -1, Absent = 0, Read = 1, Foreign = 2 };
DosRead ReadDosAttributesAt(const Reached& item, DWORD* word);
// Makes user.DOSATTRIB of the opened item hold `word` (settable bits only),
// as ChangeDosAttributes says. 0 or an errno value.
int WriteDosAttributes(const OpenedItem& item, DWORD word, bool file);

// Whether an extended attribute belongs to the rights of an item that are
// carried over: the privileged ones, without the labels of a security module
// and without the names in which a file system keeps the POSIX ACLs.
bool CarriedAttribute(const std::string& name);

// ---- The folder whose identity was asked last --------------------------------
//
// The copy of a folder ends by asking its source folder's identity and
// giving the new folder the times it reported, in 100-nanosecond units.
// The layer keeps the folder it reported on (a path-only descriptor of the
// very item the listing found, and its statx), so that SetFileTime, asked
// for exactly those times, can give the destination folder the source
// folder's own times, to the nanosecond, and its user.* attributes.

void ForgetAskedFolder();
// Whether the times asked (FILETIMEs, as SetFileTime takes them; null, 0 or
// all ones: not asked, but a write time must be) are those of the folder
// whose identity was asked last. If so, `exact` gets that folder's own
// times where they were asked, and `folder` the folder itself, opened; the
// record is used up either way.
bool TakeAskedFolder(const FILETIME* access, const FILETIME* write, struct timespec exact[2], OpenedItem& folder);

// ---- What an item is (items.cpp) ------------------------------------------------

// The kinds of item that can carry attributes and the compression flag.
bool FileOrFolder(mode_t mode);
// The item itself, never what a link names: what is known of it, or asked
// now. 0 or errno.
int StatItem(const Reached& item, struct statx* sx);

// ---- Compression -----------------------------------------------------------

// Whether the file system keeps the compression flag and reports it through
// statx, and whether the item, as statx saw it, has it.
bool CompressionKnown(const struct statx& sx);
bool Compressed(const struct statx& sx);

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
