// The mirror (-m): in the copy pass, what a destination folder holds that its
// source folder no longer has is removed, before that folder's files are
// copied: files, links and whole folders. Every item goes through the layer,
// which reaches it through the held folders and never through a link; a
// folder goes depth first (what it holds, then itself), a link goes as a
// link, whatever it names. Each item removed gives one line; a removal that
// fails is an error on that item, and a folder that keeps anything stays.
// A name that the source has as another kind (a file where the source has a
// folder or a link, and so on) is removed as well, so that the source's item
// takes its place. The run's own log (known by its identity, whatever path
// names it) is never removed, nor `lost+found` at the root of a mounted file
// system; neither a folder where a file system is mounted (a bind mount of
// the same one too) nor the run's source folder (mounted there again, say)
// is entered or removed.
#include <algorithm>

#include "copy/copy.h"
#include "copy/walk.h"
#include "errors/report.h"
#include "output/output.h"
#include "state/buffers.h"
#include "state/counts.h"
#include "state/dryrun.h"
#include "state/memory.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

const WCHAR AllEntries[] = u"*.*";
const WCHAR Backslash[] = u"\\";

// What became of an item to be removed, or of what a folder holds: removed
// (all of it), kept (something stays: its error was reported and skipped),
// or the run aborted.
enum Removal { RemovalAborted = 0, ItemRemoved = 1, ItemKept = 2 };

// What the error policy's verdict on an item makes of its removal.
Removal Verdict(NextStep verdict) {
    return verdict == GoOn ? ItemKept : RemovalAborted;
}

// Names in the order of their units; two names are the same only when every
// unit is (the Linux build tells case apart).
bool NameBefore(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a < *b;
}

// The kind of an entry as its listing gives it: a link (on Windows a
// reparse point, a junction too), a folder, or a file of any other kind.
enum EntryKind { LinkEntry, FolderEntry, FileEntry };

EntryKind EntryKindOf(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return LinkEntry;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FolderEntry : FileEntry;
}

// A name of the source folder's listing, with its attribute word just
// before it (AddEntry's layout): the attribute word is read back from there.
DWORD SourceAttributes(const WCHAR* name) {
    return static_cast<DWORD>(name[-2]) | static_cast<DWORD>(name[-1]) << 16;
}

// Whether the source has the name `name`, and as an item of the same kind.
enum InSourceAs { NotInSource, SameKindInSource, OtherKindInSource };

InSourceAs InSource(const WCHAR* name, DWORD attributes, const WCHAR* const* names, std::size_t count) {
    const WCHAR* const* at = std::lower_bound(names, names + count, name, NameBefore);
    if (at == names + count || NameBefore(name, *at)) return NotInSource;
    return EntryKindOf(SourceAttributes(*at)) == EntryKindOf(attributes) ? SameKindInSource : OtherKindInSource;
}

// Whether `name` is "lost+found", which the file system's own checker uses
// at the root of a volume.
bool IsLostAndFound(const WCHAR* name) {
    const char16_t* own = u"lost+found";
    while (*own != 0 && *name == *own) {
        ++name;
        ++own;
    }
    return *own == 0 && *name == 0;
}

