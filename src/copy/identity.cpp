// The identity of an item (its volume serial and file index, with its link
// count, attributes and times), read through a handle opened for nothing
// else: the one home of what files, folders, links, the mirror and the
// check of the two run folders compare items by; and the destination
// folders of the run, by their identities, which the walk never enters as
// source folders.
#include <cstdint>
#include <cstring>

#include "copy/copy.h"
#include "state/memory.h"

namespace aclone {

HANDLE OpenForIdentity(const WCHAR* path, LinkRule links) {
    CREATEFILE2_EXTENDED_PARAMETERS parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.dwSize = sizeof parameters;
    parameters.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS | (links == LinkItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return CreateFile2(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, &parameters);
}

bool ItemIdentity(const WCHAR* path, BY_HANDLE_FILE_INFORMATION* identity, LinkRule links) {
    HANDLE item = OpenForIdentity(path, links);
    if (item == INVALID_HANDLE_VALUE) return false;
    bool known = GetFileInformationByHandle(item, identity) != FALSE;
    DWORD code = GetLastError();
    CloseHandle(item);
    if (!known) SetLastError(code);  // the reason, whatever the close did
    return known;
}

bool SameItem(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

namespace {

// The destination folders, in one open-addressed table on the program's
// heap: volume, index and creation time of each (a folder removed during
// the run may give its index to a new one), a free slot all zero.
struct FolderIdentity {
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
    FILETIME created;
    bool used;
};

FolderIdentity* destinationFolders = nullptr;
std::size_t folderSlots = 0;  // a power of two, or 0
std::size_t folderCount = 0;


FolderIdentity* FindFolder(const FolderIdentity& folder) {
    std::size_t at = IdentitySlot(folder.volume, folder.indexHigh, folder.indexLow, folderSlots);
    for (;; at = (at + 1) & (folderSlots - 1)) {
        FolderIdentity& slot = destinationFolders[at];
        if (!slot.used || (slot.volume == folder.volume && slot.indexHigh == folder.indexHigh &&
                           slot.indexLow == folder.indexLow &&
                           slot.created.dwLowDateTime == folder.created.dwLowDateTime &&
                           slot.created.dwHighDateTime == folder.created.dwHighDateTime))
            return &slot;
    }
}

FolderIdentity FolderOf(const BY_HANDLE_FILE_INFORMATION& identity) {
    return FolderIdentity{identity.dwVolumeSerialNumber, identity.nFileIndexHigh, identity.nFileIndexLow,
                          identity.ftCreationTime, true};
}

}  // namespace

std::size_t IdentitySlot(DWORD volume, DWORD indexHigh, DWORD indexLow, std::size_t slots) {
    std::uint64_t key = (static_cast<std::uint64_t>(indexHigh) << 32) | indexLow;
    key ^= static_cast<std::uint64_t>(volume) * 0xC2B2AE3D27D4EB4FULL;
    key *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(key ^ (key >> 31)) & (slots - 1);
}

bool NoteDestinationFolder(const BY_HANDLE_FILE_INFORMATION& identity) {
    FolderIdentity folder = FolderOf(identity);
    if ((folderCount + 1) * 2 > folderSlots) {
        std::size_t slots = folderSlots == 0 ? 64 : folderSlots * 2;
        FolderIdentity* table = static_cast<FolderIdentity*>(AllocateMemory(slots * sizeof(FolderIdentity)));
        if (table == nullptr) return false;
        std::memset(table, 0, slots * sizeof(FolderIdentity));
        FolderIdentity* old = destinationFolders;
        std::size_t oldSlots = folderSlots;
        destinationFolders = table;
        folderSlots = slots;
        for (std::size_t i = 0; i < oldSlots; ++i)
            if (old[i].used) *FindFolder(old[i]) = old[i];
        if (old != nullptr) FreeMemory(old);
    }
    FolderIdentity* slot = FindFolder(folder);
    if (!slot->used) {
        *slot = folder;
        ++folderCount;
    }
    return true;
}

bool IsDestinationFolder(const BY_HANDLE_FILE_INFORMATION& identity) {
    return folderCount > 0 && FindFolder(FolderOf(identity))->used;
}

void ForgetDestinationFolders() {
    if (destinationFolders != nullptr) FreeMemory(destinationFolders);
    destinationFolders = nullptr;
    folderSlots = 0;
    folderCount = 0;
}

}  // namespace aclone
