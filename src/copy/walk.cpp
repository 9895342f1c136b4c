// The tree walk: a folder is listed once for a pair of passes over it, its
// files first, then its folders and, depth first, what is inside them. In
// the copy pass the files of a folder are announced to the layer a little
// ahead of their turn, so that it may copy them meanwhile, and once they
// all are, the folders that come next in the walk's order are made ahead
// and their files announced too; each file and folder is still copied,
// decided and written in its turn, one after the other. Under -m the copy
// pass first removes from the destination folder what its source listing
// lacks, once that listing is whole.
#include "copy/walk.h"

#include "copy/copy.h"
#include "destination/destination.h"
#include "errors/report.h"
#include "platform/window.h"
#include "security/security.h"
#include "state/buffers.h"
#include "state/counts.h"
#include "state/memory.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

const WCHAR Backslash[] = u"\\";

// The end of a listing: code 2 or 18 means the folder was listed to its end
// (or holds nothing at all); any other code goes to the error policy.
NextStep EndOfListing(DWORD code, const WCHAR* pattern, int prefixLength) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return GoOn;
    return ReportError(code, pattern, prefixLength, FolderItem);
}

// A source folder that is a folder of the destination (the very item, by
// its identity: the destination folder, or one the walk made or reused,
// reached through a bind mount say) would have the run copy into its own
// source: it is an error on that folder (Access denied), neither made nor
// entered. A rights-only run writes no item: it may carry the rights of a
// tree onto that very tree. An identity that cannot be read is left to the
// walk, which meets what is wrong there.
ItemOutcome InsideDestination(const WCHAR* source) {
    return SkippedOrAborted(ReportError(ERROR_ACCESS_DENIED, source, -1, FolderItem));
}

// MakeFolder, for a source folder that is none of the destination's; the
// folder made or reused is noted as one of them. ItemDone: descend.
ItemOutcome MakeFolderOutsideSource(const WCHAR* source, const WCHAR* target) {
    BY_HANDLE_FILE_INFORMATION from;
    bool known = !RunSettings.rightsOnly && ItemIdentity(source, &from);
    if (known && IsDestinationFolder(from)) return InsideDestination(source);
    ItemOutcome made = MakeFolder(source, target);
    if (made != ItemDone || RunSettings.rightsOnly) return made;
    BY_HANDLE_FILE_INFORMATION to;
    if (!ItemIdentity(target, &to)) return made;
    if (!NoteDestinationFolder(to)) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, target, -1, FolderItem);
        return ItemAborts;
    }
    return known && SameItem(from, to) ? InsideDestination(source) : ItemDone;
}

// Whether the rights passes may enter the source folder `source`, whose
// rights are carried: not where it is a folder of the destination.
ItemOutcome MayEnter(ItemOutcome accepted, const WCHAR* source) {
    if (accepted != ItemDone || RunSettings.rightsOnly) return accepted;
    BY_HANDLE_FILE_INFORMATION from;
    if (ItemIdentity(source, &from) && IsDestinationFolder(from)) return InsideDestination(source);
    return ItemDone;
}

// The walk goes down a tree and up again without a call per level: the
// folders in flight are a stack, the deepest on top, each with its listing
// and where the walk is in it; the paths of the deepest folder, on both
// sides, are built in place, and every folder above it finds its own path
// as their first units. What grows with the depth is that path and the
// listings of the folders in flight.
enum FolderStep { ListTheFolder, HandleTheEntries, CloseTheListing };

// One folder in flight: the passes `first` to `last` over it on one
// listing, the pass in hand, and its paths: its source folder up to its
// last backslash (prefixLength units of the source path, the folder's
// pattern with "*.*" after them) and its destination folder with its last
// backslash (destinationUnits units of the destination path).
struct Folder {
    WalkPass first;
    WalkPass last;
    WalkPass pass;
    FolderStep step;
    int prefixLength;
    std::size_t destinationUnits;
    HANDLE search;
    DWORD code;  // how its listing ended
    bool whole;  // listed to its end
    Entries entries;
    std::size_t at;  // the next entry of the pass in hand
    // The files of the copy pass announced ahead (AnnounceAhead), and how
    // many of them were announced before its turn (LookAhead).
    std::size_t aheadAt;
    std::size_t announced;
    std::size_t handled;
    std::size_t announcedBefore;
    unsigned long serial;  // which folder entered it is
    NextStep result;
};

