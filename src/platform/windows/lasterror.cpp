// The last error of the calling thread.
#include "platform/windows/layer.h"

namespace aclone {

DWORD GetLastError() {
    return ::GetLastError();
}

void SetLastError(DWORD code) {
    ::SetLastError(code);
}

}  // namespace aclone
