// Full path names.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

// Makes a full path of a name; the system's length, or 0 on failure, is returned unchanged.
DWORD layer::GetFullPathNameW(const WCHAR* name, DWORD bufferUnits, WCHAR* buffer, WCHAR** filePart) {
    return ::GetFullPathNameW(Wide(name), bufferUnits, Wide(buffer), reinterpret_cast<wchar_t**>(filePart));
}

}  // namespace aclone