// A folder made ahead of its turn, and its files announced (LookAhead): the
// level of the folder whose entry it is, where that entry is in its
// listing, how many of its files were announced.
struct FolderAhead {
    std::size_t level;
    std::size_t at;
    std::size_t files;
};

// A walk in flight: the folders, `depth` of them (room for `room`), the
// two paths, and the pattern the walk was given for its first folder.
struct Walk {
    Folder* folders = nullptr;
    std::size_t depth = 0;
    std::size_t room = 0;
    PathBuffer source;
    PathBuffer destination;
    const WCHAR* rootPattern = nullptr;
    unsigned long entered = 0;  // the folders pushed so far
    // The folders made ahead, in the walk's order (the first is the next
    // one whose turn comes), the files announced in them, and where the
    // look ahead goes on: the entry `nextAt` of the folder at `nextLevel`,
    // for the folder entered as `lookingFrom`; `stopped` once it may not go
    // on before the walk reaches the folders it made.
    FolderAhead ahead[FoldersAhead];
    std::size_t aheadCount = 0;
    std::size_t aheadFiles = 0;
    std::size_t nextLevel = 0;
    std::size_t nextAt = 0;
    unsigned long lookingFrom = 0;
    bool stopped = false;
};

const WCHAR ListAll[] = u"*.*";

// The pattern of the folder at `level`: the walk's own for its first.
const WCHAR* PatternOf(Walk& walk, std::size_t level) {
    if (level == 0) return walk.rootPattern;
    const Folder& folder = walk.folders[level];
    PutPath(walk.source, static_cast<std::size_t>(folder.prefixLength), ListAll, -1);  // room made on the way down
    return walk.source.units;
}

// The destination folder of the folder at `level`, with its last backslash.
const WCHAR* DestinationOf(Walk& walk, std::size_t level) {
    walk.destination.units[walk.folders[level].destinationUnits] = 0;
    return walk.destination.units;
}

// A new folder on top of the stack, to be listed; its paths are already in
// place. False when the heap has no room for it.
bool PushFolder(Walk& walk, WalkPass filesPass, WalkPass last, int prefixLength, std::size_t destinationUnits) {
    if (walk.depth == walk.room) {
        std::size_t room = walk.room < 16 ? 16 : walk.room * 2;
        Folder* grown = static_cast<Folder*>(AllocateMemory(room * sizeof(Folder)));
        if (grown == nullptr) return false;
        for (std::size_t i = 0; i < walk.depth; ++i) grown[i] = walk.folders[i];
        if (walk.folders != nullptr) FreeMemory(walk.folders);
        walk.folders = grown;
        walk.room = room;
    }
    Folder& folder = walk.folders[walk.depth++];
    folder = Folder{.first = filesPass,
                    .last = last,
                    .pass = filesPass,
                    .step = ListTheFolder,
                    .prefixLength = prefixLength,
                    .destinationUnits = destinationUnits,
                    .search = INVALID_HANDLE_VALUE,
                    .code = ERROR_SUCCESS,
                    .whole = false,
                    .entries = Entries(),
                    .at = 0,
                    .aheadAt = 0,
                    .announced = 0,
                    .handled = 0,
                    .announcedBefore = 0,
                    .serial = ++walk.entered,
                    .result = GoOn};
    return true;
}

// Whether a folder of `units` units (without its last backslash) is too
// long to be listed: its pattern ("\*.*") would pass the longest path.
bool PastTheLimit(std::size_t units) {
    return units + 4 > LongestPathUnits;
}

// What became of an entry: the walk goes on in the folder, goes down into
// the entry (its paths are in place), or the run stops.
enum EntryStep { NextOne, GoDown, StopTheRun };

