// CopyFileW: one item copied to a new name.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL CopyFileW(const WCHAR* existingName, const WCHAR* newName, BOOL failIfExists) {
    if (CallFails(LayerCall::CopyFileW, existingName)) return FALSE;
    return ::CopyFileW(Wide(existingName), Wide(newName), failIfExists);
}

}  // namespace aclone
