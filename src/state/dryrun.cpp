// The dry run (-n): the items the run would have made at the destination,
// by their paths, in one hash table on the program's heap. A run that
// makes nothing, and every run without -n, never allocates it. A name that
// the run would have removed needs a note only where the source has it as
// another kind, whose copy then looks there: the mirror removes every other
// name before the files of its folder are copied, and no later step of the
// run looks at it again.
#include "state/dryrun.h"

#include <cstdint>
#include <cstring>

#include "state/memory.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

struct MadeItem {
    std::uint64_t hash;
    WCHAR* path;  // null in a free slot
    std::size_t units;
    bool folder;
    bool removed;  // removed by the mirror, and not made again (yet)
};

MadeItem* madeItems = nullptr;
std::size_t madeSlots = 0;  // a power of two, or 0
std::size_t madeCount = 0;

// The units of `path` that name the item: without a last backslash, but
// for a root ("Z:\").
std::size_t ItemUnits(const WCHAR* path) {
    std::size_t n = UnitCount(path);
    if (n > 3 && path[n - 1] == u'\\') --n;
    return n;
}

std::uint64_t HashOf(const WCHAR* path, std::size_t units) {
    std::uint64_t hash = 0xCBF29CE484222325ULL;
    for (std::size_t i = 0; i < units; ++i) {
        hash ^= static_cast<std::uint64_t>(path[i]);
        hash *= 0x100000001B3ULL;
    }
    return hash;
}

// The slot of the item: its own, or the free one where it would go.
MadeItem* Find(const WCHAR* path, std::size_t units, std::uint64_t hash) {
    std::size_t at = static_cast<std::size_t>(hash ^ (hash >> 29)) & (madeSlots - 1);
    for (;;) {
        MadeItem& slot = madeItems[at];
        if (slot.path == nullptr ||
            (slot.hash == hash && slot.units == units && std::memcmp(slot.path, path, units * sizeof(WCHAR)) == 0))
            return &slot;
        at = (at + 1) & (madeSlots - 1);
    }
}

// The noted item `path` (its first `units` units), or null.
const MadeItem* Noted(const WCHAR* path, std::size_t units) {
    if (madeCount == 0) return nullptr;
    const MadeItem* item = Find(path, units, HashOf(path, units));
    return item->path != nullptr ? item : nullptr;
}

// Room for one more item: the table doubles when it is half full.
bool MakeRoom() {
    if ((madeCount + 1) * 2 <= madeSlots) return true;
    std::size_t slots = madeSlots == 0 ? 64 : madeSlots * 2;
    MadeItem* table = static_cast<MadeItem*>(AllocateMemory(slots * sizeof(MadeItem)));
    if (table == nullptr) return false;
    std::memset(table, 0, slots * sizeof(MadeItem));
    MadeItem* old = madeItems;
    std::size_t oldSlots = madeSlots;
    madeItems = table;
    madeSlots = slots;
    for (std::size_t i = 0; i < oldSlots; ++i)
        if (old[i].path != nullptr) *Find(old[i].path, old[i].units, old[i].hash) = old[i];
    if (old != nullptr) FreeMemory(old);
    return true;
}

}  // namespace

namespace {

bool Note(const WCHAR* path, bool folder, bool removed) {
    std::size_t units = ItemUnits(path);
    std::uint64_t hash = HashOf(path, units);
    if (!MakeRoom()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    MadeItem* slot = Find(path, units, hash);
    if (slot->path == nullptr) {
        WCHAR* copy = static_cast<WCHAR*>(AllocateMemory((units + 1) * sizeof(WCHAR)));
        if (copy == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        std::memcpy(copy, path, units * sizeof(WCHAR));
        copy[units] = 0;
        *slot = MadeItem{hash, copy, units, folder, removed};
        ++madeCount;
    }
    slot->folder = folder;
    slot->removed = removed;
    return true;
}

}  // namespace

bool NoteMadeByDryRun(const WCHAR* path, bool folder) {
    return Note(path, folder, false);
}

bool NoteRemovedByDryRun(const WCHAR* path) {
    return Note(path, false, true);
}

bool MadeByDryRun(const WCHAR* path) {
    const MadeItem* item = Noted(path, ItemUnits(path));
    return item != nullptr && item->folder && !item->removed;
}

DWORD DestinationAttributes(const WCHAR* path) {
    if (RunSettings.dryRun && madeCount > 0) {
        std::size_t units = ItemUnits(path);
        if (const MadeItem* item = Noted(path, units)) {
            if (!item->removed) return item->folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_FILE_ATTRIBUTES;
        }
        std::size_t parent = units;
        while (parent > 0 && path[parent - 1] != u'\\') --parent;
        if (parent > 3) --parent;  // "Z:\a\b" asks of "Z:\a"; "Z:\b" of "Z:\"
        const MadeItem* holder = parent > 0 ? Noted(path, parent) : nullptr;
        if (holder != nullptr && holder->folder) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_FILE_ATTRIBUTES;
        }
    }
    return GetFileAttributesW(path);
}

void ForgetDryRun() {
    for (std::size_t i = 0; i < madeSlots; ++i)
        if (madeItems[i].path != nullptr) FreeMemory(madeItems[i].path);
    if (madeItems != nullptr) FreeMemory(madeItems);
    madeItems = nullptr;
    madeSlots = 0;
    madeCount = 0;
}

}  // namespace aclone
