// The folders of the run: Windows reaches every item by its path, and holds
// nothing.
#include "platform/windows/layer.h"

namespace aclone {

void OpenRunFolders(const WCHAR*, const WCHAR*) {}

void CloseRunFolders() {}

}  // namespace aclone
