// What a volume can keep.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

decltype(&GetVolumeInformationW) windows::volumeInformationHook = nullptr;

BOOL layer::GetVolumeInformationW(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                                  DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                                  DWORD fileSystemNameUnits) {
    if (windows::volumeInformationHook != nullptr)
        return windows::volumeInformationHook(root, volumeName, volumeNameUnits, serialNumber, maxComponentLength,
                                              fileSystemFlags, fileSystemName, fileSystemNameUnits);
    return ::GetVolumeInformationW(Wide(root), Wide(volumeName), volumeNameUnits, serialNumber, maxComponentLength,
                                   fileSystemFlags, Wide(fileSystemName), fileSystemNameUnits);
}

}  // namespace aclone