// The identity of the folder `folder` (its first `units` units; -1: all),
// which ends with "\". 1: known; 0: not (the last error says why).
int IdentityOf(const WCHAR* folder, int units, BY_HANDLE_FILE_INFORMATION* identity) {
    if (units < 0)
        for (units = 0; folder[units] != 0;) ++units;
    // "Z:\copy\" is asked as "Z:\copy"; "Z:\" stays as it is.
    WCHAR* path = JoinPath(folder, units > 3 ? units - 1 : units, nullptr, 0, nullptr, 0);
    if (path == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    int known = ItemIdentity(path, identity);
    FreeMemory(path);
    return known;
}

// What a folder to be removed is compared with before it is entered: the
// volume of the folder being emptied, and the run's source folder (where
// the run has one), asked once, when the first such folder is met.
struct Around {
    bool known = false;
    DWORD volume = 0;
    bool haveSource = false;
    BY_HANDLE_FILE_INFORMATION source;
};

// 1: `around` knows them; 0: not (the last error says why).
int KnowAround(const WCHAR* folder, Around* around) {
    if (around->known) return 1;
    BY_HANDLE_FILE_INFORMATION identity;
    if (!IdentityOf(folder, -1, &identity)) return 0;
    around->volume = identity.dwVolumeSerialNumber;
    around->haveSource =
        SourcePattern != nullptr && IdentityOf(SourcePattern, SplitPath(SourcePattern), &around->source) != 0;
    around->known = true;
    return 1;
}

Removal RemoveEntries(const WCHAR* folder, const WCHAR* const* names, std::size_t count, Around* around);

// Removes the item `name` of kind `attributes` from the destination folder
// `folder` (ending with "\"), a folder with everything it holds. `retyped`:
// the source has the name as another kind, whose copy looks there next.
Removal RemoveItem(const WCHAR* folder, const WCHAR* name, DWORD attributes, bool retyped, Around* around) {
    ItemKind kind = KindOf(attributes);
    bool isFolder = kind == FolderItem;
    // A link to a folder (on Windows a folder that is a reparse point) goes
    // as a link: nothing behind it is entered.
    bool descend = isFolder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    WCHAR* path = JoinPath(folder, -1, name, -1, Backslash, isFolder ? 1 : 0);
    if (path == nullptr) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, folder, -1, FolderItem);
        return RemovalAborted;
    }
    Removal result = ItemRemoved;
    if (!isFolder && IsRunLog(path)) {
        result = ItemKept;
    } else if (descend) {
        // A folder where a file system is mounted (a reparse point: a bind
        // mount of this very file system too), one on another volume, or
        // the source folder itself, is none of the tree's to empty: its
        // removal is denied. What it holds lies on the same mount as it.
        BY_HANDLE_FILE_INFORMATION own;
        if (!KnowAround(folder, around) || !IdentityOf(path, -1, &own))
            result = Verdict(ReportError(GetLastError(), path, -1, FolderItem));
        else if ((own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || own.dwVolumeSerialNumber != around->volume ||
                 (around->haveSource && SameItem(own, around->source)))
            result = Verdict(ReportError(ERROR_ACCESS_DENIED, path, -1, FolderItem));
        else
            result = RemoveEntries(path, nullptr, 0, around);
    }
    if (result == ItemRemoved) {
        // The calls name a folder without its last backslash.
        std::size_t end = UnitCount(path);
        if (isFolder) path[--end] = 0;
        // A read-only item (Windows: the listing says so) cannot be removed
        // until it is no longer read-only. Under -n nothing is: the item
        // stays, and its line is written.
        DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        BOOL removed = RunSettings.dryRun || !(attributes & FILE_ATTRIBUTE_READONLY) ||
                       SetFileAttributesW(path, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
        if (removed && !RunSettings.dryRun) removed = isFolder ? RemoveDirectoryW(path) : DeleteFileW(path);
        // Under -n the copy of the source's item finds the name free.
        if (removed && RunSettings.dryRun && retyped && !NoteRemovedByDryRun(path)) {
            ReportError(ERROR_NOT_ENOUGH_MEMORY, path, -1, kind);
            FreeMemory(path);
            return RemovalAborted;
        }
        DWORD code = GetLastError();
        if (isFolder) path[end] = u'\\';
        if (removed) {
            LogPathLine(path, -1, {.english = "Removed: ", .russian = "Удалено: "}, NoText);
            ++RunCounts.removed;
        } else {
            result = Verdict(ReportError(code, path, -1, kind));
        }
    }
    FreeMemory(path);
    return result;
}

// Removes what the destination folder `folder` (ending with "\") holds but
// the `count` names `names` (in order): its listing is read whole first, and
// nothing is removed where it fails; then each item in the listing's order,
// while the listing still holds the folder.
Removal RemoveEntries(const WCHAR* folder, const WCHAR* const* names, std::size_t count, Around* around) {
    WCHAR* pattern = JoinPath(folder, -1, AllEntries, -1, nullptr, 0);
    if (pattern == nullptr) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, folder, -1, FolderItem);
        return RemovalAborted;
    }
    int prefixLength = SplitPath(pattern);
    Entries stale;
    bool room = true;
    HANDLE search = FindFirstFileW(pattern, &FindData);
    DWORD code = GetLastError();
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!IsDotEntry(FindData.cFileName) &&
                InSource(FindData.cFileName, FindData.dwFileAttributes, names, count) != SameKindInSource)
                room = AddEntry(stale);
        } while (room && FindNextFileW(search, &FindData));
        code = room ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    }
    Removal result = ItemRemoved;
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_NO_MORE_FILES) {
        result = Verdict(ReportError(code, pattern, prefixLength, FolderItem));
    } else {
        // The root of a mounted file system keeps its lost+found.
        bool volumeRoot = false;
        for (std::size_t at = 0; at < stale.used && !volumeRoot; at = NextEntry(stale, at)) {
            if (!IsLostAndFound(stale.units + at + 2)) continue;
            BY_HANDLE_FILE_INFORMATION own;
            volumeRoot = IdentityOf(folder, -1, &own) && (own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        }
        for (std::size_t at = 0; at < stale.used && result != RemovalAborted; at = NextEntry(stale, at)) {
            DWORD attributes = AttributesAt(stale, at);
            if (volumeRoot && IsLostAndFound(stale.units + at + 2) && EntryKindOf(attributes) == FolderEntry) continue;
            const WCHAR* name = stale.units + at + 2;
            bool retyped = InSource(name, attributes, names, count) == OtherKindInSource;
            Removal removed = RemoveItem(folder, name, attributes, retyped, around);
            if (removed != ItemRemoved) result = removed;
        }
    }
    if (stale.units != nullptr) FreeMemory(stale.units);
    if (search != INVALID_HANDLE_VALUE && !FindClose(search)) {
        if (result != RemovalAborted) ReportSystemError(GetLastError(), pattern, prefixLength, FolderItem);
        result = RemovalAborted;
    }
    FreeMemory(pattern);
    return result;
}

}  // namespace

