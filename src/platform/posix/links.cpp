// Names of items: CreateHardLinkW, MoveFileExW, DeleteFileW and
// RemoveDirectoryW; and SameLinkText, which compares what two links say.
//
// Both names of a call are reached from the held folders of the run, one
// name at a time, never through a link; the link, rename or removal is made
// in those very folders (linkat, renameat, unlinkat), and an item that is a
// link is itself linked, moved or removed, never what it names. A new link
// names the very file that was opened at the existing name. A file the
// program has open for writing (its log) is never replaced or removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

// A folder descriptor of its own for a reached item, which stays valid
// while another name is reached (that may close the held folders the first
// one was reached through). AT_FDCWD stays as it is. -1 with errno.
int OwnFolder(const Reached& item) {
    if (item.folder == AT_FDCWD) return AT_FDCWD;
    return fcntl(item.folder, F_DUPFD_CLOEXEC, 0);
}

void CloseOwn(int folder) {
    if (folder >= 0) close(folder);
}

}  // namespace

BOOL layer::CreateHardLinkW(const WCHAR* fileName, const WCHAR* existingFileName, SECURITY_ATTRIBUTES* security) {
    (void)security;  // a link has the rights of its file
    Reached existing;
    if (!ReachItem(existingFileName, existing)) return FALSE;
    struct stat st;
    int fd = OpenPathOnly(existing.folder, existing.name.c_str(), O_NOFOLLOW, &st);
    if (fd < 0) return FailOn(errno, existing);
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return FailWith(ERROR_ACCESS_DENIED);  // a folder takes no other name
    }
    Reached made;
    if (!ReachItem(fileName, made)) {
        close(fd);
        return FALSE;
    }
    int err = LinkDescriptor(fd, made.folder, made.name.c_str());
    close(fd);
    if (err != 0) return FailOnName(err, made);
    ForgetAbout(existing);  // its link count
    ForgetAbout(made);
    return TRUE;
}

BOOL layer::MoveFileExW(const WCHAR* existingFileName, const WCHAR* newFileName, DWORD flags) {
    if ((flags & ~MOVEFILE_REPLACE_EXISTING) != 0) return FailWith(ERROR_INVALID_PARAMETER);
    Reached from;
    if (!ReachItem(existingFileName, from)) return FALSE;
    struct stat st;
    if (sys::fstatat(from.folder, from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FailOn(errno, from);
    if (!StillAsListed(from, st.st_mode)) return FALSE;
    int folder = OwnFolder(from);
    if (folder == -1) return FailErrno(errno);
    Reached to;
    if (!ReachItem(newFileName, to)) {
        CloseOwn(folder);
        return FALSE;
    }
    if (IsWritten(to.folder, to.name.c_str())) {
        CloseOwn(folder);
        return FailWith(ERROR_SHARING_VIOLATION);  // the log of this run
    }
    int r;
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) {
        r = sys::renameat(folder, from.name.c_str(), to.folder, to.name.c_str());
    } else {
        r = sys::renameat2(folder, from.name.c_str(), to.folder, to.name.c_str(), RENAME_NOREPLACE);
    }
    int err = errno;
    CloseOwn(folder);
    if (r != 0) return FailOnName(err, to);
    ForgetAbout(from);
    ForgetAbout(to);  // the name is another item's now
    return TRUE;
}

BOOL layer::DeleteFileW(const WCHAR* fileName) {
    Reached item;
    if (!ReachItem(fileName, item)) return FALSE;
    if (IsWritten(item.folder, item.name.c_str())) return FailWith(ERROR_SHARING_VIOLATION);
    if (sys::unlinkat(item.folder, item.name.c_str(), 0) != 0) return FailOn(errno, item);  // a folder: EISDIR, 5
    ForgetAbout(item);
    return TRUE;
}

BOOL layer::RemoveDirectoryW(const WCHAR* pathName) {
    Reached item;
    if (!ReachItem(pathName, item, true)) return FALSE;
    if (item.below && item.name == ".") return FailWith(ERROR_ACCESS_DENIED);  // a run folder stays
    // Only a folder goes: a link or a file in its place is not found (3), a
    // folder that holds anything is not empty (145).
    if (sys::unlinkat(item.folder, item.name.c_str(), AT_REMOVEDIR) != 0) return FailOnFolderRemoval(errno, item);
    ForgetAbout(item);
    return TRUE;
}

BOOL layer::SameLinkText(const WCHAR* first, const WCHAR* second) {
    // Each name reached in turn: reaching the second may let go of the
    // folders that led to the first.
    std::string texts[2];
    const WCHAR* names[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        Reached item;
        if (!ReachItem(names[i], item)) return FALSE;
        if (int err = ReadLinkText(item.folder, item.name.c_str(), 256, texts[i]); err != 0) return FailOn(err, item);
    }
    return texts[0] == texts[1] ? TRUE : FALSE;
}

}  // namespace aclone
