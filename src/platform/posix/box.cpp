// STUB until implemented: every call fails with 50.
#include "platform/posix/posix.h"

namespace aclone {

int MessageBoxA(HWND, const CHAR*, const CHAR*, UINT) { return 0; }
HWND GetActiveWindow() { return nullptr; }

}  // namespace aclone
