// The mount point that holds a path (apart from volume.cpp, which a test
// build replaces).
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL layer::GetVolumePathNameW(const WCHAR* name, WCHAR* volumePath, DWORD volumePathUnits) {
    return ::GetVolumePathNameW(Wide(name), Wide(volumePath), volumePathUnits);
}

}  // namespace aclone
