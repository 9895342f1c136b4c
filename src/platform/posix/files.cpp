// Attributes and folders: GetFileAttributesW, SetFileAttributesW,
// CopyUserAttributes and CreateDirectoryExW.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

DWORD layer::GetFileAttributesW(const WCHAR* name) {
    Reached item;
    if (!ReachItem(name, item)) return INVALID_FILE_ATTRIBUTES;
    // A folder made ahead of its turn is not there before its turn.
    if (FolderMadeAheadAt(name, item)) {
        FailOn(ENOENT, item);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct statx sx;
    if (int err = StatItem(item, &sx); err != 0) {
        FailOn(err, item);
        return INVALID_FILE_ATTRIBUTES;
    }
    mode_t mode = sx.stx_mode;
    if (!StillAsListed(item, mode)) return INVALID_FILE_ATTRIBUTES;
    if (S_ISLNK(mode)) return FILE_ATTRIBUTE_REPARSE_POINT;

    DWORD attributes = 0;
    if (S_ISDIR(mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISREG(mode) && (mode & 0222) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (FileOrFolder(mode)) {
        DWORD word = 0;
        DosRead found = ReadDosAttributesAt(item, &word);
        if (found == DosRead::Failed && errno != EACCES) {
            // An attribute word that cannot be read for want of rights counts
            // as none; any other failure is the call's.
            FailOn(errno, item);
            return INVALID_FILE_ATTRIBUTES;
        }
        // A file's read-only bit is its permission bits, whatever the word says.
        if (found == DosRead::Read) attributes |= S_ISDIR(mode) ? word : word & ~FILE_ATTRIBUTE_READONLY;
    }
    if (Compressed(sx)) attributes |= FILE_ATTRIBUTE_COMPRESSED;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

namespace {

// Whether giving `attributes` to the item of kind `mode` changes anything,
// with `current` the attribute word it has (ReadDosAttributesAt's answer
// `present`).
bool AttributesDiffer(mode_t mode, DosRead present, DWORD current, DWORD attributes) {
    DWORD word = attributes & SettableAttributes;
    if (S_ISREG(mode)) {
        bool readOnly = (word & FILE_ATTRIBUTE_READONLY) != 0;
        if (readOnly != ((mode & 0222) == 0)) return true;
        word &= ~FILE_ATTRIBUTE_READONLY;
        current &= ~FILE_ATTRIBUTE_READONLY;  // the value's read-only bit is no part of a file's word
    } else if (!S_ISDIR(mode)) {
        return false;  // nothing to change on a link, FIFO, socket or device node
    }
    if (present == DosRead::Read) return current != word;
    if (present == DosRead::Foreign) return false;  // a value the layer cannot read is left as it is
    return word != 0;
}

}  // namespace

BOOL layer::SetFileAttributesW(const WCHAR* name, DWORD attributes) {
    Reached item;
    if (!ReachItem(name, item)) return FALSE;
    // Decided on what is known of the item; opened only to change it.
    struct statx sx;
    if (int err = StatItem(item, &sx); err != 0) return FailOn(err, item);
    mode_t mode = sx.stx_mode;
    DWORD word = attributes & SettableAttributes;
    DWORD current = 0;
    DosRead present = FileOrFolder(mode) ? ReadDosAttributesAt(item, &current) : DosRead::Absent;
    if (present == DosRead::Failed) return FailOn(errno, item);
    if (!AttributesDiffer(mode, present, current, attributes)) {
        // Already so, or an item without attributes of its own; a FIFO,
        // socket or device node cannot take an attribute word.
        if (!FileOrFolder(mode) && !S_ISLNK(mode) && (word & ~FILE_ATTRIBUTE_READONLY) != 0)
            return FailWith(ERROR_NOT_SUPPORTED);
        return TRUE;
    }
    ForgetAbout(item);
    OpenedItem opened;
    int err = OpenItemItself(item, opened);
    if (err != 0) return FailOn(err, item);
    mode = opened.st.st_mode;
    if (!FileOrFolder(mode)) return TRUE;  // it is no longer a file or folder
    // A file that also has a name outside the tree is another's: its mode
    // and attribute word stay as they are (the same rule as for its rights,
    // security.cpp).
    bool shared = S_ISREG(mode) && opened.st.st_nlink > 1 && item.below;
    if (shared && !AllNamesInTree(item.run, opened.st)) return FailWith(ERROR_ACCESS_DENIED);
    if (S_ISDIR(mode)) {
        err = WriteDosAttributes(opened, word, false);
        if (err != 0) return FailOn(err, item);
        return TRUE;
    }

    // A file's read-only bit: no write bit at all. Clearing it gives the
    // owner back the write bit; a file that has some write bit is left as it
    // is. The attribute word is written while the file is writable (a user
    // may write the attributes of a file only while it can write the file):
    // before the write bits go, after they come back.
    bool readOnly = (word & FILE_ATTRIBUTE_READONLY) != 0;
    bool writable = (mode & 0222) != 0;
    mode_t bits = mode & 07777;
    word &= ~FILE_ATTRIBUTE_READONLY;
    if (!readOnly && !writable && ChangeItemMode(opened, bits | 0200) != 0) return FailOn(errno, item);
    err = WriteDosAttributes(opened, word, true);
    if (err != 0) return FailOn(err, item);
    if (readOnly && writable && ChangeItemMode(opened, bits & ~0222) != 0) return FailOn(errno, item);
    struct stat now;
    if (shared && sys::fstat(opened.fd >= 0 ? opened.fd : opened.pathFd, &now) == 0) NoteOwnChange(now);
    return TRUE;
}

BOOL layer::CopyUserAttributes(const WCHAR* source, const WCHAR* destination) {
    Reached from;
    if (!ReachItem(source, from)) return FALSE;
    struct statx sx;
    if (int err = StatItem(from, &sx); err != 0) return FailOn(err, from);
    if (!StillAsListed(from, sx.stx_mode)) return FALSE;
    Reached to;
    if (!ReachItem(destination, to)) return FALSE;
    struct statx tx;
    if (int err = StatItem(to, &tx); err != 0) return FailOn(err, to);
    // Only files and folders carry user attributes; compared first by what
    // is known of the two, and opened only to change the destination.
    if (!FileOrFolder(sx.stx_mode) || !FileOrFolder(tx.stx_mode)) return TRUE;
    if (UserAttributesAgree(from, to)) return TRUE;
    ForgetAbout(to);
    OpenedItem in;
    if (int err = OpenItemItself(from, in); err != 0) return FailOn(err, from);
    OpenedItem out;
    if (int err = OpenItemItself(to, out); err != 0) return FailOn(err, to);
    if (!FileOrFolder(in.st.st_mode) || !FileOrFolder(out.st.st_mode)) return TRUE;  // no longer a file or folder
    // A file that also has a name outside the tree is another's: its
    // attributes stay as they are (the rule of SetFileAttributesW).
    bool shared = S_ISREG(out.st.st_mode) && out.st.st_nlink > 1 && to.below;
    if (shared && !AllNamesInTree(to.run, out.st)) return FailWith(ERROR_ACCESS_DENIED);
    if (int err = MatchUserAttributes(in, out, true); err != 0) return FailOn(err, to);
    struct stat now;
    if (shared && sys::fstat(out.pathFd, &now) == 0) NoteOwnChange(now);
    return TRUE;
}

namespace {

// Whether a list of attribute names (each ended by a NUL) holds a user.* name.
bool HasUserName(const std::string& list) {
    for (std::size_t at = 0; at < list.size();) {
        if (list.compare(at, 5, "user.") == 0) return true;
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

}  // namespace

BOOL layer::CreateDirectoryExW(const WCHAR* templateFolder, const WCHAR* newFolder, SECURITY_ATTRIBUTES* security) {
    (void)security;  // the new folder takes the default security of its place
    Reached made;
    if (!ReachItem(newFolder, made, true)) return FALSE;
    struct statx templateStat = {};
    Reached source;
    bool haveTemplate = templateFolder != nullptr;
    if (haveTemplate) {
        if (!ReachItem(templateFolder, source, true)) return FALSE;
        if (int err = StatItem(source, &templateStat); err != 0) return FailOn(err, source, true);
        if (!StillAsListed(source, templateStat.stx_mode)) return FALSE;
    }
    // Private until the rights of its source are given to it: nobody but
    // the run can look into the new folder while it is filled.
    ForgetAbout(made);
    // The very folder made ahead for this call (PrepareFolder), still empty,
    // is the one made now.
    if (!TakePreparedFolder(newFolder, made) && sys::mkdirat(made.folder, made.name.c_str(), 0700) != 0)
        return FailOn(errno, made, true);
    // Its files may be copied ahead: nothing stands in it yet.
    struct statx* now = nullptr;
    if (StatOf(made, &now) == 0 && S_ISDIR(now->stx_mode)) NoteFolderMade(*now);
    if (!haveTemplate || !S_ISDIR(templateStat.stx_mode)) return TRUE;

    // The template's user.* attributes (its attribute word among them) and
    // compression flag, as far as the new place keeps them. The caller sets
    // the word and the flag from the source again, and the folder's times
    // step its user.* attributes, each reporting a failure on the right
    // item; so a miss here is no failure of the creation.
    bool compress = Compressed(templateStat);
    const std::string* names = nullptr;
    if (AttributeNamesOf(source, &names) == 0 && !HasUserName(*names)) {
        // Nothing but the flag to give, and that only where the new folder
        // differs: told by what the calls that follow ask of the two anyway.
        if (now == nullptr || !S_ISDIR(now->stx_mode)) return TRUE;
        if (Compressed(*now) == compress || (!compress && !CompressionKnown(*now))) return TRUE;
    }
    OpenedItem folder;
    if (OpenItemItself(made, folder) != 0 || folder.fd < 0 || !S_ISDIR(folder.st.st_mode)) return TRUE;
    OpenedItem from;
    if (OpenItemItself(source, from) == 0 && S_ISDIR(from.st.st_mode) && from.st.st_ino == templateStat.stx_ino &&
        major(from.st.st_dev) == templateStat.stx_dev_major && minor(from.st.st_dev) == templateStat.stx_dev_minor)
        MatchUserAttributes(from, folder, false);
    struct statx flags;
    if (sys::statx(folder.fd, "", AT_EMPTY_PATH, STATX_TYPE, &flags) == 0 && Compressed(flags) != compress &&
        (compress || CompressionKnown(flags)))
        SetCompressionFlag(folder.fd, compress, false);
    ForgetAbout(made);  // what was asked of it above may be so no longer
    return TRUE;
}

}  // namespace aclone
