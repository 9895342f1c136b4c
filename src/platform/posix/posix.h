// Shared pieces of the Linux implementation of the platform layer.
//
// One namespace style in every file of the layer: the layer's own pieces
// (declared here and in items.h) are defined in `namespace aclone::posix`,
// the Win32 calls (win32.h) in `namespace aclone` after
// `using namespace posix;`, and a file's own helpers in an unnamed
// namespace inside the block that uses them; nothing is qualified with
// `posix::`. The table of system calls is `aclone::posix::sys`.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/hooks.h"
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

// ---- The system-call table (syscalls.cpp) ---------------------------------
//
// The calls by which a Win32 call changes the disk, and which may fail half
// way through it, are made through one table: sys::fsync(fd) is fsync(fd),
// and so on, with the same arguments, results and errno. In the program the
// hook is null; a test sets it (tests/support/seam.h) to make one use of a
// call fail, or to act there, on any thread.

enum class SystemCall {
    Openat,
    Openat2,
    Fsync,
    Syncfs,
    Renameat,
    Renameat2,
    Linkat,
    CopyFileRange,
    Pwrite,
    Ftruncate,
    Fsetxattr,
    Setxattr,
    Fremovexattr,
    Removexattr,
    Fchown,
    Fchownat,
    Fchmod,
    Fchmodat,
    Futimens,
    Utimensat,
    Mkdirat,
    Unlinkat,
    SyncFileRange,
    Count
};

// Asked before each use of a call of the table: true when this use fails
// with the errno put in *err; the call is then not made.
using SystemCallHook = bool (*)(SystemCall call, int* err);
// Atomic: the workers read it while a test sets it.
extern std::atomic<SystemCallHook> systemCallHook;

}  // namespace aclone::posix

struct open_how;

namespace aclone::posix::sys {

int openat(int folder, const char* name, int flags, mode_t mode);
long openat2(int folder, const char* name, open_how* how, std::size_t size);
int fsync(int fd);
int syncfs(int fd);
int renameat(int fromFolder, const char* from, int toFolder, const char* to);
int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags);
ssize_t copy_file_range(int in, off_t* inAt, int out, off_t* outAt, std::size_t bytes, unsigned flags);
ssize_t pwrite(int fd, const void* data, std::size_t bytes, off_t at);
int ftruncate(int fd, off_t size);
int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
int setxattr(const char* path, const char* name, const void* value, std::size_t size, int flags);
int fremovexattr(int fd, const char* name);
int removexattr(const char* path, const char* name);
int fchown(int fd, uid_t owner, gid_t group);
int fchownat(int folder, const char* name, uid_t owner, gid_t group, int flags);
int fchmod(int fd, mode_t mode);
int fchmodat(int folder, const char* name, mode_t mode, int flags);
int futimens(int fd, const struct timespec times[2]);
int utimensat(int folder, const char* name, const struct timespec times[2], int flags);
int mkdirat(int folder, const char* name, mode_t mode);
int unlinkat(int folder, const char* name, int flags);
int sync_file_range(int fd, off_t at, off_t bytes, unsigned flags);

}  // namespace aclone::posix::sys

namespace aclone::posix {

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

// Appends the Win32 form of the Linux path `path` (n bytes) to `out`: each
// '/' becomes '\\', and each name between is decoded on its own, as a
// listing decodes it. "/a/b" gives "\\a\\b", "/" gives "\\".
void AppendWinPath(const char* path, std::size_t n, std::u16string& out);

// Turns a Win32 path into the Linux path it names. "Z:\a\b" and "Z:/a/b"
// give "/a/b"; a path that begins with one separator is taken from the root.
// Fails with 3 for another drive letter, 67 for a UNC path, 123 for an empty
// path; the last error is then set and false returned.
bool LinuxPath(const WCHAR* path, std::string& out);

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes, read one by
// one, so a NUL ends it), with its code point in *cp; 0 when the bytes there
// are not valid UTF-8 (overlong, surrogate, past U+10FFFF, cut short).
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, char32_t* cp);

