// Shared pieces of the Linux implementation of the platform layer.
#pragma once

#include <string>

#include "platform/seam.h"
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

// ---- Names and paths -----------------------------------------------------
//
// Linux names are bytes, Win32 names UTF-16. Valid UTF-8 decodes to UTF-16;
// a byte that is not part of valid UTF-8 becomes U+DC80+byte; inside a name
// a '\' byte becomes U+F05C. The way back restores the exact bytes.

constexpr char16_t EscapedBackslash = 0xF05C;
constexpr char16_t EscapedByteBase = 0xDC80;

// Decodes `bytes` (length n) into `out` (room for `cap` units). Returns the
// number of units the whole text needs; writes only what fits.
// `escapeBackslash`: a '\' byte becomes U+F05C (names from a listing).
std::size_t DecodeBytes(const char* bytes, std::size_t n, WCHAR* out, std::size_t cap, bool escapeBackslash);

// Encodes UTF-16 back to bytes, appending to `out`: U+DC80+b gives byte b,
// U+F05C gives '\', `separator` (when nonzero) replaces each '\' unit, and
// everything else becomes UTF-8 (a lone surrogate too, as its 3-byte form).
void EncodeUnits(const WCHAR* units, std::size_t n, std::string& out, char separator);

// Turns a Win32 path into the Linux path it names. "Z:\a\b" and "Z:/a/b"
// give "/a/b"; a path that begins with one separator is taken from the root.
// Fails with 3 for another drive letter, 67 for a UNC path, 123 for an empty
// path; the last error is then set and false returned.
bool LinuxPath(const WCHAR* path, std::string& out);

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes, read one by
// one, so a NUL ends it), with its code point in *cp; 0 when the bytes there
// are not valid UTF-8 (overlong, surrogate, past U+10FFFF, cut short).
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, char32_t* cp);

// Length of a NUL-terminated UTF-16 string.
std::size_t UnitLength(const WCHAR* text);

// ---- Folders of the run ----------------------------------------------------
//
// The full paths GetFullPathNameW makes are the folders of the run; they are
// reached as their paths name them, links included. Below them, a call that
// changes an item reaches its folder without following any symbolic link, so
// that a folder replaced by a link while the run goes cannot lead it out of
// the tree.

// Notes a Linux path as a folder of the run (GetFullPathNameW does).
void NoteRunFolder(const std::string& linuxPath);
// Forgets every folder noted (for tests).
void ForgetRunFolders();

// The folder of an item, held open while a call works on the item.
struct HeldFolder {
    int fd = -1;       // O_PATH descriptor of the folder; -1: none held
    std::string name;  // the item's name in it
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
};

// When the Linux path `path` lies in a folder below a folder of the run,
// opens that folder from the run's folder without following any symbolic
// link on the way, keeps it in `held`, and rewrites `path` to name the item
// through it ("/proc/self/fd/N/name"), so that the path calls that follow
// reach that very folder. The last component is left to the call (which does
// not follow it). Other paths are left as they are. False with errno set
// (ELOOP: a link stands where a folder was) when the folder cannot be held.
bool HoldFolderOf(std::string& path, HeldFolder& held);
// Opens with `flags` the item that `path`, as HoldFolderOf left it, names:
// by its name in the held folder when one is held (the very item the
// "/proc/self/fd/N/name" path names, without the walk through /proc), else
// by `path`. A descriptor, or -1 with errno.
int OpenReached(const std::string& path, const HeldFolder& held, int flags);
// The folder last held is kept for the next call; FindClose lets it go, so
// that nothing stays open once the listing of its items has ended.
void LetGoKeptFolder();

// ---- Text ----------------------------------------------------------------

// Converts `n` bytes of UTF-8 text into the character set of the locale (the
// "OEM" set of the console and of a terminal), writing at most `n` bytes to
// `out`; `out` may be `text`. A character the set lacks, or whose form there
// is longer, becomes '?'; a byte that is not UTF-8 passes unchanged when the
// set is UTF-8, else becomes '?'. Returns the bytes written.
std::size_t ToLocaleText(const char* text, std::size_t n, char* out);

// ---- Handles -------------------------------------------------------------
//
// Every HANDLE of the Linux build points to one of these.

enum class HandleKind { File, Std, Find, Token };

struct LayerHandle {
    HandleKind kind;
    int fd;         // File, Std: the descriptor; otherwise -1
    void* extra;    // Find: the listing state; Token: the token state
};

HANDLE NewHandle(HandleKind kind, int fd, void* extra);
// The record behind `handle` when it is of `kind`, else null (last error 6).
LayerHandle* HandleOf(HANDLE handle, HandleKind kind);
// The descriptor of a File or Std handle, else -1 (last error 6).
int DescriptorOf(HANDLE handle);
// Frees the record itself; the owner has released what it held.
void FreeHandle(HANDLE handle);

// Opens an item with backup semantics (the compression step of the copy): the
// item itself, never followed through a link, without blocking and without
// data access. Implemented with the file calls.
HANDLE OpenBackupHandle(const WCHAR* name, DWORD access);

}  // namespace aclone::posix
