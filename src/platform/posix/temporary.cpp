// The temporary names of the copies, and what a run ended by SIGKILL, a
// crash or a power loss leaves under them.
//
// A copy that replaces a file, and every copy of a link, FIFO, socket or
// device node (which can only be made under a name), is made under a
// temporary name in its destination folder, `.aclone-` and 16 random hex
// digits and `.tmp`, then renamed to its own name. A run that ends in
// between leaves that name. So that a later run can remove it, and nothing
// else, the run marks what it makes, where the run may set the privileged
// attributes (trusted.*, which no ordinary user can set, read or remove)
// and the file system keeps them:
//
//   - the folder: trusted.aclone.pending, set through the held folder
//     before a temporary name is made in it and removed once that name is
//     gone again. Its value names the item made directly under a temporary
//     name (a link, a FIFO, a device node, a file where the file system has
//     no unnamed files), if any: such an item has no descriptor before it
//     has its name.
//   - a file made unnamed: trusted.aclone.temporary, holding its temporary
//     name, set through its descriptor before it takes that name and
//     removed through it after the rename.
//
// A copy into a held folder first asks for the folder's mark (one call,
// once for each folder reached). In a marked folder each temporary name
// whose item carries the mark of that very name, or which the folder's mark
// names, is removed; then the folder's mark is. Only names are removed,
// from the held folder itself: never a folder, never anything a link points
// to. A name that a user made, or an item she put at a temporary name, has
// no mark and stays. A run that may not set the marks leaves its temporary
// names unmarked, and no run removes them.
//
// Since every file under a temporary name carries its own mark, several of
// them may wait under their names at once (flushed together, then renamed)
// without weakening any of this: the folder's mark then only says where to
// look, and stays until the last of them has its own name. A run that lets
// names wait so must only keep from sweeping a folder where its own wait.
//
// For the same reason the files that replace others in one folder, one after
// the other, share one mark of the folder: it is set before the first of
// them takes its temporary name and stays, through a descriptor of its own
// of that folder, until the run makes another kind of temporary item, looks
// through a folder for what an ended run left, or ends. A run ended meanwhile
// leaves a mark that names nothing, which the next run removes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

const char FolderMark[] = "trusted.aclone.pending";
const char FileMark[] = "trusted.aclone.temporary";
const char NamePrefix[] = ".aclone-";
const char NameSuffix[] = ".tmp";

// The folder marked for the copy under way (-1: none), and its /proc name,
// made beforehand so that a signal handler can remove the mark.
int markedFolder = -1;
char markedName[32];

// The held folder that stays marked for the files that replace others in
// it (a descriptor of its own, -1: none), the serial of its holding (also
// where the mark could not be set: it is not tried again there) and its
// /proc name.
int keptFolder = -1;
unsigned long keptSerial = 0;
char keptName[32];

// The held folder last looked at for what an ended run left there.
unsigned long sweptSerial = 0;

// A key drawn once for the process (from the kernel where it can, else from
// the clock and the process), and a count of the names made: each name is
// the count mixed with the key by a one-to-one mix, so that no two names of
// the process are alike and none can be told beforehand without the key,
// and a name costs no call.
unsigned long long nameKey = 0;
bool keyDrawn = false;
unsigned long long nameCounter = 0;

// 64 bits for the next temporary name.
unsigned long long RandomBits() {
    if (!keyDrawn) {
        if (getrandom(&nameKey, sizeof nameKey, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nameKey))
            nameKey = static_cast<unsigned long long>(NowNs()) ^ (static_cast<unsigned long long>(getpid()) << 40);
        keyDrawn = true;
    }
    unsigned long long bits = nameKey + ++nameCounter * 0x9E3779B97F4A7C15ULL;
    bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ULL;
    bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBULL;
    return bits ^ (bits >> 31);
}

// Whether `value` (n bytes, names each ended by a NUL) holds `name`.
bool NamesHold(const char* value, std::size_t n, const char* name) {
    std::size_t length = std::strlen(name);
    for (std::size_t at = 0; at < n;) {
        const char* end = static_cast<const char*>(std::memchr(value + at, 0, n - at));
        std::size_t size = end == nullptr ? n - at : static_cast<std::size_t>(end - (value + at));
        if (size == length && std::memcmp(value + at, name, length) == 0) return true;
        at += size + 1;
    }
    return false;
}

// Whether the item `name` in the folder `folder` (its /proc name) carries
// the mark of a temporary file of that very name. The item itself is asked,
// never what a link names.
bool MarkedAsNamed(const char* folder, const char* name) {
    std::string path = folder;
    path += '/';
    path += name;
    char value[256];
    ssize_t n = sys::lgetxattr(path.c_str(), FileMark, value, sizeof value);
    return n >= 0 && static_cast<std::size_t>(n) == std::strlen(name) &&
           std::memcmp(value, name, static_cast<std::size_t>(n)) == 0;
}

