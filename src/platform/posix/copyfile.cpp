// CopyFileW: one item copied to a new name.
//
// A regular file is copied into an unnamed file (O_TMPFILE) in the
// destination folder and given a name only once it is complete: under its
// own name where none stands there, else under a temporary name, flushed,
// and renamed over the old file. So whatever ends the run, a file is whole
// or its old self. Before it has a name the new file receives, through its
// own descriptor, all that copydata.cpp gives it (FillNewFile): the
// source's data as it was when the source was opened, its user.* extended
// attributes, owner and group, access ACL, permission bits, privileged
// attributes and times, as far as the run may set them. Where a file system
// has no unnamed files, a named temporary file is used, and a signal that
// ends the run removes it first. A run ended where no signal handler runs
// (SIGKILL, a crash) may leave a temporary name: the folder and the item are
// marked first, so that the next copy into that folder removes it
// (temporary.cpp).
//
// A symbolic link is copied as a link with the same target text and its own
// privileged attributes (trusted.*, security.*); a FIFO, socket or device
// node is made anew and never opened. Nothing is followed through a link:
// both items are reached from the held folders of the run, and the new item
// is linked or renamed in its held folder over whatever stands at the name.
// A copy never replaces a file the program has open for writing (its log).
//
// This file reaches, opens and names, on the run's thread; the copy under
// way is one record, CopyInProgress (posix.h), that each step takes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

constexpr unsigned long long LongCopyBytes = 8 << 20;  // a copy that may take more than a moment

// Creates a new item for the copy under a fresh temporary name copy.temp
// (with the place's prefix) with `make`, which returns a descriptor (or 0
// for an item without one) or -1 with errno. Retries on a name that is
// taken. The folder is marked first (temporary.cpp): as the folder of that
// very name, unless `marksItself` (`make` marks the item through its
// descriptor; the folder's mark then stays for the next such item).
template <typename Make>
int MakeTemporary(CopyInProgress& copy, Make make, bool marksItself = false) {
    const Place& place = copy.place;
    std::string name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        NewTemporaryName(name);
        copy.temp = place.prefix;
        copy.temp += name;
        if (place.folder != AT_FDCWD) {
            if (marksItself)
                KeepFolderMarked(place.folder, place.serial);
            else
                MarkFolder(place.folder, name.c_str());
        }
        ArmPendingItem(place.folder, copy.temp.c_str());
        int r = make(copy.temp.c_str());
        if (r >= 0) return r;
        DisarmPendingItem();
        if (errno != EEXIST) return r;
    }
    errno = EEXIST;
    return -1;
}

