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
// is entered or removed, nor an item that -x leaves out (nor the folders
// that hold it).
#include <algorithm>

#include "copy/copy.h"
#include "copy/walk.h"
#include "destination/destination.h"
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
// which ends with "\". False: not known (the last error says why).
bool IdentityOf(const WCHAR* folder, int units, BY_HANDLE_FILE_INFORMATION* identity) {
    if (units < 0)
        for (units = 0; folder[units] != 0;) ++units;
    // "Z:\copy\" is asked as "Z:\copy"; "Z:\" stays as it is.
    WCHAR* path = JoinPath(folder, units > 3 ? units - 1 : units, nullptr, 0, nullptr, 0);
    if (path == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    bool known = ItemIdentity(path, identity);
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

// True: `around` knows them; false: not (the last error says why).
bool KnowAround(const WCHAR* folder, Around* around) {
    if (around->known) return true;
    BY_HANDLE_FILE_INFORMATION identity;
    if (!IdentityOf(folder, -1, &identity)) return false;
    around->volume = identity.dwVolumeSerialNumber;
    around->haveSource =
        SourcePattern != nullptr && IdentityOf(SourcePattern, SplitPath(SourcePattern), &around->source);
    around->known = true;
    return true;
}

// The removal goes down a stale tree and up again without a call per
// level: the folders being emptied are a stack, the deepest on top, each
// with its listing of what goes and where the removal is in it; the path
// of the deepest item is built in place, and every folder above it finds
// its own path as its first units.
//
// One folder being emptied: its path with its last backslash (`units`
// units of the removal's path), the names of the source folder that stay
// (only for the folder the walk asked for), its stale entries and its
// listing, the next entry, and what became of what it holds so far. A
// folder below the first is itself an entry of the folder above it, of
// kind `attributes`, `retyped` as RemoveItem has it.
struct Emptying {
    std::size_t units;
    const WCHAR* const* names;
    std::size_t count;
    Entries stale;
    HANDLE search;
    bool volumeRoot;
    std::size_t at;
    Removal result;
    DWORD attributes;
    bool retyped;
};

struct Removals {
    Emptying* folders = nullptr;
    std::size_t depth = 0;
    std::size_t room = 0;
    PathBuffer path;
    Around* around = nullptr;
    std::size_t runUnits = 0;  // the run's destination folder, which the paths of -x are below
};

// The path of the folder on top with "*.*" after it, its listing's pattern
// (room for it was made when the folder was pushed).
const WCHAR* PatternOf(Removals& removals) {
    PutPath(removals.path, removals.folders[removals.depth - 1].units, AllEntries, -1);
    return removals.path.units;
}

// The path of the folder on top, with its last backslash.
const WCHAR* FolderOf(Removals& removals) {
    removals.path.units[removals.folders[removals.depth - 1].units] = 0;
    return removals.path.units;
}

// A folder to be emptied on top of the stack, its path in place (`units`
// units). False when the heap has no room for it.
bool PushEmptying(Removals& removals, std::size_t units, const WCHAR* const* names, std::size_t count,
                  DWORD attributes, bool retyped) {
    if (!PutPath(removals.path, units, AllEntries, -1)) return false;
    if (removals.depth == removals.room) {
        std::size_t room = removals.room < 16 ? 16 : removals.room * 2;
        Emptying* grown = static_cast<Emptying*>(AllocateMemory(room * sizeof(Emptying)));
        if (grown == nullptr) return false;
        for (std::size_t i = 0; i < removals.depth; ++i) grown[i] = removals.folders[i];
        if (removals.folders != nullptr) FreeMemory(removals.folders);
        removals.folders = grown;
        removals.room = room;
    }
    removals.folders[removals.depth++] = Emptying{.units = units,
                                                  .names = names,
                                                  .count = count,
                                                  .stale = Entries(),
                                                  .search = INVALID_HANDLE_VALUE,
                                                  .volumeRoot = false,
                                                  .at = 0,
                                                  .result = ItemRemoved,
                                                  .attributes = attributes,
                                                  .retyped = retyped};
    return true;
}

// Lists what the folder on top holds but its source names: its listing is
// read whole first, and nothing is removed where it fails (the folder's
// result says so, and nothing is left to remove). What -x leaves out is
// not listed, and the folder that holds it is kept, without a word.
void ListStale(Removals& removals) {
    Emptying& folder = removals.folders[removals.depth - 1];
    const WCHAR* pattern = PatternOf(removals);
    int prefixLength = static_cast<int>(folder.units);
    bool room = true;
    bool keeps = false;
    folder.search = FindFirstFileW(pattern, &FindData);
    DWORD code = GetLastError();
    if (folder.search != INVALID_HANDLE_VALUE) {
        do {
            if (IsDotEntry(FindData.cFileName)) continue;
            if (ExcludesItems() && IsExcluded(removals.path.units + removals.runUnits,
                                              folder.units - removals.runUnits, FindData.cFileName)) {
                keeps = true;
                continue;
            }
            if (InSource(FindData.cFileName, FindData.dwFileAttributes, folder.names, folder.count) !=
                SameKindInSource)
                room = AddEntry(folder.stale);
        } while (room && FindNextFileW(folder.search, &FindData));
        code = room ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    }
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_NO_MORE_FILES) {
        folder.result = Verdict(ReportError(code, PatternOf(removals), prefixLength, FolderItem));
        folder.at = folder.stale.used;
        return;
    }
    if (keeps) folder.result = ItemKept;
    // The root of a mounted file system keeps its lost+found.
    for (std::size_t at = 0; at < folder.stale.used && !folder.volumeRoot; at = NextEntry(folder.stale, at)) {
        if (!IsLostAndFound(NameAt(folder.stale, at))) continue;
        BY_HANDLE_FILE_INFORMATION own;
        folder.volumeRoot =
            IdentityOf(FolderOf(removals), -1, &own) && (own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    }
}

// Removes the item at `path` itself (of kind `attributes`; a folder ends
// with "\", and is empty by now), and writes its line.
Removal RemoveOne(WCHAR* path, DWORD attributes, bool retyped) {
    ItemKind kind = KindOf(attributes);
    bool isFolder = kind == FolderItem;
    // The calls name a folder without its last backslash.
    std::size_t end = UnitCount(path);
    if (isFolder) path[--end] = 0;
    // A read-only item (Windows: the listing says so) cannot be removed
    // until it is no longer read-only. Under -n nothing is: the item
    // stays, and its line is written; the copy of the source's item finds
    // a name it has as another kind free.
    DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    bool removed = !(attributes & FILE_ATTRIBUTE_READONLY) ||
                   SetDestinationAttributes(path, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
    if (removed) removed = RemoveDestinationItem(path, isFolder, retyped);
    DWORD code = GetLastError();
    if (isFolder) path[end] = u'\\';
    if (removed) {
        LogPathLine(path, -1, {.english = "Removed: ", .russian = "Удалено: "}, NoText);
        ++RunCounts.removed;
        return ItemRemoved;
    }
    return Verdict(ReportError(code, path, -1, kind));
}

// The next stale entry of the folder on top: removed, or a folder pushed
// to be emptied first. False when the folder has no entry left (or the
// run aborts).
bool RemoveNext(Removals& removals) {
    std::size_t level = removals.depth - 1;
    Emptying& folder = removals.folders[level];
    if (folder.at >= folder.stale.used || folder.result == RemovalAborted) return false;
    std::size_t at = folder.at;
    folder.at = NextEntry(folder.stale, at);
    DWORD attributes = AttributesAt(folder.stale, at);
    const WCHAR* name = NameAt(folder.stale, at);
    if (folder.volumeRoot && IsLostAndFound(name) && EntryKindOf(attributes) == FolderEntry) return true;
    bool retyped = InSource(name, attributes, folder.names, folder.count) == OtherKindInSource;
    // Removes the item `name` of kind `attributes`, a folder with
    // everything it holds.
    ItemKind kind = KindOf(attributes);
    bool isFolder = kind == FolderItem;
    // A link to a folder (on Windows a folder that is a reparse point) goes
    // as a link: nothing behind it is entered.
    bool descend = isFolder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    std::size_t nameUnits = UnitCount(name);
    std::size_t units = folder.units + nameUnits;
    if (!PutPath(removals.path, folder.units, name, static_cast<int>(nameUnits)) ||
        (isFolder && !PutPath(removals.path, units, Backslash, -1))) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, FolderOf(removals), -1, FolderItem);
        folder.result = RemovalAborted;
        return false;
    }
    WCHAR* path = removals.path.units;
    Removal result = ItemRemoved;
    if (isFolder ? units + 4 > LongestPathUnits : units > LongestPathUnits) {
        // Where the tree passes the longest path, it is an error on the
        // item where that part of it starts: it stays, with all it holds.
        result = Verdict(ReportError(ERROR_FILENAME_EXCED_RANGE, path, -1, kind));
    } else if (!isFolder && IsRunLog(path)) {
        result = ItemKept;
    } else if (descend) {
        // A folder where a file system is mounted (a reparse point: a bind
        // mount of this very file system too), one on another volume, or
        // the source folder itself, is none of the tree's to empty: its
        // removal is denied. What it holds lies on the same mount as it.
        BY_HANDLE_FILE_INFORMATION own;
        path[folder.units] = 0;
        bool aroundKnown = KnowAround(path, removals.around);
        path[folder.units] = name[0];
        if (!aroundKnown || !IdentityOf(path, -1, &own)) {
            result = Verdict(ReportError(GetLastError(), path, -1, FolderItem));
        } else if ((own.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                   own.dwVolumeSerialNumber != removals.around->volume ||
                   (removals.around->haveSource && SameItem(own, removals.around->source))) {
            result = Verdict(ReportError(ERROR_ACCESS_DENIED, path, -1, FolderItem));
        } else {
            if (!PushEmptying(removals, units + 1, nullptr, 0, attributes, retyped)) {
                path = removals.path.units;
                path[units + 1] = 0;
                ReportError(ERROR_NOT_ENOUGH_MEMORY, path, -1, FolderItem);
                removals.folders[level].result = RemovalAborted;
                return false;
            }
            ListStale(removals);
            return true;
        }
    }
    if (result == ItemRemoved) result = RemoveOne(path, attributes, retyped);
    if (result != ItemRemoved) removals.folders[level].result = result;
    return true;
}

// Removes what the destination folder `folder` (ending with "\") holds but
// the `count` names `names` (in order), depth first: what a folder holds,
// then the folder. Each folder's listing is read whole first, and nothing
// is removed in it where it fails; then each item in the listing's order,
// while the listing still holds the folder.
Removal RemoveEntries(const WCHAR* folder, const WCHAR* const* names, std::size_t count, Around* around,
                      std::size_t runUnits) {
    Removals removals;
    removals.around = around;
    removals.runUnits = runUnits;
    std::size_t units = UnitCount(folder);
    if (!PutPath(removals.path, 0, folder, static_cast<int>(units)) ||
        !PushEmptying(removals, units, names, count, 0, false)) {
        FreePath(removals.path);
        ReportError(ERROR_NOT_ENOUGH_MEMORY, folder, -1, FolderItem);
        return RemovalAborted;
    }
    ListStale(removals);
    Removal result = ItemRemoved;
    while (removals.depth > 0) {
        if (RemoveNext(removals)) continue;
        // The folder on top is done with: its listing closes, and the
        // folder itself goes where it holds nothing any more.
        Emptying done = removals.folders[removals.depth - 1];
        result = done.result;
        if (done.stale.units != nullptr) FreeMemory(done.stale.units);
        if (done.search != INVALID_HANDLE_VALUE && !FindClose(done.search)) {
            if (result != RemovalAborted)
                ReportSystemError(GetLastError(), PatternOf(removals), static_cast<int>(done.units), FolderItem);
            result = RemovalAborted;
        }
        --removals.depth;
        if (removals.depth == 0) break;
        if (result == ItemRemoved) {
            removals.path.units[done.units] = 0;
            result = RemoveOne(removals.path.units, done.attributes, done.retyped);
        }
        if (result != ItemRemoved) removals.folders[removals.depth - 1].result = result;
    }
    for (std::size_t i = 0; i < removals.depth; ++i) {
        // Left only where the heap refused a folder's room.
        if (removals.folders[i].stale.units != nullptr) FreeMemory(removals.folders[i].stale.units);
    }
    if (removals.folders != nullptr) FreeMemory(removals.folders);
    FreePath(removals.path);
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

NextStep RemoveStaleItems(const Entries& source, const WCHAR* destination, std::size_t runUnits) {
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
        for (std::size_t at = 0; at < source.used; at = NextEntry(source, at)) names[i++] = NameAt(source, at);
        std::sort(names, names + count, NameBefore);
    }
    Around around;
    Removal result = RemoveEntries(destination, names, count, &around, runUnits);
    if (names != nullptr) FreeMemory(names);
    return result != RemovalAborted ? GoOn : AbortRun;
}

}  // namespace aclone
