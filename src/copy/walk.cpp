// The tree walk: a folder is listed once for a pair of passes over it, its
// files first, then its folders and, depth first, what is inside them. In
// the copy pass the files of a folder are announced to the layer a little
// ahead of their turn, so that it may copy them meanwhile; each is still
// copied, decided and written in its turn, one after the other. Under -m
// the copy pass first removes from the destination folder what its source
// listing lacks, once that listing is whole.
#include "copy/walk.h"

#include "copy/copy.h"
#include "errors/report.h"
#include "security/security.h"
#include "state/buffers.h"
#include "state/memory.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

const WCHAR AllEntries[] = u"\\*.*";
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

// A folder entry of a folder pass: `accepted` is what MakeFolder or
// CopySecurity answered. On ItemDone the walk descends, files first; in the
// copy passes the folder then takes its source's times. *source and
// *destination are freed here when the descent takes their place.
NextStep Descend(ItemOutcome accepted, const WCHAR* pattern, int prefixLength, const WCHAR* destination,
                 const WCHAR* name, WalkPass filesPass, WCHAR** source, WCHAR** target) {
    if (accepted == ItemAborts) return AbortRun;
    if (accepted == ItemSkipped) return GoOn;
    FreeMemory(*target);
    *target = nullptr;
    WCHAR* subPattern = JoinPath(pattern, prefixLength, name, -1, AllEntries, -1);
    WCHAR* subDestination = JoinPath(destination, -1, name, -1, Backslash, -1);
    if (subPattern == nullptr || subDestination == nullptr) {
        FreeMemory(subPattern);
        FreeMemory(subDestination);
        ReportError(ERROR_NOT_ENOUGH_MEMORY, pattern, prefixLength, FolderItem);
        return AbortRun;
    }
    FreeMemory(*source);
    *source = nullptr;
    NextStep result = WalkTreeTwice(subPattern, subDestination, filesPass);
    if (result == GoOn && filesPass == CopyFiles) {
        // Its contents are complete: the folder takes its source's times,
        // which nothing later in the run changes. The two folders are the
        // paths of the descent without their last parts ("\*.*", "\").
        subPattern[SplitPath(subPattern) - 1] = 0;
        subDestination[SplitPath(subDestination) - 1] = 0;
        result = CopyFolderTimes(subPattern, subDestination);
    }
    FreeMemory(subPattern);
    FreeMemory(subDestination);
    return result;
}

// The entry `name` of kind `attributes`.
NextStep HandleEntry(const WCHAR* pattern, int prefixLength, const WCHAR* destination, WalkPass pass,
                     const WCHAR* name, DWORD attributes) {
    WCHAR* source = JoinPath(pattern, prefixLength, name, -1, nullptr, 0);
    WCHAR* target = JoinPath(destination, -1, name, -1, nullptr, 0);
    NextStep goOn = GoOn;
    if (source == nullptr || target == nullptr) {
        ReportError(ERROR_NOT_ENOUGH_MEMORY, pattern, prefixLength, FolderItem);
        goOn = AbortRun;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (IsDotEntry(name)) {
            // the folder itself and its parent
        } else if (pass == CopyFolders) {
            goOn = Descend(MakeFolderOutsideSource(source, target), pattern, prefixLength, destination, name,
                           CopyFiles, &source, &target);
        } else if (pass == FolderRights) {
            goOn = Descend(MayEnter(CopySecurity(source, target, FolderItem), source), pattern, prefixLength,
                           destination, name, FileRights, &source, &target);
        }
    } else if (pass == CopyFiles) {
        if (CopyOneFile(source, target) == AbortRun) goOn = AbortRun;
    } else if (pass == FileRights) {
        if (CopySecurity(source, target, FileItem) == ItemAborts) goOn = AbortRun;
    }
    FreeMemory(source);
    FreeMemory(target);
    return goOn;
}

// How many files of a level the walk announces to the layer ahead of their
// turn (PrepareFileCopy), and the paths it announces them by (a path that
// does not fit is simply not announced).
constexpr std::size_t FilesAhead = 32;
WCHAR aheadSource[WorkBufferUnits];
WCHAR aheadTarget[WorkBufferUnits];

bool JoinInto(WCHAR* out, const WCHAR* first, std::size_t firstCount, const WCHAR* name) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < firstCount; ++i) out[at++] = first[i];
    for (std::size_t i = 0; name[i] != 0; ++i) {
        if (at + 1 >= WorkBufferUnits) return false;
        out[at++] = name[i];
    }
    out[at] = 0;
    return true;
}