// Writes the UTF-8 form of the code point `c` (up to four bytes) at `out`;
// returns its length.
std::size_t PutUtf8(char32_t c, char* out);

// A path's separator ('\\' or '/'); an ASCII letter (a drive's); the upper
// case of an ASCII letter, any other unit as it is.
bool IsSeparator(WCHAR c);
bool IsLetter(WCHAR c);
WCHAR Upper(WCHAR c);

// Length of a NUL-terminated UTF-16 string: the one count of a Win32
// text's units in the layer.
std::size_t UnitLength(const WCHAR* text);

// Surrogate pairs, the UTF-16 form of a code point past U+FFFF: the one
// home of their ranges and of their arithmetic in the layer.
constexpr bool IsHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
// The code point of a high and a low surrogate, and the two halves of a
// code point past U+FFFF.
constexpr char32_t FromSurrogates(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
constexpr WCHAR HighSurrogateOf(char32_t c) {
    return static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
}
constexpr WCHAR LowSurrogateOf(char32_t c) {
    return static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
}

// ---- Folders of the run ----------------------------------------------------
//
// The run's source and destination folders are opened once, when the run
// starts (OpenRunFolders). Every item below them is reached from those
// descriptors, one name at a time, never through a symbolic link: a folder
// replaced by a link while the run goes is not found, and a run folder
// replaced meanwhile changes nothing, since the folder that was opened is
// the one used. The folders on the way to the item the run works on are kept
// (one chain of them for each run folder, as deep as the walk is), so that
// the items of one folder are all reached through the very same folder, the
// one that was listed; a chain holds a bounded number of descriptors,
// however deep it is, and finds a folder whose descriptor it gave up again
// only where it is still the very same folder.

// Holds `linuxPath` (a folder) as a folder of the run, opened now. A folder
// that cannot be opened is still noted: every call below it then fails as
// the open did.
void HoldRunFolder(const std::string& linuxPath);
// CloseRunFolders (win32.h) closes and forgets every folder of the run.

// An item reached for a call: the folder that holds it and its name there.
struct Reached {
    int run = -1;               // which folder of the run it lies below
    std::size_t level = 0;      // the depth of its held folder in that chain
    unsigned long serial = 0;   // the opening of its held folder; 0: none kept
    int folder = -100;  // the held folder's descriptor; AT_FDCWD (-100) for a path outside the run's folders
    std::string name;   // the item's name in `folder` ("." for a run folder itself); else the whole path
    std::string path;   // the item's Linux path
    bool below = false; // reached from a folder of the run
    int listed = -1;    // the kind (DT_*) the open listing of its folder gave it; -1: not a listed entry
    Reached() = default;
    Reached(const Reached&) = delete;
    Reached& operator=(const Reached&) = delete;
};

// Reaches the item that the Win32 path `name` names. False with the last
// error set: 3 when a folder on the way is missing or is no real folder (a
// link), as the Win32 calls say of a path.
// `ahead`: reached ahead of its turn (prepare.cpp); the kind its listing
// found is not looked up.
bool ReachItem(const WCHAR* name, Reached& item, bool folder = false, bool ahead = false);
// The descriptor of the run folder `run` (as Reached::run names it) and the
// serial of its opening; false when it is not held.
bool HeldRunFolder(int run, int* fd, unsigned long* serial);
// Sets the last error for a failure `err` of a call on the reached item
// itself (ENOENT: 2, the item is gone); returns FALSE.
BOOL FailOn(int err, const Reached& item, bool folder = false);
// Whether the item, now of kind `mode`, is still what its listing found. A
// folder that is now a link (or anything else), or a file that is now
// another kind of item, is no longer there: false, with the last error set
// to 3 for a listed folder, 2 otherwise.
bool StillAsListed(const Reached& item, unsigned mode);
// The /proc entry of the descriptor `fd`, "/proc/self/fd/N": it names the
// very item the descriptor holds, whatever its names are now.
struct ProcName {
    char text[32];
    explicit ProcName(int fd);
};
// The text of the link `name` in `folder` (readlinkat; "" with `folder` a
// path-only descriptor of the link itself, AT_FDCWD with a path), read with
// room for `room` bytes first and more while it does not fit (a link that
// grows meanwhile). 0, or errno.
int ReadLinkText(int folder, const char* name, std::size_t room, std::string& text);
// Gives the file that `fd` holds the name `name` in `folder` (linkat of
// the descriptor, or of its /proc entry where naming a descriptor takes a
// privilege the run lacks); 0 or errno (EEXIST where something stands
// there).
int LinkDescriptor(int fd, int folder, const char* name);
// The path by which calls that take a path reach the item without
// following it: "/proc/self/fd/N/name" for an item in a held folder.
std::string PathOf(const Reached& item);
// The folder part of a Linux path ("/a/b" gives "/a", "/b" gives "/", "b"
// gives ".").
std::string FolderOf(const std::string& path);
// Whether the folder `folder` is or holds `path` (both absolute, normalized).
bool FolderHolds(const std::string& folder, const std::string& path);
// write() of every byte of `p`, retried when a signal interrupts it; 0 or
// errno, with the bytes written in *done.
int WriteAll(int fd, const char* p, std::size_t n, std::size_t* done = nullptr);
// The monotonic clock, in nanoseconds.
long long NowNs();
// openat with `flags` (O_CLOEXEC and O_NOCTTY added), retried when a signal
// interrupts it. A descriptor, or -1 with errno.
int OpenAt(int folder, const char* name, int flags, unsigned mode = 0);
int OpenReached(const Reached& item, int flags, unsigned mode = 0);
// A path-only descriptor (O_PATH with `flags`) of `name` in `folder`, and in
// *st what it holds: -1 with errno when either the open or the look fails,
// with nothing left open (items.cpp).
int OpenPathOnly(int folder, const char* name, int flags, struct stat* st);

// A listing of a folder of the run: its folder becomes the held folder of
// its path, so that the items it lists are reached through the very folder
// that was listed.
struct ListingMark {
    int run = -1;            // which folder of the run; -1: a folder outside them
    std::size_t depth = 0;   // its depth below the run folder
    unsigned long serial = 0;
};
// Opens the folder that the Win32 path `folder` (n units; 0: the current
// folder) names for listing, never through a link. A descriptor, or -1 with
// errno; -2 for a path that names nothing, with the last error set.
int OpenListing(const WCHAR* folder, std::size_t n, ListingMark& mark);
// An entry the listing returned: its name and the kind it found.
void NoteListed(const ListingMark& mark, const char* name, int type);

// ---- The mount table (volume.cpp) -------------------------------------------

// The mount that holds a folder, from /proc/self/mountinfo: its mount point
// as this process sees it, and the folder of its file system that is
// mounted there ("/" for the whole file system; a bind mount names the
// folder it binds).
struct MountLine {
    std::string point;
    std::string root;
};
// The mount of the folder whose kernel place is `place` (a normalized path):
// the mount `mountId` where that is known (not 0), else the deepest mount
// point above `place` of the device `device` (with `deviceKnown`), else of
// any device. 0, or an errno (ENOENT: not even "/" is listed).
int MountOf(std::uint64_t mountId, bool deviceKnown, dev_t device, const std::string& place, MountLine* line);
// Where the folder `folder` (its statx with its mount id, its kernel place
// `folderPlace`) shows below the folder whose kernel place is `tree`,
// through a mount inside `tree` of that folder or of one above it (a bind
// mount, say): in *shown its path below `tree` ("/a/b"). 0, ENOENT where it
// shows nowhere there, or another errno.
int ShownBelow(const struct statx& folder, const std::string& folderPlace, const std::string& tree,
               std::string* shown);

// ---- What is known of the item a call works on -----------------------------
//
// While the program works on one item, the layer keeps what it learned of it
// (its statx, the names of its extended attributes, the security descriptor
// a size probe built), so that no later call asks the file system again. One record for each folder of the run: it is
// for another item as soon as a call reaches another item below that
// folder, so nothing is kept for a tree. A call that changes the item
// forgets what it changed, and a box, while which anything may change,
// forgets everything.
struct Known {
    unsigned long serial = 0;  // of the held folder
    std::string name;
    bool stat = false;
    struct statx sx;
    bool names = false;
    std::string list;          // the attribute names, each ended by a NUL
    std::string probed;        // the descriptor block of a size probe; empty: none
    SECURITY_INFORMATION probedParts = 0;
};
// The record for `item` (nothing known yet when it is new); for an item
// outside the run's folders, a record that is never kept.
Known& KnownAbout(const Reached& item);
void ForgetAbout(const Reached& item);
void ForgetAllKnown();
// Forgets the item each run folder knows of (a listing starts: the program
// moves on to other items).
void ForgetKnownItems();
// statx of the item (every field the layer uses), known or asked now. 0 or
// errno. StatAt asks for the same of `name` in `folder`.
int StatOf(const Reached& item, struct statx** sx);
int StatAt(int folder, const char* name, struct statx* sx);
// The names of the item's extended attributes, known or asked now. 0 or
// errno (a file system or item without them: an empty list).
int AttributeNamesOf(const Reached& item, const std::string** list);
bool HasAttribute(std::string_view list, const char* name);
// Whether the folder that holds the item gives the items made in it an ACL
// of their own (it has a default ACL); asked once for each held folder.
bool GivesNewItemsAnAcl(const Reached& item);
// One extended attribute of the reached item (an empty name: its folder
// itself), never through a link; as lgetxattr.
ssize_t GetAttributeAt(const Reached& item, const char* name, void* value, std::size_t size);
// The listing is over: its folder is no longer held.
void EndListing(const ListingMark& mark);

// ---- The names of a file with more than one link ------------------------------

// Whether every link of the file `st` (more than one link, found below the
// run folder `run`) is a name in that run folder's tree, by a count of its
// names there (linknames.cpp): the tree is walked once for the run, the
// first time this is asked. False when it is not known for sure.
bool AllNamesInTree(int run, const struct stat& st);
// The file `st`, trusted so, was changed by the run itself: its new change
// time is its own.
void NoteOwnChange(const struct stat& st);
void ForgetLinkNames();

// ---- The names of an item's POSIX ACLs -----------------------------------------
//
// Linux gives an item's access ACL and a folder's default ACL as these two
// extended attributes; XFS also lists them under its own names, which are
// the same ACLs and never carried as attributes of their own.

inline constexpr char AccessAclName[] = "system.posix_acl_access";
inline constexpr char DefaultAclName[] = "system.posix_acl_default";
inline constexpr char XfsAccessAclName[] = "trusted.SGI_ACL_FILE";
inline constexpr char XfsDefaultAclName[] = "trusted.SGI_ACL_DEFAULT";

// ---- Extended attributes read into a buffer ----------------------------------
//
// Linux caps a value and a list of names at 64 KiB. The kernel sets aside
// (and clears) as many bytes as a call offers, so a read offers a small part
// of its buffer first and the whole buffer only when that was too small
// (ERANGE): most items have no ACL and few attributes.

constexpr std::size_t LargestAttribute = 65536;
constexpr std::size_t FirstTryBytes = 1024;

// `read(buffer, size)` is a getxattr- or listxattr-like call: made with the
// first FirstTryBytes of `buffer`, and again with all its `size` bytes where
// that was too small. Its result and errno.
template <typename Read>
ssize_t ReadSmallFirst(char* buffer, std::size_t size, Read read) {
    ssize_t n = read(buffer, size < FirstTryBytes ? size : FirstTryBytes);
    if (n < 0 && errno == ERANGE && size > FirstTryBytes) n = read(buffer, size);
    return n;
}

// The buffer of such reads (used by the run's thread only; the workers of
// prepare.cpp have buffers of their own): a call copies what it read out of
// it before it reads anything else.
extern char attributeBuffer[LargestAttribute];

// ---- The end of the run by a signal ------------------------------------------

// SIGINT, SIGTERM and SIGHUP end the run by that signal once the layer has
// settled what it holds: the buffered lines of the log written, the named
// temporary item armed here removed. Installed once; a signal ignored by
// the caller stays ignored.
void EndOnSignals();
// The signal by which the kernel tells the holder of a lease that another
// wants to open the file for writing (SIGIO) is ignored: it would end the
// process; the run lets the lease go with its descriptor, and the writer
// waits until then.
void IgnoreLeaseBreaks();
void ArmPendingItem(int folder, const char* name);
void DisarmPendingItem();

// ---- Temporary names (temporary.cpp) ------------------------------------------
//
// A copy that is made under a temporary name, and what a run that ended
// while it used one left: the folder and, where it can, the item are marked
// first, so that the next copy into that folder removes that name, and only
// what is proven to be a run's.

// A new temporary name (the name alone): `.aclone-` + 16 random hex digits
// + `.tmp`. IsTemporaryName: whether a name has that form.
void NewTemporaryName(std::string& out);
bool IsTemporaryName(const char* name);
// Whether an extended attribute is one of the marks: never carried,
// compared or removed as an attribute of an item.
bool IsTemporaryMark(const std::string& name);
// Marks the held folder `folder` before a temporary name is made in it;
// `made`: the temporary name of an item made directly under it (without a
// descriptor to carry its own mark), or null. Nothing for AT_FDCWD.
void MarkFolder(int folder, const char* made);
// The temporary name is gone again: the folder's mark is removed.
// UnmarkFolderOnSignal does the same from a signal handler.
void UnmarkFolder();
void UnmarkFolderOnSignal();
// Marks the held folder `folder` (the holding `serial`) before an unnamed
// file takes a temporary name in it, and keeps it marked for the next such
// file: ReleaseFolderMark (another folder, another kind of temporary item,
// a sweep, the end of the run) removes the mark. Serial 0: MarkFolder.
void KeepFolderMarked(int folder, unsigned long serial);
void ReleaseFolderMark();
// Marks the unnamed file `fd` as the temporary file `name`, before it takes
// that name; the mark is removed once it has its own.
void MarkTemporaryFile(int fd, const char* name);
void UnmarkTemporaryFile(int fd);
// Before a copy into the held folder of `item`: the first time in this run
// that the folder is reached, what an ended run left there is removed.
void SweepFolderOf(const Reached& item);
void ForgetSweptFolders();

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
// Whether the calling thread is a worker.
bool OnWorker();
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
// The worker's part of a copy (copyfile.cpp): the source open in `in`
// (statx `sx`) into the unnamed file copy.out in `folder` (the folder
// `folderPath`, which gives new files an ACL where `givesAcl`). 0 or errno.
int FillPreparedCopy(int in, const struct statx& sx, int folder, const std::string& folderPath, bool givesAcl,
                     PreparedCopy& copy);
// Frees the calling thread's scratch space of the copy.
void FreeCopyBuffers();

// The workers and the life of a job (pool.cpp). Which files go ahead, when
// a copy made ahead is still good, the shared flush and the folders made
// ahead are prepare.cpp's, whose PrepareJob is the worker's part of a job.
//
// Whether this run made a destination folder, once asked (the run's thread).
enum class MadeByRun { NotAsked, Made, NotMade };
// A held folder as the workers use it: a descriptor of its own, so that the
// chain may let the folder go meanwhile, and what it is (device and inode:
// while the descriptor is held no other folder can have them). Shared by
// the jobs in that folder.
struct HeldFolder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    MadeByRun made = MadeByRun::NotAsked;
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
};
bool SameFolder(const HeldFolder& a, const HeldFolder& b);
enum class JobState { Queued, Running, Done };
// The copy of one file ahead of its turn.
struct Job {
    // Set by the run's thread before the job is queued.
    std::shared_ptr<HeldFolder> sourceFolder;
    std::shared_ptr<HeldFolder> destinationFolder;
    std::string sourceName;
    std::string destinationName;
    std::string destinationPath;  // the destination folder's path
    int sourceRun = -1;
    int destinationRun = -1;
    bool givesAcl = true;
    bool newOnly = false;
    // Under the pool's lock.
    JobState state = JobState::Queued;
    bool abandoned = false;
    // The worker's until the job is done.
    bool prepared = false;
    PreparedCopy copy;
};
// The held folder of a reached item (`destination`: of the destination
// side) as the workers hold it, one for each opening of a chain's folder.
std::shared_ptr<HeldFolder> HeldFolderOf(const Reached& item, bool destination);
// Whether the window of jobs announced and not taken is full.
bool WindowFull();
// Queues a job for up to `atOnce` copies at once, starting the workers
// first; false where there are none (the job is the caller's again).
bool QueueJob(Job* job, unsigned atOnce);
// Wakes the workers for the jobs queued since they were last woken.
void WakeWorkers();
// Closes the copy of a job and frees it.
void DiscardJob(Job* job);
// The jobs announced and not taken, in the order announced.
const std::deque<Job*>& AnnouncedJobs();
// Hands the `k`th job announced over to the run's thread, once its worker
// is done with it (those before it are dropped): nullptr where no worker
// came to it (it is dropped). The caller discards it.
Job* HandOverJob(std::size_t k);
// Waits until the workers are done with every job announced.
void WaitForAnnouncedJobs();
// Whether any worker runs.
bool HasWorkers();
// Drops every job and stops the workers.
void StopWorkers();
// The worker's copy of the file of a job (prepare.cpp): true when it is
// complete and the source did not change while it was copied.
bool PrepareJob(Job& job);

