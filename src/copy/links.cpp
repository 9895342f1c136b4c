// Files with more than one name: the first name the run copies becomes a
// new file, and every other name of the same source file becomes another
// name of that copy, where the copy is still the file the run made and the
// destination's file system can link to it.
//
// The run keeps, for each source file with more than one link that it
// copied, the source's identity (volume serial, file index), the copy's
// identity and the copy's path, in one hash table on the program's heap:
// a tree without such files never allocates it.
#include <cstdint>
#include <cstring>

#include "copy/copy.h"
#include "copy/walk.h"
#include "destination/destination.h"
#include "state/memory.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

struct CopiedFile {
    DWORD volume;  // the source file's identity
    DWORD indexHigh;
    DWORD indexLow;
    DWORD copyVolume;  // the copy's identity when it was made
    DWORD copyIndexHigh;
    DWORD copyIndexLow;
    WCHAR* copy;  // the copy's path; null in a free slot or for a copy no longer there
    bool used;
};

CopiedFile* copiedFiles = nullptr;
std::size_t copiedSlots = 0;  // a power of two, or 0
std::size_t copiedCount = 0;

const WCHAR TemporarySuffix[] = u".aclone-link";

// The slot of the source file `source`: its own, or the free one where it
// would go.
CopiedFile* Find(const BY_HANDLE_FILE_INFORMATION& source) {
    if (copiedSlots == 0) return nullptr;
    std::size_t at = IdentitySlot(source.dwVolumeSerialNumber, source.nFileIndexHigh, source.nFileIndexLow, copiedSlots);
    for (;;) {
        CopiedFile& slot = copiedFiles[at];
        if (!slot.used || (slot.volume == source.dwVolumeSerialNumber && slot.indexHigh == source.nFileIndexHigh &&
                           slot.indexLow == source.nFileIndexLow))
            return &slot;
        at = (at + 1) & (copiedSlots - 1);
    }
}

// Room for one more file: the table doubles when it is half full. False
// when the heap has no room for it.
bool MakeRoom() {
    if ((copiedCount + 1) * 2 <= copiedSlots) return true;
    std::size_t slots = copiedSlots == 0 ? 64 : copiedSlots * 2;
    CopiedFile* table = static_cast<CopiedFile*>(AllocateMemory(slots * sizeof(CopiedFile)));
    if (table == nullptr) return false;
    std::memset(table, 0, slots * sizeof(CopiedFile));
    for (std::size_t i = 0; i < copiedSlots; ++i) {
        if (!copiedFiles[i].used) continue;
        std::size_t at = IdentitySlot(copiedFiles[i].volume, copiedFiles[i].indexHigh, copiedFiles[i].indexLow, slots);
        while (table[at].used) at = (at + 1) & (slots - 1);
        table[at] = copiedFiles[i];
    }
    if (copiedFiles != nullptr) FreeMemory(copiedFiles);
    copiedFiles = table;
    copiedSlots = slots;
    return true;
}

// Whether the item `path` is the copy that `entry` records.
bool IsTheCopy(const WCHAR* path, const CopiedFile& entry) {
    BY_HANDLE_FILE_INFORMATION seen;
    return ItemIdentity(path, &seen) && seen.dwVolumeSerialNumber == entry.copyVolume &&
           seen.nFileIndexHigh == entry.copyIndexHigh && seen.nFileIndexLow == entry.copyIndexLow;
}

}  // namespace

