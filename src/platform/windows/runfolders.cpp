// The folders of the run: Windows reaches every item by its path, and holds
// nothing. Nor does it copy ahead: every file and folder is made in its
// turn.
#include "platform/windows/layer.h"

namespace aclone {

void OpenRunFolders(const WCHAR*, const WCHAR*) {}

void CloseRunFolders() {}

BOOL PrepareFileCopy(const WCHAR*, const WCHAR*, DWORD, BOOL) {
    return FALSE;
}

BOOL PrepareFolder(const WCHAR*, const WCHAR*, BOOL) {
    return FALSE;
}

void GiveUpPreparedFolder(const WCHAR*) {}

BOOL RightsGivenWithCopy(const WCHAR*, const WCHAR*) {
    return FALSE;
}

}  // namespace aclone