// The entry `name` of kind `attributes` in the folder on top. A folder
// that the pass enters is made ready (made, or its rights given) and its
// paths are put in place; its files come first, as the pass has it.
EntryStep HandleEntry(Walk& walk, const WCHAR* name, DWORD attributes) {
    std::size_t level = walk.depth - 1;
    Folder& folder = walk.folders[level];
    int prefixLength = folder.prefixLength;
    WalkPass pass = folder.pass;
    std::size_t nameUnits = UnitCount(name);
    WCHAR* source = JoinPath(walk.source.units, prefixLength, name, -1, nullptr, 0);
    WCHAR* target = JoinPath(walk.destination.units, static_cast<int>(folder.destinationUnits), name, -1, nullptr, 0);
    std::size_t sourceUnits = static_cast<std::size_t>(prefixLength) + nameUnits;
    std::size_t targetUnits = folder.destinationUnits + nameUnits;
    bool folderEntry = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool tooLong = folderEntry ? PastTheLimit(sourceUnits) || PastTheLimit(targetUnits)
                               : sourceUnits > LongestPathUnits || targetUnits > LongestPathUnits;
    EntryStep step = NextOne;
    if (source == nullptr || target == nullptr) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, PatternOf(walk, level), prefixLength, FolderItem);
        step = StopTheRun;
    } else if (folderEntry) {
        ItemOutcome accepted = ItemSkipped;
        WalkPass filesPass = pass == CopyFolders ? CopyFiles : FileRights;
        if (IsDotEntry(name) || (pass != CopyFolders && pass != FolderRights)) {
            // the folder itself and its parent; a folder in a files pass
        } else if (tooLong) {
            // Where the tree passes the longest path, it is an error on the
            // folder where that part of it starts: nothing below is reached.
            accepted = SkippedOrAborted(ReportError(ERROR_FILENAME_EXCED_RANGE, source, -1, FolderItem));
        } else if (pass == CopyFolders) {
            accepted = MakeFolderOutsideSource(source, target);
        } else {
            accepted = MayEnter(CopySecurity(source, target, FolderItem), source);
        }
        if (accepted == ItemAborts) {
            step = StopTheRun;
        } else if (accepted == ItemDone) {
            FreeMemory(target);
            target = nullptr;
            if (!PutPath(walk.source, static_cast<std::size_t>(prefixLength), name, -1) ||
                !PutPath(walk.source, sourceUnits, u"\\*.*", -1) ||
                !PutPath(walk.destination, folder.destinationUnits, name, -1) ||
                !PutPath(walk.destination, targetUnits, Backslash, -1) ||
                !PushFolder(walk, filesPass, static_cast<WalkPass>(filesPass + 1), static_cast<int>(sourceUnits + 1),
                            targetUnits + 1)) {
                ReportError(ERROR_NOT_ENOUGH_MEMORY, PatternOf(walk, level), prefixLength, FolderItem);
                step = StopTheRun;
            } else {
                step = GoDown;
            }
        }
    } else if (tooLong && (pass == CopyFiles || pass == FileRights)) {
        if (ReportError(ERROR_FILENAME_EXCED_RANGE, source, -1, FileItem) == AbortRun) step = StopTheRun;
    } else if (pass == CopyFiles) {
        if (CopyOneFile(source, target) == AbortRun) step = StopTheRun;
    } else if (pass == FileRights) {
        if (CopySecurity(source, target, FileItem) == ItemAborts) step = StopTheRun;
    }
    FreeMemory(source);
    FreeMemory(target);
    return step;
}
// The paths by which the walk announces files and folders to the layer
// ahead of their turn (PrepareFileCopy, PrepareFolder): a path that does
// not fit is simply not announced.
WCHAR aheadSource[WorkBufferUnits];
WCHAR aheadTarget[WorkBufferUnits];
WCHAR aheadFolderSource[WorkBufferUnits];
WCHAR aheadFolderTarget[WorkBufferUnits];
WIN32_FIND_DATAW aheadFound;