bool HasOtherNames(const BY_HANDLE_FILE_INFORMATION& source) {
    return source.nNumberOfLinks > 1 &&
           (source.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool LinkToCopy(const BY_HANDLE_FILE_INFORMATION& source, const WCHAR* destination, bool replace) {
    CopiedFile* entry = Find(source);
    if (entry == nullptr || !entry->used || entry->copy == nullptr) return false;
    // Under -n the copy is a note, without an identity to look at: the new
    // name is a note too, and a name that stands stays one. The run's own
    // log is never replaced by a link (nor by the copy that follows, which
    // then fails as in the run).
    if (RunSettings.dryRun) {
        if (replace) return !IsRunLog(destination);
        return MakeSecondName(destination, entry->copy) != FALSE;
    }
    if (!IsTheCopy(entry->copy, *entry)) {
        // Changed or gone since the run made it: the next copy takes its place.
        FreeMemory(entry->copy);
        entry->copy = nullptr;
        return false;
    }
    if (!replace) {
        // The new name, then a look at what it names: a copy renamed over
        // meanwhile gets no name here.
        if (!MakeSecondName(destination, entry->copy)) return false;
        if (IsTheCopy(destination, *entry)) return true;
        RemoveDestinationItem(destination, false, false);
        return false;
    }
    // A file stands at the name: the link is made beside it and renamed
    // over it, so that the old file stays until the link takes its place.
    WCHAR* temporary = JoinPath(destination, -1, TemporarySuffix, -1, nullptr, 0);
    if (temporary == nullptr) return false;
    bool linked = false;
    if (MakeSecondName(temporary, entry->copy)) {
        bool moved = false;
        if (IsTheCopy(temporary, *entry)) {
            // A name that already is one of the copy stays (a rename
            // between two names of one file would change nothing).
            linked = IsTheCopy(destination, *entry);
            if (!linked) linked = moved = PutInPlace(temporary, destination) != FALSE;
        }
        if (!moved) RemoveDestinationItem(temporary, false, false);
    }
    FreeMemory(temporary);
    return linked;
}

NotedCopy NotedCopyOf(const BY_HANDLE_FILE_INFORMATION& source, const WCHAR* destination) {
    CopiedFile* entry = Find(source);
    if (entry == nullptr || !entry->used || entry->copy == nullptr) return NoCopyNoted;
    BY_HANDLE_FILE_INFORMATION seen;
    if (!ItemIdentity(destination, &seen)) return OtherCopyNoted;
    if (RunSettings.dryRun) {
        // A note without an identity: the copy is asked for its own.
        BY_HANDLE_FILE_INFORMATION copy;
        return ItemIdentity(entry->copy, &copy) && SameItem(copy, seen) ? IsNotedCopy : OtherCopyNoted;
    }
    if (!IsTheCopy(entry->copy, *entry)) {
        // Changed or gone since the run noted it: another copy may take its place.
        FreeMemory(entry->copy);
        entry->copy = nullptr;
        return NoCopyNoted;
    }
    return seen.dwVolumeSerialNumber == entry->copyVolume && seen.nFileIndexHigh == entry->copyIndexHigh &&
                   seen.nFileIndexLow == entry->copyIndexLow
               ? IsNotedCopy
               : OtherCopyNoted;
}

void RememberCopy(const BY_HANDLE_FILE_INFORMATION& source, const WCHAR* destination) {
    if (!MakeRoom()) return;
    CopiedFile* entry = Find(source);
    if (entry->used && entry->copy != nullptr) return;  // the first copy stays the one to link to
    // Under -n the copy is a note, without an identity of its own.
    BY_HANDLE_FILE_INFORMATION copy = {};
    if (!RunSettings.dryRun && !ItemIdentity(destination, &copy)) return;
    WCHAR* path = JoinPath(destination, -1, nullptr, 0, nullptr, 0);
    if (path == nullptr) return;
    if (!entry->used) ++copiedCount;
    entry->used = true;
    entry->volume = source.dwVolumeSerialNumber;
    entry->indexHigh = source.nFileIndexHigh;
    entry->indexLow = source.nFileIndexLow;
    entry->copyVolume = copy.dwVolumeSerialNumber;
    entry->copyIndexHigh = copy.nFileIndexHigh;
    entry->copyIndexLow = copy.nFileIndexLow;
    entry->copy = path;
}

void ForgetCopies() {
    for (std::size_t i = 0; i < copiedSlots; ++i)
        if (copiedFiles[i].copy != nullptr) FreeMemory(copiedFiles[i].copy);
    if (copiedFiles != nullptr) FreeMemory(copiedFiles);
    copiedFiles = nullptr;
    copiedSlots = 0;
    copiedCount = 0;
}

}  // namespace aclone