bool IsRunLog(const WCHAR* path) {
    if (OutputChannel.logHandle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION log;
    BY_HANDLE_FILE_INFORMATION item;
    return GetFileInformationByHandle(OutputChannel.logHandle, &log) && ItemIdentity(path, &item) &&
           SameItem(log, item);
}

NextStep RemoveStaleItems(const Entries& source, const WCHAR* destination) {
    // A folder that the dry run made holds nothing.
    if (MadeByDryRun(destination)) return GoOn;
    // The source's names in order, to be looked up.
    std::size_t count = 0;
    for (std::size_t at = 0; at < source.used; at = NextEntry(source, at)) ++count;
    const WCHAR** names = nullptr;
    if (count > 0) {
        names = static_cast<const WCHAR**>(AllocateMemory(count * sizeof(const WCHAR*)));
        if (names == nullptr) {
            ReportError(ERROR_NOT_ENOUGH_MEMORY, destination, -1, FolderItem);
            return AbortRun;
        }
        std::size_t i = 0;
        for (std::size_t at = 0; at < source.used; at = NextEntry(source, at)) names[i++] = source.units + at + 2;
        std::sort(names, names + count, NameBefore);
    }
    Around around;
    Removal result = RemoveEntries(destination, names, count, &around);
    if (names != nullptr) FreeMemory(names);
    return result != RemovalAborted ? GoOn : AbortRun;
}

}  // namespace aclone