// Removes from the held folder `folder` each temporary name that is proven
// to be a run's: its item carries the mark of that name, or the folder's
// mark (`names`, n bytes) names it. False when the folder cannot be listed.
bool RemoveMarkedNames(int folder, const char* names, std::size_t n) {
    int fd = ReopenDescriptor(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    FolderRead listing;
    if (!BeginFolderRead(listing, fd)) return false;
    ProcName proc(folder);
    while (const dirent64* entry = NextFolderEntry(listing)) {
        if (entry->d_type == DT_DIR || !IsTemporaryName(entry->d_name)) continue;
        if (!NamesHold(names, n, entry->d_name) && !MarkedAsNamed(proc.text, entry->d_name)) continue;
        sys::unlinkat(folder, entry->d_name, 0);  // a folder would fail: EISDIR
    }
    EndFolderRead(listing);
    return true;
}

}  // namespace

void NewTemporaryName(std::string& out) {
    char name[48];
    std::snprintf(name, sizeof name, "%s%016llx%s", NamePrefix, RandomBits(), NameSuffix);
    out = name;
}

bool IsTemporaryName(const char* name) {
    std::size_t n = std::strlen(name);
    constexpr std::size_t prefix = sizeof NamePrefix - 1;
    constexpr std::size_t suffix = sizeof NameSuffix - 1;
    return n > prefix + suffix && std::memcmp(name, NamePrefix, prefix) == 0 &&
           std::memcmp(name + n - suffix, NameSuffix, suffix) == 0;
}

bool IsTemporaryMark(const std::string& name) {
    return name == FolderMark || name == FileMark;
}

void MarkFolder(int folder, const char* made) {
    if (folder < 0) return;  // not a held folder
    ReleaseFolderMark();
    ProcName proc(folder);
    std::size_t n = made == nullptr ? 0 : std::strlen(made) + 1;
    if (sys::setxattr(proc.text, FolderMark, made == nullptr ? "" : made, n, 0) != 0) return;
    std::memcpy(markedName, proc.text, sizeof markedName);
    std::atomic_signal_fence(std::memory_order_release);  // the name is whole before a handler can see the folder
    markedFolder = folder;
}

void UnmarkFolder() {
    if (markedFolder < 0) return;
    sys::removexattr(markedName, FolderMark);
    markedFolder = -1;
}

void UnmarkFolderOnSignal() {
    std::atomic_signal_fence(std::memory_order_acquire);
    // A signal handler's calls: made directly, since asking the hook of the
    // system-call table is no call for a signal handler to make.
    if (markedFolder >= 0) removexattr(markedName, FolderMark);
    markedFolder = -1;
    if (keptFolder >= 0) removexattr(keptName, FolderMark);
    keptFolder = -1;
}

void KeepFolderMarked(int folder, unsigned long serial) {
    if (folder < 0) return;
    if (serial == 0) {
        MarkFolder(folder, nullptr);
        return;
    }
    if (keptSerial == serial) return;  // marked, or it cannot be (no privilege, no such attributes)
    ReleaseFolderMark();
    int own = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        MarkFolder(folder, nullptr);
        return;
    }
    keptSerial = serial;
    ProcName proc(own);
    if (sys::setxattr(proc.text, FolderMark, "", 0, 0) != 0) {
        close(own);
        return;
    }
    std::memcpy(keptName, proc.text, sizeof keptName);
    std::atomic_signal_fence(std::memory_order_release);
    keptFolder = own;
}

void ReleaseFolderMark() {
    keptSerial = 0;
    if (keptFolder < 0) return;
    int fd = keptFolder;
    sys::removexattr(keptName, FolderMark);
    keptFolder = -1;
    close(fd);
}

void MarkTemporaryFile(int fd, const char* name) {
    sys::fsetxattr(fd, FileMark, name, std::strlen(name), 0);
}

void UnmarkTemporaryFile(int fd) {
    sys::fremovexattr(fd, FileMark);
}

void SweepFolderOf(const Reached& item) {
    if (!item.below || item.folder < 0) return;
    if (item.serial != 0 && item.serial == sweptSerial) return;
    sweptSerial = item.serial;
    ReleaseFolderMark();  // never a folder of this run's own names: they are all named by now
    ProcName proc(item.folder);
    ssize_t n = ReadSmallFirst(attributeBuffer, sizeof attributeBuffer, [&proc](char* value, std::size_t size) {
        return sys::getxattr(proc.text, FolderMark, value, size);
    });
    if (n < 0) return;  // no mark (or none this run may read): nothing was left here
    std::string names(attributeBuffer, static_cast<std::size_t>(n));
    // The mark goes once the folder was looked through; else the next run
    // looks again.
    if (RemoveMarkedNames(item.folder, names.data(), names.size())) sys::removexattr(proc.text, FolderMark);
}

void ForgetSweptFolders() {
    ReleaseFolderMark();
    sweptSerial = 0;
    markedFolder = -1;
}

}  // namespace aclone::posix