// ---- Files made with their rights (madewithrights.cpp) -------------------------

// The regular file `copy` (as it is once named) was made by this run with
// every right of its source `source` (as the copy read it).
// MadeWithRights: whether the file `copy` is one of them, with the same
// change time, owner, group and mode, and its source `source` the same,
// with the same change time. ForgetMadeWithRights: the end of the run.
void NoteMadeWithRights(const struct statx& copy, const struct statx& source);
bool MadeWithRights(const struct statx& copy, const struct statx& source);
void ForgetMadeWithRights();

// ---- Files written ---------------------------------------------------------
//
// A file opened for writing (the log) is written through a buffer: written
// out when it is full, before a box, when the file is closed or moved in,
// at least once a second while lines keep coming, before a copy that may
// take long, and when a signal ends the run.

// Writes out the buffers. `wholeLines`: only up to the last line feed (from
// a signal handler, which may have come in the middle of a line); only
// write() is used.
void FlushWrittenFiles(bool wholeLines = false);
// The same when a second has passed since they were last written.
void FlushWrittenFilesIfDue();

// Files open for writing (the log): a copy must never replace one.
void NoteWritten(int fd, const std::string& name);
void ForgetWritten(int fd);
// Whether the item `name` in `folder` is a file open for writing (one that
// had that name when it was opened).
bool IsWritten(int folder, const char* name);

