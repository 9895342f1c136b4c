// The splitting of a command line: any line, with or without double-byte
// characters, gives arguments inside the given storage and argument slots.
#include <cstring>

#include "main/run.h"
#include "support.h"

using namespace aclone;

namespace {
// Lead bytes of a double-byte code page of the Shift-JIS shape.
bool LeadByte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t flags = fuzz::TakeByte(data, size);
    std::uint8_t slots = fuzz::TakeByte(data, size);
    std::string line(reinterpret_cast<const char*>(data), size);
    line.erase(std::strlen(line.c_str()));

    int maxArgs = slots % 40;
    std::vector<char> out(line.size() + 1, '#');
    std::vector<char*> argv(static_cast<std::size_t>(maxArgs) + 1, nullptr);
    int n = SplitCommandLine(line.c_str(), out.data(), argv.data(), maxArgs, (flags & 1) ? LeadByte : nullptr);
    fuzz::Require(n >= 0 && n <= maxArgs);
    for (int i = 0; i < n; ++i) {
        fuzz::Require(argv[i] >= out.data() && argv[i] < out.data() + out.size());
        fuzz::Require(std::memchr(argv[i], 0, static_cast<std::size_t>(out.data() + out.size() - argv[i])) != nullptr);
    }
    return 0;
}