bool JoinInto(WCHAR* out, const WCHAR* first, std::size_t firstCount, const WCHAR* name) {
    if (firstCount >= WorkBufferUnits) return false;
    std::size_t at = 0;
    for (std::size_t i = 0; i < firstCount; ++i) out[at++] = first[i];
    for (std::size_t i = 0; name[i] != 0; ++i) {
        if (at + 1 >= WorkBufferUnits) return false;
        out[at++] = name[i];
    }
    out[at] = 0;
    return true;
}

bool IsFileEntry(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// The files of the copy pass are copied by the layer ahead of their turn,
// up to FilesAheadInFolder of them beyond the one in hand (*ahead: the entry to
// look at next, *announced: how many were announced), unless the run copies
// one file after the other.
void AnnounceAhead(const Entries& entries, std::size_t* ahead, std::size_t* announced, std::size_t handled,
                   const WCHAR* pattern, int prefixLength, const WCHAR* destination) {
    std::size_t destinationLength = UnitCount(destination);
    if (static_cast<std::size_t>(prefixLength) >= WorkBufferUnits || destinationLength >= WorkBufferUnits) return;
    if (*announced >= handled + FilesAheadInFolder / 2) return;  // topped up a few at a time
    while (*ahead < entries.used && *announced < handled + FilesAheadInFolder) {
        std::size_t at = *ahead;
        *ahead = NextEntry(entries, at);
        if (!IsFileEntry(AttributesAt(entries, at))) continue;
        ++*announced;
        const WCHAR* name = NameAt(entries, at);
        if (JoinInto(aheadSource, pattern, static_cast<std::size_t>(prefixLength), name) &&
            JoinInto(aheadTarget, destination, destinationLength, name))
            // Under -o:n and -o:u a name that stands at the destination is
            // left to its turn: mostly it is not copied at all.
            PrepareFileCopy(aheadSource, aheadTarget, RunSettings.workers,
                            NeverOverwrites() || OverwritesChangedOnly());
    }
}

// The folders made ahead that are done with: each whose turn has passed
// without the walk taking it is removed again by the layer.
void GiveUpAhead(Walk& walk, std::size_t i) {
    const FolderAhead& ahead = walk.ahead[i];
    const Folder& owner = walk.folders[ahead.level];
    if (JoinInto(aheadFolderTarget, walk.destination.units, owner.destinationUnits,
                 NameAt(owner.entries, ahead.at)))
        GiveUpPreparedFolder(aheadFolderTarget);
    walk.aheadFiles -= ahead.files;
    for (std::size_t j = i + 1; j < walk.aheadCount; ++j) walk.ahead[j - 1] = walk.ahead[j];
    --walk.aheadCount;
}

// The folders made ahead from the folders at `level` and below, which the
// walk leaves: their turn does not come.
void GiveUpAheadFrom(Walk& walk, std::size_t level) {
    for (std::size_t i = walk.aheadCount; i > 0; --i)
        if (walk.ahead[i - 1].level >= level) GiveUpAhead(walk, i - 1);
    if (walk.nextLevel >= level) walk.stopped = true;
}

// The files of the source folder `aheadFolderSource` (with its last
// backslash, `units` units), whose copy is `aheadFolderTarget` (also), that
// its listing now has, announced up to `room` of them, as the walk lists
// them in its turn (the same -x). Whether it has no folder and every file
// of it was announced (*files of them).
bool AnnounceFolder(std::size_t units, std::size_t targetUnits, std::size_t runUnits, std::size_t room,
                    std::size_t* files, bool newOnly) {
    *files = 0;
    if (units + 3 >= WorkBufferUnits) return false;
    aheadFolderSource[units] = u'*';
    aheadFolderSource[units + 1] = u'.';
    aheadFolderSource[units + 2] = u'*';
    aheadFolderSource[units + 3] = 0;
    HANDLE search = FindFirstFileAheadW(aheadFolderSource, &aheadFound);
    DWORD code = GetLastError();
    aheadFolderSource[units] = 0;
    if (search == INVALID_HANDLE_VALUE) return code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES;
    bool leaf = true;
    bool all = true;
    do {
        const WCHAR* name = aheadFound.cFileName;
        DWORD attributes = aheadFound.dwFileAttributes;
        if (IsDotEntry(name)) continue;
        if (ExcludesItems() && IsExcluded(aheadFolderSource + runUnits, units - runUnits, name)) continue;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            leaf = false;  // its folders come before the folders after it
            continue;
        }
        if (!IsFileEntry(attributes)) continue;
        if (*files >= room) {
            all = false;
            break;
        }
        ++*files;
        if (JoinInto(aheadSource, aheadFolderSource, units, name) &&
            JoinInto(aheadTarget, aheadFolderTarget, targetUnits, name))
            PrepareFileCopy(aheadSource, aheadTarget, RunSettings.workers, newOnly);
    } while (FindNextFileAheadW(search, &aheadFound));
    code = GetLastError();
    bool whole = code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES;
    FindCloseAheadW(search);
    return leaf && all && whole;
}

