// Test build of aclone.exe for the smoke suite under Wine: the same program
// and entry point, with the two platform answers that Wine cannot give
// filled in through the Windows layer's hooks, so that a copy run goes past
// the volume check and through every pass on Wine's real files, folders and
// security calls.
//
// Wine keeps no per-file compression: its volumes do not report
// FILE_FILE_COMPRESSION, FSCTL_GET_COMPRESSION fails with 50 and
// FSCTL_SET_COMPRESSION with 5, even to "uncompressed". Here a volume that Wine reports with persistent access lists
// also reports per-file compression, every item reads as uncompressed, and
// setting "uncompressed" (nothing to do) succeeds. Asking for compression
// still fails as Wine fails it. Everything else is the real layer.
#include "platform/windows/layer.h"

#include <cstring>

namespace aclone {
namespace {

using windows::Wide;

BOOL VolumeInformation(const WCHAR* root, WCHAR* volumeName, DWORD volumeNameUnits, DWORD* serialNumber,
                       DWORD* maxComponentLength, DWORD* fileSystemFlags, WCHAR* fileSystemName,
                       DWORD fileSystemNameUnits) {
    BOOL ok = ::GetVolumeInformationW(Wide(root), Wide(volumeName), volumeNameUnits, serialNumber, maxComponentLength,
                                      fileSystemFlags, Wide(fileSystemName), fileSystemNameUnits);
    if (ok && fileSystemFlags != nullptr && (*fileSystemFlags & FILE_PERSISTENT_ACLS) != 0)
        *fileSystemFlags |= FILE_FILE_COMPRESSION;
    return ok;
}

BOOL DeviceControl(HANDLE device, DWORD code, void* in, DWORD inBytes, void* out, DWORD outBytes,
                   DWORD* returnedBytes, OVERLAPPED* overlapped) {
    if (::DeviceIoControl(device, code, in, inBytes, out, outBytes, returnedBytes,
                          reinterpret_cast<::OVERLAPPED*>(overlapped)))
        return TRUE;
    DWORD failure = ::GetLastError();
    USHORT none = COMPRESSION_FORMAT_NONE;
    if (code == FSCTL_GET_COMPRESSION && failure == ERROR_NOT_SUPPORTED && out != nullptr && outBytes >= sizeof none) {
        std::memcpy(out, &none, sizeof none);
        if (returnedBytes != nullptr) *returnedBytes = sizeof none;
        ::SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (code == FSCTL_SET_COMPRESSION && in != nullptr && inBytes >= sizeof none &&
        std::memcmp(in, &none, sizeof none) == 0) {
        if (returnedBytes != nullptr) *returnedBytes = 0;
        ::SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    ::SetLastError(failure);
    return FALSE;
}

bool SetHooks() {
    windows::volumeInformationHook = VolumeInformation;
    windows::deviceControlHook = DeviceControl;
    return true;
}

// Set before the program starts: this file is linked as an object of its
// own, so its initializers run.
[[maybe_unused]] const bool hooksSet = SetHooks();

}  // namespace
}  // namespace aclone