// ---- The dry run -----------------------------------------------------------

// Set by SetDryRun: the boxes are answered unasked (box.cpp). No call that
// writes is made under it: the program makes none. (Every run lists a
// folder with O_NOATIME where it may, runfolders.cpp.)
extern bool dryRun;

// ---- Text ----------------------------------------------------------------

// Converts `n` bytes of UTF-8 text into the character set of the locale (the
// "OEM" set of the console and of a terminal), writing at most `n` bytes to
// `out`; `out` may be `text`. A character the set lacks, or whose form there
// is longer, becomes '?'; a byte that is not UTF-8 passes unchanged when the
// set is UTF-8, else becomes '?'. Returns the bytes written.
std::size_t ToLocaleText(const char* text, std::size_t n, char* out);

// ---- The status line on the terminal -----------------------------------------
//
// ShowStatusLine (status.cpp) draws the run's status line on the standard
// error, when that is a terminal; nothing is written anywhere else. It is
// erased before anything else is written to a terminal or a box is shown,
// and when a signal ends the run. While a long file is copied on the run's
// thread, the program's progress routine is called for each piece.

// A copy of a regular file of `total` bytes begins on the run's thread.
void ProgressBegins(unsigned long long total);
// `written` bytes of data are written, the copy is `reached` bytes into the
// file: the program's routine is called. One read of the clock while a
// routine is called, nothing otherwise.
void ProgressAt(unsigned long long written, unsigned long long reached);
// The largest piece (at most `most` bytes) to copy in one call so that the
// line can be redrawn in time: `most` unless the routine is called.
std::size_t ProgressPiece(std::size_t most);
// The copy is over.
void ProgressDone();
// Erases the status line if one is shown (from a signal handler as well).
void EraseTerminalLine();
// The same before a write to `fd`, when that is a terminal.
void EraseTerminalLineBefore(int fd);
// The progress routine and the copy under way forgotten (ResetLayerState).
void ForgetCopyProgress();
// The bytes of data the last copy wrote, or would write (BytesWrittenByLastCopy).
extern unsigned long long lastCopyBytes;

