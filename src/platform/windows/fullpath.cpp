// Full path names.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

DWORD GetFullPathNameW(const WCHAR* name, DWORD bufferUnits, WCHAR* buffer, WCHAR** filePart) {
    if (CallFails(LayerCall::GetFullPathNameW, name)) return 0;
    // Passed through as it is: 0 is a failure, and a result above bufferUnits is the size needed.
    return ::GetFullPathNameW(Wide(name), bufferUnits, Wide(buffer), reinterpret_cast<wchar_t**>(filePart));
}

}  // namespace aclone
