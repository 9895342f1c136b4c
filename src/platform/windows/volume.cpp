// What a volume can keep (in a file of its own, so that a test build can
// answer it in its place).
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                           DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameUnits) {
    if (SeamFails(SeamCall::GetVolumeInformationW, root)) return FALSE;
    return ::GetVolumeInformationW(Wide(root), Wide(volumeName), volumeNameUnits, serialNumber, maxComponentLength,
                                   fileSystemFlags, Wide(fileSystemName), fileSystemNameUnits);
}

BOOL GetVolumePathNameW(const WCHAR* name, WCHAR* volumePath, DWORD volumePathUnits) {
    if (SeamFails(SeamCall::GetVolumePathNameW, name)) return FALSE;
    return ::GetVolumePathNameW(Wide(name), Wide(volumePath), volumePathUnits);
}

}  // namespace aclone
