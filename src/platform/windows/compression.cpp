// Compression control of an open file or folder (in a file of its own, so
// that a test build can answer it in its place).
#include "platform/windows/layer.h"

namespace aclone {

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                     DWORD* returnedBytes, OVERLAPPED* overlapped) {
    if (CallFails(LayerCall::DeviceIoControl)) return FALSE;
    return ::DeviceIoControl(device, code, in, inBytes, out, outBytes, returnedBytes,
                             reinterpret_cast<::OVERLAPPED*>(overlapped));
}

}  // namespace aclone
