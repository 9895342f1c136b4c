// The identity of an item (its volume serial and file index, with its link
// count, attributes and times), read through a handle opened for nothing
// else: the one home of what files, folders, links, the mirror and the
// check of the two run folders compare items by.
#include <cstring>

#include "copy/copy.h"

namespace aclone {

HANDLE OpenForIdentity(const WCHAR* path, LinkRule links) {
    CREATEFILE2_EXTENDED_PARAMETERS parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.dwSize = sizeof parameters;
    parameters.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS | (links == LinkItself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return CreateFile2(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, &parameters);
}

int ItemIdentity(const WCHAR* path, BY_HANDLE_FILE_INFORMATION* identity, LinkRule links) {
    HANDLE item = OpenForIdentity(path, links);
    if (item == INVALID_HANDLE_VALUE) return 0;
    int known = GetFileInformationByHandle(item, identity) ? 1 : 0;
    DWORD code = GetLastError();
    CloseHandle(item);
    if (!known) SetLastError(code);  // the reason, whatever the close did
    return known;
}

int SameItem(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace aclone
