// What a volume can keep (in a file of its own, so that a test build can
// answer it in its place).
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameUnits) {
    if (CallFails(LayerCall::GetVolumeInformationW, root)) return FALSE;
    return ::GetVolumeInformationW(Wide(root), Wide(volumeName), volumeNameUnits, serialNumber, maxComponentLength,
                                   fileSystemFlags, Wide(fileSystemName), fileSystemNameUnits);
}

}  // namespace aclone
