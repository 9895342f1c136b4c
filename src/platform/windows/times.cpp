// The times of a file or folder.
#include "platform/windows/layer.h"

namespace aclone {

BOOL layer::SetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                        const FILETIME* lastWriteTime) {
    return ::SetFileTime(file, reinterpret_cast<const ::FILETIME*>(creationTime),
                         reinterpret_cast<const ::FILETIME*>(lastAccessTime),
                         reinterpret_cast<const ::FILETIME*>(lastWriteTime));
}

}  // namespace aclone
