// Any Linux name survives the way to UTF-16 and back byte for byte, and a
// backslash inside a name never turns into a separator.
#include "support.h"
#include "platform/posix/posix.h"

using namespace aclone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t units = posix::DecodeBytes(bytes, size, nullptr, 0, true);
    fuzz::Require(units <= size * 2);
    std::vector<WCHAR> wide(units + 1, 0);
    fuzz::Require(posix::DecodeBytes(bytes, size, wide.data(), units, true) == units);
    for (std::size_t i = 0; i < units; ++i) fuzz::Require(wide[i] != u'\\');
    std::string back;
    posix::EncodeUnits(wide.data(), units, back, '/');
    fuzz::Require(back == std::string(bytes, size));
    return 0;
}