// Makes the new file: unnamed where the file system can (copy.unnamed),
// else under a fresh temporary name copy.temp. A descriptor, or -1 with
// errno.
int NewFile(CopyInProgress& copy) {
    const Place& place = copy.place;
    const char* folder = place.prefix.empty() ? "." : place.prefix.c_str();
    int out = OpenAt(place.folder, folder, O_TMPFILE | O_WRONLY, 0600);
    copy.unnamed = out >= 0;
    if (out >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return out;
    return MakeTemporary(copy, [&place](const char* name) {
        return OpenAt(place.folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    });
}

// A regular file, open in copy.in, into a new file left open in copy.out.
CopyFailure CopyRegular(CopyInProgress& copy) {
    copy.out = NewFile(copy);
    if (copy.out < 0) {
        copy.temp.clear();
        return {errno, true};
    }
    return {FillNewFile(copy), true};
}

// The privileged attributes of the source link (held in copy.pathFd) given
// to the new link under copy.temp, through the entries in /proc of
// path-only descriptors, which name the links themselves. The new link is
// taken only where it is the one just made (a link of the runner's, with
// one name and the same target text). What cannot be set is left to the
// rights pass, which reports it.
void CarryLinkAttributes(const CopyInProgress& copy, const std::string& target) {
    ssize_t listed = CarriedLinkAttributes(copy.pathFd);
    if (listed == 0) return;
    struct stat st;
    int to = OpenPathOnly(copy.place.folder, copy.temp.c_str(), O_NOFOLLOW, &st);
    if (to < 0) return;
    std::string text(target.size() + 1, '\0');
    ssize_t n = -1;
    if (S_ISLNK(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
        n = sys::readlinkat(to, "", text.data(), text.size());
    if (n >= 0 && static_cast<std::size_t>(n) == target.size() && text.compare(0, target.size(), target) == 0)
        GiveLinkAttributes(copy.pathFd, to, listed);
    close(to);
}

// A symbolic link: a new link with the same target text, and the source
// link's own privileged attributes.
CopyFailure CopyLink(CopyInProgress& copy) {
    const struct statx& sx = copy.source;
    std::string target;
    if (int err = ReadLinkText(copy.pathFd, "", static_cast<std::size_t>(sx.stx_size) + 1, target); err != 0)
        return {err, false};
    int folder = copy.place.folder;
    int r = MakeTemporary(copy, [&target, folder](const char* name) {
        return sys::symlinkat(target.c_str(), folder, name);
    });
    if (r < 0) {
        int err = errno;
        copy.temp.clear();
        return {err, true};
    }
    CarryLinkAttributes(copy, target);
    struct timespec times[2];
    TimesOf(sx, times);
    if (sys::utimensat(folder, copy.temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return {errno, true};
    return {0, true};
}

// A FIFO, socket or device node: made anew, never opened.
CopyFailure CopySpecial(CopyInProgress& copy) {
    const struct statx& sx = copy.source;
    mode_t type = sx.stx_mode & S_IFMT;
    dev_t device = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    int folder = copy.place.folder;
    int r = MakeTemporary(copy, [type, device, folder](const char* name) {
        return sys::mknodat(folder, name, type | 0600, device);
    });
    if (r < 0) {
        int err = errno;
        copy.temp.clear();
        return {err, true};
    }
    mode_t bits = sx.stx_mode & 07777;
    if ((bits & (S_ISUID | S_ISGID)) != 0) bits = CarriedBits(sx, geteuid(), getegid());
    if (sys::fchmodat(folder, copy.temp.c_str(), bits, AT_SYMLINK_NOFOLLOW) != 0) return {errno, true};
    struct timespec times[2];
    TimesOf(sx, times);
    if (sys::utimensat(folder, copy.temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return {errno, true};
    return {0, true};
}

// Gives the unnamed file copy.out the name `name` in the place's folder;
// fails with EEXIST where something stands there.
int LinkUnnamed(const CopyInProgress& copy, const char* name) {
    return LinkDescriptor(copy.out, copy.place.folder, name);
}

// The held folder whose flags were asked last (the serial of its holding)
// and whether it keeps its names: the copies that replace files in one
// folder ask once. Only a privileged process can set or clear those flags.
unsigned long namesAskedSerial = 0;
bool namesKept = false;

// Whether the place's folder lets no name be renamed over (append-only or
// immutable): a copy that replaces a file there would only leave its
// temporary name behind.
bool KeepsItsNames(const Place& place) {
    if (place.serial != 0 && place.serial == namesAskedSerial) return namesKept;
    constexpr unsigned long long Flags = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx sx;
    bool keeps;
    if (place.folder != AT_FDCWD && sys::statx(place.folder, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 &&
        (sx.stx_attributes_mask & Flags) == Flags) {
        keeps = (sx.stx_attributes & Flags) != 0;
    } else {
        int fd = place.folder == AT_FDCWD ? OpenAt(AT_FDCWD, place.path.c_str(), O_RDONLY | O_DIRECTORY)
                                          : ReopenDescriptor(place.folder, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        keeps = sys::get_flags(fd, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
        close(fd);
    }
    namesAskedSerial = place.serial;
    namesKept = keeps;
    return keeps;
}

// Names the unnamed file copy.out: by a link under its name, which fails
// where something stands there (and so does the copy, with failIfExists).
// A copy that replaces what stands there (found so by the link, or made
// ahead where a name stood then) is marked as a temporary name
// (temporary.cpp), flushed, linked under it and renamed over the name
// (which also gives it the name where that was removed meanwhile), and
// unmarked once it has its own name; in a folder that lets no name be
// renamed over, it fails (EPERM). 0 or errno.
int NameUnnamed(CopyInProgress& copy) {
    const Place& place = copy.place;
    const char* to = place.name.c_str();
    bool renamedOver = place.replaces && !copy.failIfExists && !KeepsItsNames(place);
    int err = renamedOver ? EEXIST : LinkUnnamed(copy, to);
    if (err != EEXIST || copy.failIfExists) return err;
    if (KeepsItsNames(place)) return EPERM;
    bool flushed = place.flushed;  // a copy made ahead may be written out already
    std::size_t prefix = place.prefix.size();
    int out = copy.out;
    if (MakeTemporary(
            copy,
            [&copy, out, &flushed, prefix](const char* name) {
                MarkTemporaryFile(out, name + prefix);
                if (!flushed && FlushBeforeReplacing(out) != 0) return -1;
                flushed = true;
                int err = LinkUnnamed(copy, name);
                errno = err;
                return err == 0 ? 0 : -1;
            },
            true) < 0)
        return errno;
    if (sys::renameat(place.folder, copy.temp.c_str(), place.folder, to) != 0) return errno;
    copy.temp.clear();  // gone with the rename
    UnmarkTemporaryFile(out);
    return 0;
}

// Renames the item under copy.temp to its name: over what stands there, or,
// with failIfExists, only where nothing does.
int RenameToName(CopyInProgress& copy) {
    const Place& place = copy.place;
    const char* temp = copy.temp.c_str();
    const char* to = place.name.c_str();
    if (!copy.failIfExists) return sys::renameat(place.folder, temp, place.folder, to) == 0 ? 0 : errno;
    if (sys::renameat2(place.folder, temp, place.folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a new hard link fails as
    // well when the name is taken.
    if (sys::linkat(place.folder, temp, place.folder, to, 0) != 0) return errno;
    sys::unlinkat(place.folder, temp, 0);
    return 0;
}

// Puts the finished copy under its name: over what stands there, or, with
// failIfExists, only where nothing does. A copy that replaces a file is
// flushed first (an unnamed one with the copies made ahead that replace
// files too, where they are complete: FlushBeforeReplacing), so that the
// old file is never lost to a half-written one. 0 or errno.
int PutInPlace(CopyInProgress& copy) {
    if (copy.unnamed) return NameUnnamed(copy);
    if (copy.out >= 0 && !copy.failIfExists && sys::fsync(copy.out) != 0) return errno;
    return RenameToName(copy);
}

// The source as its listing found it, or as it is now, in copy.source: no
// folder. FALSE with the last error set.
BOOL ExamineSource(CopyInProgress& copy) {
    const Reached& from = *copy.from;
    struct statx* known = nullptr;
    if (int err = StatOf(from, &known); err != 0) return FailOn(err, from);
    copy.source = *known;
    if (!StillAsListed(from, copy.source.stx_mode)) return FALSE;
    if (S_ISDIR(copy.source.stx_mode)) return FailWith(ERROR_ACCESS_DENIED);  // a folder is no file to copy
    return TRUE;
}

// Opens the source. A file is opened to be read, never blocking, into
// copy.in; it must be that very file (a link or anything else put at its
// name meanwhile is not), and its size and blocks in copy.source become
// those it has now that it is open: it is copied as it was then. Another
// item is held by a path-only descriptor in copy.pathFd and never opened.
// FALSE with the last error set, nothing open.
BOOL OpenSource(CopyInProgress& copy) {
    const Reached& from = *copy.from;
    struct statx& sx = copy.source;
    struct stat st;
    if (S_ISREG(sx.stx_mode)) {
        copy.in = OpenReached(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (copy.in < 0) return FailOn(errno == ELOOP ? ENOENT : errno, from);
        if (sys::fstat(copy.in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != sx.stx_ino ||
            major(st.st_dev) != sx.stx_dev_major || minor(st.st_dev) != sx.stx_dev_minor) {
            close(copy.in);
            copy.in = -1;
            return FailWith(ERROR_FILE_NOT_FOUND);  // no longer the file that was found
        }
        sx.stx_size = static_cast<__u64>(st.st_size);
        sx.stx_blocks = static_cast<__u64>(st.st_blocks);
        sx.stx_mask |= STATX_SIZE | STATX_BLOCKS;
        return TRUE;
    }
    copy.pathFd = OpenPathOnly(from.folder, from.name.c_str(), O_NOFOLLOW, &st);
    if (copy.pathFd < 0) return FailOn(errno, from);
    if ((st.st_mode & S_IFMT) != (sx.stx_mode & S_IFMT)) {
        close(copy.pathFd);
        copy.pathFd = -1;
        return FailWith(ERROR_FILE_NOT_FOUND);
    }
    return TRUE;
}

void CloseSource(CopyInProgress& copy) {
    if (copy.in >= 0) close(copy.in);
    if (copy.pathFd >= 0) close(copy.pathFd);
    copy.in = copy.pathFd = -1;
}

// The place of the copy of the reached destination copy.to.
void PlaceOf(CopyInProgress& copy) {
    const Reached& to = *copy.to;
    Place& place = copy.place;
    place.folder = to.folder;
    place.path = FolderOf(to.path);
    place.name = to.name;
    place.serial = to.serial;
    if (to.folder == AT_FDCWD) place.prefix = place.path == "/" ? "/" : place.path + "/";
}

// The copy of the source by its kind, still without its name, and how it
// ended in copy.failure: a regular file (open in copy.in) into a new file
// left open in copy.out, a link or another item (held in copy.pathFd) under
// the temporary name copy.temp.
void MakeCopy(CopyInProgress& copy) {
    if (S_ISREG(copy.source.stx_mode)) {
        copy.place.givesAcl = GivesNewItemsAnAcl(*copy.to);
        copy.failure = CopyRegular(copy);
    } else if (S_ISLNK(copy.source.stx_mode)) {
        copy.failure = CopyLink(copy);
    } else {
        copy.failure = CopySpecial(copy);
    }
}

// What the calls that follow on the two files would ask again: the source's
// attribute names, the new file's statx and the attributes it was given.
void NoteWhatIsKnown(const CopyInProgress& copy) {
    const CopyLearned& learned = copy.learned;
    Known& source = KnownAbout(*copy.from);
    source.names = true;
    source.list = learned.sourceNames;
    Known& made = KnownAbout(*copy.to);
    made.stat = StatAt(copy.out, "", &made.sx) == 0;
    made.names = learned.complete;
    made.list = learned.givenNames;
    // Named with every right of its source: the rights pass finds it so
    // while its change time is this one (madewithrights.cpp).
    if (made.stat && learned.complete && learned.rightsGiven && copy.to->below)
        NoteMadeWithRights(made.sx, copy.source);
}

// Gives the finished copy (copy.out, or the item under copy.temp) its name
// where making it did not fail (copy.failure), notes what is known of it,
// closes it and ends the copy: what CopyFileW returns, with the last error
// set.
BOOL NameCopy(CopyInProgress& copy) {
    CopyFailure& failure = copy.failure;
    if (failure.err == 0) {
        failure.err = PutInPlace(copy);
        failure.atDestination = true;
    }
    bool file = copy.out >= 0;
    if (failure.err == 0 && file) NoteWhatIsKnown(copy);
    if (file && close(copy.out) != 0 && failure.err == 0 && errno != EINTR) failure.err = errno;
    copy.out = -1;
    if (failure.err != 0 && !copy.temp.empty()) sys::unlinkat(copy.place.folder, copy.temp.c_str(), 0);
    DisarmPendingItem();
    UnmarkFolder();
    if (failure.err == 0) {
        lastCopyBytes = file ? copy.learned.written : 0;
        return TRUE;
    }
    if (failure.atDestination) return FailOn(failure.err, *copy.to);
    return FailOn(failure.err, *copy.from);
}

// What became of the copy that a worker may have made ahead of its turn.
enum class PreparedNaming {
    Named,   // it was taken and named: CopyFileW returns TRUE
    Failed,  // it was taken, and naming it failed: FALSE, with the last error set
    NoCopy,  // there is no such copy to use; nothing has been done, and the file is copied now
};

// The copy of the source (`found`: reached and examined) that a worker made
// ahead of its turn (prepare.cpp), given its name to `newName` as CopyFileW
// gives a copy its name.
PreparedNaming NamePreparedCopy(const CopyInProgress& found, const WCHAR* newName) {
    if (!HasPreparedCopies()) return PreparedNaming::NoCopy;
    Reached to;
    if (!ReachItem(newName, to)) return PreparedNaming::NoCopy;
    if (IsWritten(to.folder, to.name.c_str())) return PreparedNaming::NoCopy;
    PreparedCopy prepared;
    if (!TakePreparedCopy(*found.from, found.source, to, prepared)) return PreparedNaming::NoCopy;
    ForgetAbout(to);
    SweepFolderOf(to);  // what a run that ended there left
    CopyInProgress copy;
    copy.from = found.from;
    copy.to = &to;
    copy.source = found.source;
    copy.failIfExists = found.failIfExists;
    PlaceOf(copy);
    copy.place.flushed = prepared.flushed;
    copy.place.replaces = prepared.replaces;
    copy.out = prepared.out;
    copy.unnamed = true;
    copy.learned = std::move(prepared.learned);
    copy.failure = {0, true};
    return NameCopy(copy) ? PreparedNaming::Named : PreparedNaming::Failed;
}

}  // namespace

std::string FolderOf(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

namespace {

// The copy of CopyFileW.
BOOL CopyItem(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    Reached from;
    Reached to;
    CopyInProgress copy;
    copy.from = &from;
    copy.to = &to;
    copy.failIfExists = failIfExists != FALSE;
    if (!ReachItem(existingName, from)) return FALSE;
    if (!CopyBuffersReady()) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    if (!ExamineSource(copy)) return FALSE;
    if (S_ISREG(copy.source.stx_mode)) {
        PreparedNaming named = NamePreparedCopy(copy, newName);
        if (named != PreparedNaming::NoCopy) return named == PreparedNaming::Named ? TRUE : FALSE;
    }
    if (!OpenSource(copy)) return FALSE;
    // The lines so far are in the log before a copy that may take long.
    if (copy.source.stx_size >= LongCopyBytes) FlushWrittenFiles();

    // The destination's folder is reached without following a link: the
    // copy, its temporary name and the rename all happen in that folder.
    if (!ReachItem(newName, to)) {
        CloseSource(copy);
        return FALSE;
    }
    ForgetAbout(to);
    SweepFolderOf(to);  // what a run that ended there left
    if (IsWritten(to.folder, to.name.c_str())) {
        CloseSource(copy);
        return FailWith(ERROR_SHARING_VIOLATION);  // the log of this run
    }
    PlaceOf(copy);
    // Between the pieces of its data the copy writes out the log when that
    // is due, and a file that takes long tells the program how far its copy
    // is (status.cpp).
    CopyPieces pieces;
    pieces.flushLog = FlushWrittenFilesIfDue;
    if (S_ISREG(copy.source.stx_mode)) pieces.progress = ProgressBegins(copy.source.stx_size);
    copy.pieces = &pieces;
    MakeCopy(copy);
    CloseSource(copy);
    return NameCopy(copy);
}

}  // namespace

BOOL layer::ExamineCopySource(const WCHAR* existingName) {
    lastCopyBytes = 0;
    Reached from;
    CopyInProgress copy;
    copy.from = &from;
    if (!ReachItem(existingName, from)) return FALSE;
    if (!ExamineSource(copy)) return FALSE;
    if (!OpenSource(copy)) return FALSE;
    // What the copy would write: the source's data, its holes left out.
    if (copy.in >= 0) lastCopyBytes = DataBytes(copy.in, copy.source, static_cast<off_t>(copy.source.stx_size));
    CloseSource(copy);
    return TRUE;
}

ULONGLONG BytesWrittenByLastCopy() {
    return lastCopyBytes;
}

BOOL layer::CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    lastCopyBytes = 0;
    if (CopyItem(existingName, newName, failIfExists)) return TRUE;
    // The space that the copies made ahead hold is given back, and the copy
    // tried again, so that a volume runs full where it would one file after
    // the other.
    DWORD code = GetLastError();
    if ((code == ERROR_DISK_FULL || code == ERROR_DISK_QUOTA_EXCEEDED) && GiveBackPreparedSpace())
        return CopyItem(existingName, newName, failIfExists);
    return FALSE;
}

}  // namespace aclone

namespace aclone::posix {

unsigned long long lastCopyBytes = 0;

}  // namespace aclone::posix
