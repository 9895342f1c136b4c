// Any block handed to SetFileSecurityW is either read as a whole descriptor
// or refused with 87, without a read outside it. The block's own total
// length is made to match the input, as it always does for a block that
// GetFileSecurityW built; the item named does not exist, so a block that is
// accepted changes nothing and fails with 2.
#include <cstring>

#include "support.h"
#include "platform/win32.h"

using namespace aclone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8 || size > (1u << 20)) return 0;
    std::vector<std::uint8_t> block(data, data + size);
    std::uint32_t total = static_cast<std::uint32_t>(size);
    std::memcpy(block.data(), "LXSD", 4);
    std::memcpy(block.data() + 4, &total, 4);
    SetLastError(0);
    BOOL ok = SetFileSecurityW(u"Z:\\nonexistent-aclone-fuzz\\item", 15, block.data());
    fuzz::Require(!ok);
    DWORD code = GetLastError();
    fuzz::Require(code == ERROR_INVALID_PARAMETER || code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND);
    return 0;
}