// Once every file of the folder on top is announced, the folders that come
// next in the walk's order are made ahead and their files announced, while
// the window has room: the folders of its listing in order and, past its
// last one, those after it in the folder above, and so on up. Each is one
// that the walk may enter: not a dot entry, not too long (nor a mount
// point, which is left to its turn). The look goes past a folder only where
// that folder holds no folder and all of its files were announced: the
// copies are announced in the order their turns come.
void LookAhead(Walk& walk) {
    std::size_t top = walk.depth - 1;
    Folder& folder = walk.folders[top];
    if (folder.aheadAt < folder.entries.used || !folder.whole || folder.last != CopyFolders) return;
    if (walk.aheadCount == 0 && walk.lookingFrom != folder.serial) {
        walk.lookingFrom = folder.serial;
        walk.nextLevel = top;
        walk.nextAt = 0;
        walk.stopped = false;
    }
    std::size_t runUnits = static_cast<std::size_t>(walk.folders[0].prefixLength);
    bool newOnly = NeverOverwrites() || OverwritesChangedOnly();
    while (!walk.stopped && walk.aheadCount < FoldersAhead) {
        std::size_t inFolder = folder.announced > folder.handled ? folder.announced - folder.handled : 0;
        if (walk.aheadFiles + inFolder >= FilesAheadOfWalk) return;
        std::size_t room = FilesAheadOfWalk - walk.aheadFiles - inFolder;
        std::size_t level = walk.nextLevel;
        const Folder& owner = walk.folders[level];
        if (walk.nextAt >= owner.entries.used) {
            // Past its last folder: the folders after it in the folder above.
            const Folder* above = level > 0 ? &walk.folders[level - 1] : nullptr;
            if (above == nullptr || above->pass != CopyFolders || !above->whole) {
                walk.stopped = true;
                return;
            }
            walk.nextLevel = level - 1;
            walk.nextAt = above->at;
            continue;
        }
        std::size_t at = walk.nextAt;
        walk.nextAt = NextEntry(owner.entries, at);
        DWORD attributes = AttributesAt(owner.entries, at);
        const WCHAR* name = NameAt(owner.entries, at);
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || IsDotEntry(name)) continue;
        std::size_t nameUnits = UnitCount(name);
        std::size_t sourceUnits = static_cast<std::size_t>(owner.prefixLength) + nameUnits;
        std::size_t targetUnits = owner.destinationUnits + nameUnits;
        if (PastTheLimit(sourceUnits) || PastTheLimit(targetUnits)) continue;  // nothing below it is reached
        // (A path that does not fit the buffers of the look is left to its
        // turn, with everything after it.)
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || sourceUnits + 5 >= WorkBufferUnits ||
            targetUnits + 2 >= WorkBufferUnits ||
            !JoinInto(aheadFolderSource, walk.source.units, static_cast<std::size_t>(owner.prefixLength), name) ||
            !JoinInto(aheadFolderTarget, walk.destination.units, owner.destinationUnits, name) ||
            // Under -m only a folder made now: the mirror removes what an
            // old one holds before any of its files is announced.
            !PrepareFolder(aheadFolderSource, aheadFolderTarget,
                           RunSettings.mirror || newOnly ? TRUE : FALSE)) {
            walk.stopped = true;
            return;
        }
        FolderAhead& ahead = walk.ahead[walk.aheadCount++];
        ahead = FolderAhead{.level = level, .at = at, .files = 0};
        aheadFolderSource[sourceUnits] = u'\\';
        aheadFolderSource[sourceUnits + 1] = 0;
        aheadFolderTarget[targetUnits] = u'\\';
        aheadFolderTarget[targetUnits + 1] = 0;
        bool whole = AnnounceFolder(sourceUnits + 1, targetUnits + 1, runUnits, room, &ahead.files, newOnly);
        walk.aheadFiles += ahead.files;
        if (!whole) walk.stopped = true;
    }
}