// The text as the console, a pipe, a device and a terminal are given it, by
// one rule: a control character other than the line feed and the tab of the
// program's own texts (C0 controls such as escape, carriage return and bell,
// DEL, the C1 controls in their UTF-8 form, and the characters that steer
// the direction of text) becomes '?', so that a file name can never drive a
// terminal or show its characters in another order; the rest is in the
// locale's character set (ToLocaleText). Reads `n` bytes of UTF-8 text and
// writes at most that many to `out`, which may be `text`; returns the bytes
// written. ForTerminal: the same of a C string. `oneLine`: the line feed
// and the tab are masked too, for a text that must stay on one line of the
// terminal.
std::size_t ToTerminalText(const char* text, std::size_t n, char* out, bool oneLine = false);
std::string ForTerminal(const char* text);

// ---- Handles -------------------------------------------------------------
//
// Every HANDLE of the Linux build points to one of these.

// Info: a handle that only tells what an item was when it was opened.
enum class HandleKind { File, Std, Find, Token, Info };

struct WriteBuffer;  // the buffer of a file open for writing (handles.cpp)
struct Listing;      // the state of a search (find.cpp)

// What a File handle with backup semantics (compression.cpp) knows of its
// item: opened without write access it only reports, and holds no
// descriptor; opened with write access, what was known of the item then.
struct BackupState {
    bool reportOnly = false;
    bool known = false;          // with write access: the three below were known when it was opened
    bool fileOrFolder = false;   // a regular file or a folder, which can carry the flag
    bool keepsFlag = false;      // its file system keeps the compression flag
    bool compressed = false;     // it had the flag
};

// The kind says which of the named fields a handle uses; the others stay
// empty.
struct LayerHandle {
    HandleKind kind;
    int fd = -1;                    // File, Std: the descriptor; otherwise -1
    WriteBuffer* buffer = nullptr;  // File opened for writing: its buffer, where it has one
    BackupState backup = {};        // File opened with backup semantics
    Listing* listing = nullptr;     // Find
    DWORD access = 0;               // Token: the rights it was opened with
    struct statx info = {};         // Info: what the item was when it was opened
};

// A new handle of `kind` for the descriptor `fd` (-1: none), its other
// fields empty; null, with the last error 8, where there is no memory for it.
LayerHandle* NewHandle(HandleKind kind, int fd);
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
//   copyfile.cpp    noClone      where extents were found not to be shared
//                   namesKept    whether the held folder last asked lets no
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
// numbers of held folders and listings (runfolders.cpp, which only grow),
// and scratch space that holds nothing between calls (attributeBuffer, the
// copy's buffers, those of MatchUserAttributes, the list of a path's names).
//
// ResetLayerState sets the first list as a new run finds it, but for the
// files open for writing, which go with their handles.
void ResetLayerState();
void ForgetCloneFailures();
void ForgetPowersSource();

}  // namespace aclone::posix
