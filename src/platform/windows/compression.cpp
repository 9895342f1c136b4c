// Compression control of an open file or folder.
#include "platform/windows/layer.h"

namespace aclone {

// Sends a control code to an open file or folder, through a test's hook while one is set and
// otherwise straight to the system.
decltype(&DeviceIoControl) windows::deviceControlHook = nullptr;

BOOL layer::DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                            DWORD* returnedBytes, OVERLAPPED* overlapped) {
    // The hook's answer goes back unchanged, so the last error is whatever the hook left.
    if (windows::deviceControlHook != nullptr)
        return windows::deviceControlHook(device, code, in, inBytes, out, outBytes, returnedBytes, overlapped);
    return ::DeviceIoControl(device, code, in, inBytes, out, outBytes, returnedBytes,
                             reinterpret_cast<::OVERLAPPED*>(overlapped));
}

}  // namespace aclone