// The folder made ahead for the entry `at` of the folder at `level`, whose
// turn comes now: how many of its files were announced, or -1 where none
// was made. Its record stays first until its turn is over (GiveUpAhead).
long TakeAhead(Walk& walk, std::size_t level, std::size_t at) {
    // One whose entry the walk has passed is given up (not to be met).
    while (walk.aheadCount > 0 && walk.ahead[0].level == level && walk.ahead[0].at < at) GiveUpAhead(walk, 0);
    if (walk.aheadCount == 0 || walk.ahead[0].level != level || walk.ahead[0].at != at) return -1;
    long files = static_cast<long>(walk.ahead[0].files);
    walk.aheadFiles -= walk.ahead[0].files;
    walk.ahead[0].files = 0;
    return files;
}

// The files of a folder entered announced before its turn: the walk goes
// on announcing after them.
void AfterAnnouncedBefore(Folder& folder) {
    std::size_t at = 0;
    std::size_t skipped = 0;
    while (at < folder.entries.used && skipped < folder.announcedBefore) {
        DWORD attributes = AttributesAt(folder.entries, at);
        at = NextEntry(folder.entries, at);
        if (IsFileEntry(attributes)) ++skipped;
    }
    folder.aheadAt = at;
    folder.announced = skipped;
    folder.announcedBefore = 0;
}

// The listing of the folder on top, for its passes `first` to `last`. A
// listing that fails or ends early is reported where its first pass ends,
// and the folder is listed anew for the next pass.
void ListFolder(Walk& walk) {
    std::size_t level = walk.depth - 1;
    Folder& folder = walk.folders[level];
    const WCHAR* pattern = PatternOf(walk, level);
    int prefixLength = folder.prefixLength;
    const WCHAR* destination = DestinationOf(walk, level);
    folder.search = FindFirstFileW(pattern, &FindData);
    DWORD code = GetLastError();
    bool whole = code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES;
    bool mirror = folder.first == CopyFiles && RunSettings.mirror;
    if (folder.search == INVALID_HANDLE_VALUE) {
        folder.announcedBefore = 0;
        NextStep result = EndOfListing(code, pattern, prefixLength);
        // A folder that holds nothing at all: under -m so does its copy.
        if (result == GoOn && whole && mirror) result = RemoveStaleItems(Entries(), destination, walk.folders[0].destinationUnits);
        if (result == GoOn && !whole && folder.first < folder.last) {
            folder.first = folder.last;
            folder.pass = folder.last;
            return;
        }
        folder.result = result;
        folder.step = CloseTheListing;
        return;
    }
    // What -x leaves out is not kept, so that no pass and no removal of
    // the mirror meets it; it is counted once, in the run's first listing
    // of the folder.
    std::size_t runUnits = static_cast<std::size_t>(walk.folders[0].prefixLength);
    std::size_t belowUnits = static_cast<std::size_t>(prefixLength) - runUnits;
    bool counted = folder.first == CopyFiles || (RunSettings.rightsOnly && folder.first == FileRights);
    bool room = true;
    do {
        if (ExcludesItems() && IsExcluded(walk.source.units + runUnits, belowUnits, FindData.cFileName)) {
            if (counted) ++RunCounts.excluded;
            continue;
        }
        room = AddEntry(folder.entries);
    } while (room && FindNextFileW(folder.search, &FindData));
    code = room ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    whole = code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES;
    folder.code = code;
    folder.whole = whole;
    NextStep result = GoOn;
    if (!room) {
        ReportError(code, pattern, prefixLength, FolderItem);
        result = AbortRun;
    }
    if (result == GoOn && whole && mirror) result = RemoveStaleItems(folder.entries, destination, walk.folders[0].destinationUnits);
    if (folder.announcedBefore > 0) AfterAnnouncedBefore(folder);
    folder.result = result;
    folder.pass = folder.first;
    folder.at = 0;
    folder.step = result == GoOn ? HandleTheEntries : CloseTheListing;
}