// The files of the copy pass are copied by the layer ahead of their turn,
// up to FilesAhead of them beyond the one in hand (*ahead: the entry to
// look at next, *announced: how many were announced), unless the run copies
// one file after the other.
void AnnounceAhead(const Entries& entries, std::size_t* ahead, std::size_t* announced, std::size_t handled,
                   const WCHAR* pattern, int prefixLength, const WCHAR* destination) {
    std::size_t destinationLength = UnitCount(destination);
    if (static_cast<std::size_t>(prefixLength) >= WorkBufferUnits || destinationLength >= WorkBufferUnits) return;
    if (*announced >= handled + FilesAhead / 2) return;  // topped up a few at a time
    while (*ahead < entries.used && *announced < handled + FilesAhead) {
        std::size_t at = *ahead;
        *ahead = NextEntry(entries, at);
        if (AttributesAt(entries, at) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        ++*announced;
        const WCHAR* name = entries.units + at + 2;
        if (JoinInto(aheadSource, pattern, static_cast<std::size_t>(prefixLength), name) &&
            JoinInto(aheadTarget, destination, destinationLength, name))
            // Under -o:n and -o:u a name that stands at the destination is
            // left to its turn: mostly it is not copied at all.
            PrepareFileCopy(aheadSource, aheadTarget, RunSettings.workers,
                            NeverOverwrites() || OverwritesChangedOnly());
    }
}

// One pass over the listed entries.
NextStep WalkEntries(const Entries& entries, const WCHAR* pattern, int prefixLength, const WCHAR* destination,
                     WalkPass pass) {
    bool ahead = pass == CopyFiles && RunSettings.workers != 1 && !RunSettings.dryRun;
    std::size_t aheadAt = 0;
    std::size_t announced = 0;
    std::size_t handled = 0;
    for (std::size_t at = 0; at < entries.used; at = NextEntry(entries, at)) {
        DWORD attributes = AttributesAt(entries, at);
        bool file = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
        if (ahead && file) {
            AnnounceAhead(entries, &aheadAt, &announced, handled, pattern, prefixLength, destination);
            ++handled;
        }
        if (HandleEntry(pattern, prefixLength, destination, pass, entries.units + at + 2, attributes) == AbortRun)
            return AbortRun;
    }
    return GoOn;
}

// The passes `first` to `last` (the files and the folders pass, or one of
// them) over the folder of `pattern`, on one listing of it. A listing that
// fails or ends early is reported where its first pass ends, and the folder
// is listed anew for the next pass.
NextStep WalkLevel(const WCHAR* pattern, const WCHAR* destination, WalkPass first, WalkPass last) {
    int prefixLength = SplitPath(pattern);
    HANDLE search = FindFirstFileW(pattern, &FindData);
    DWORD code = GetLastError();
    bool whole = code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES;
    bool mirror = first == CopyFiles && RunSettings.mirror;
    if (search == INVALID_HANDLE_VALUE) {
        NextStep result = EndOfListing(code, pattern, prefixLength);
        // A folder that holds nothing at all: under -m so does its copy.
        if (result == GoOn && whole && mirror) result = RemoveStaleItems(Entries(), destination);
        if (result == GoOn && !whole && first < last) return WalkLevel(pattern, destination, last, last);
        return result;
    }
    Entries entries;
    bool room = true;
    do {
        room = AddEntry(entries);
    } while (room && FindNextFileW(search, &FindData));
    code = room ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    whole = code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES;
    NextStep result = GoOn;
    if (!room) {
        ReportError(code, pattern, prefixLength, FolderItem);
        result = AbortRun;
    }
    if (result == GoOn && whole && mirror) result = RemoveStaleItems(entries, destination);
    if (result == GoOn) result = WalkEntries(entries, pattern, prefixLength, destination, first);
    if (result == GoOn) result = EndOfListing(code, pattern, prefixLength);
    if (result == GoOn && whole && first < last)
        result = WalkEntries(entries, pattern, prefixLength, destination, last);
    if (entries.units != nullptr) FreeMemory(entries.units);
    if (!FindClose(search)) {
        if (result == GoOn) ReportSystemError(GetLastError(), pattern, prefixLength, FolderItem);
        return AbortRun;
    }
    if (result == GoOn && !whole && first < last) return WalkLevel(pattern, destination, last, last);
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
        std::size_t room = entries.room < 1024 ? 1024 : entries.room * 2;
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

std::size_t NextEntry(const Entries& entries, std::size_t at) {
    at += 2;
    while (entries.units[at] != 0) ++at;
    return at + 1;
}

bool IsDotEntry(const WCHAR* name) {
    return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

}  // namespace aclone