// The entries of the folder on top, from where its pass stands, until the
// pass goes down into a folder or ends.
void HandleEntries(Walk& walk) {
    std::size_t level = walk.depth - 1;
    bool ahead = walk.folders[level].pass == CopyFiles && CopiesAhead();
    while (walk.folders[level].at < walk.folders[level].entries.used) {
        Folder& folder = walk.folders[level];
        std::size_t at = folder.at;
        folder.at = NextEntry(folder.entries, at);
        DWORD attributes = AttributesAt(folder.entries, at);
        if (ahead && IsFileEntry(attributes)) {
            AnnounceAhead(folder.entries, &folder.aheadAt, &folder.announced, folder.handled, walk.source.units,
                          folder.prefixLength, DestinationOf(walk, level));
            ++folder.handled;
            LookAhead(walk);
        }
        long before = -1;
        if (folder.pass == CopyFolders && (attributes & FILE_ATTRIBUTE_DIRECTORY) && walk.aheadCount > 0)
            before = TakeAhead(walk, level, at);
        // The entry's name stays where it is: a folder's listing is kept
        // until it is closed, whatever is pushed above it.
        EntryStep step = HandleEntry(walk, NameAt(folder.entries, at), attributes);
        if (before >= 0) {
            // Its turn is over: a folder made ahead and not taken goes.
            GiveUpAhead(walk, 0);
            if (step == GoDown) walk.folders[walk.depth - 1].announcedBefore = static_cast<std::size_t>(before);
        }
        if (step == GoDown) return;
        if (step == StopTheRun) {
            walk.folders[level].result = AbortRun;
            walk.folders[level].step = CloseTheListing;
            return;
        }
    }
    if (ahead) {
        // Every file of the pass is done: a folder without files looks
        // ahead too.
        walk.folders[level].aheadAt = walk.folders[level].entries.used;
        LookAhead(walk);
    }
    Folder& folder = walk.folders[level];
    if (folder.pass == folder.first) {
        NextStep result = EndOfListing(folder.code, PatternOf(walk, level), folder.prefixLength);
        if (result == GoOn && folder.whole && folder.first < folder.last) {
            folder.pass = folder.last;
            folder.at = 0;
            folder.aheadAt = 0;
            folder.announced = 0;
            folder.handled = 0;
            return;
        }
        folder.result = result;
    }
    folder.step = CloseTheListing;
}

// The end of the listing of the folder on top. True when the folder is
// done (its result is in place); false when it is listed anew for its
// next pass.
bool CloseListing(Walk& walk) {
    std::size_t level = walk.depth - 1;
    // The folders made ahead of entries of this folder or below it that the
    // walk did not reach (the run stops) go before its listing does.
    if (walk.aheadCount > 0 || walk.nextLevel >= level) GiveUpAheadFrom(walk, level);
    Folder& folder = walk.folders[level];
    if (folder.entries.units != nullptr) FreeMemory(folder.entries.units);
    folder.entries = Entries();
    if (folder.search == INVALID_HANDLE_VALUE) return true;
    HANDLE search = folder.search;
    folder.search = INVALID_HANDLE_VALUE;
    if (!FindClose(search)) {
        if (folder.result == GoOn)
            ReportSystemError(GetLastError(), PatternOf(walk, level), folder.prefixLength, FolderItem);
        folder.result = AbortRun;
        return true;
    }
    if (folder.result == GoOn && !folder.whole && folder.first < folder.last) {
        folder.first = folder.last;
        folder.pass = folder.last;
        folder.step = ListTheFolder;
        return false;
    }
    return true;
}

// The passes `first` to `last` over the folder of `pattern` and, depth
// first, over the folders inside it.
NextStep WalkLevel(const WCHAR* pattern, const WCHAR* destination, WalkPass first, WalkPass last) {
    int prefixLength = SplitPath(pattern);
    Walk walk;
    walk.rootPattern = pattern;
    if (!PutPath(walk.source, 0, pattern, prefixLength) || !PutPath(walk.destination, 0, destination, -1) ||
        !PushFolder(walk, first, last, prefixLength, UnitCount(destination))) {
        FreePath(walk.source);
        FreePath(walk.destination);
        ReportError(ERROR_NOT_ENOUGH_MEMORY, pattern, prefixLength, FolderItem);
        return AbortRun;
    }
    NextStep result = GoOn;
    while (walk.depth > 0) {
        FolderStep step = walk.folders[walk.depth - 1].step;
        if (step == ListTheFolder) {
            ListFolder(walk);
            continue;
        }
        if (step == HandleTheEntries) {
            HandleEntries(walk);
            continue;
        }
        if (!CloseListing(walk)) continue;
        // The folder is done: the walk goes on in the folder above it.
        Folder done = walk.folders[--walk.depth];
        result = done.result;
        if (walk.depth == 0) break;
        Folder& above = walk.folders[walk.depth - 1];
        if (result == GoOn && above.pass == CopyFolders) {
            // Its contents are complete: the folder takes its source's
            // times, which nothing later in the run changes. The two
            // folders are its paths without their last backslashes.
            walk.source.units[done.prefixLength - 1] = 0;
            walk.destination.units[done.destinationUnits - 1] = 0;
            result = CopyFolderTimes(walk.source.units, walk.destination.units);
        }
        if (result == AbortRun) {
            above.result = AbortRun;
            above.step = CloseTheListing;
        }
    }
    if (walk.folders != nullptr) FreeMemory(walk.folders);
    FreePath(walk.source);
    FreePath(walk.destination);
    return result;
}

}  // namespace

NextStep WalkTree(const WCHAR* pattern, const WCHAR* destination, WalkPass pass) {
    return WalkLevel(pattern, destination, pass, pass);
}

NextStep WalkTreeTwice(const WCHAR* pattern, const WCHAR* destination, WalkPass filesPass) {
    return WalkLevel(pattern, destination, filesPass, static_cast<WalkPass>(filesPass + 1));
}

bool AddEntry(Entries& entries) {
    std::size_t length = UnitCount(FindData.cFileName);
    std::size_t need = entries.used + length + 3;
    if (need > entries.room) {
        // The listings of every folder in flight are kept at once: they
        // start small, and grow by doubling.
        std::size_t room = entries.room < 64 ? 64 : entries.room * 2;
        while (room < need) room *= 2;
        WCHAR* grown = static_cast<WCHAR*>(AllocateMemory(room * sizeof(WCHAR)));
        if (grown == nullptr) return false;
        for (std::size_t i = 0; i < entries.used; ++i) grown[i] = entries.units[i];
        if (entries.units != nullptr) FreeMemory(entries.units);
        entries.units = grown;
        entries.room = room;
    }
    WCHAR* at = entries.units + entries.used;
    at[0] = static_cast<WCHAR>(FindData.dwFileAttributes & 0xFFFF);
    at[1] = static_cast<WCHAR>(FindData.dwFileAttributes >> 16);
    for (std::size_t i = 0; i <= length; ++i) at[2 + i] = FindData.cFileName[i];
    entries.used = need;
    return true;
}

DWORD AttributesAt(const Entries& entries, std::size_t at) {
    return static_cast<DWORD>(entries.units[at]) | static_cast<DWORD>(entries.units[at + 1]) << 16;
}

const WCHAR* NameAt(const Entries& entries, std::size_t at) {
    return entries.units + at + 2;
}

std::size_t NextEntry(const Entries& entries, std::size_t at) {
    at += 2;
    while (entries.units[at] != 0) ++at;
    return at + 1;
}

bool IsDotEntry(const WCHAR* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

}  // namespace aclone
