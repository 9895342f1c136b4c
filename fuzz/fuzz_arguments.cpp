// The path arguments: any argument vector gives full paths of the promised
// shape, or a reported failure, with nothing written past the work buffers.
#include "support.h"
#include "main/run.h"
#include "support/seam.h"

using namespace aclone;

namespace {

std::size_t Units(const WCHAR* s) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

bool EndsWith(const WCHAR* s, const std::u16string& tail) {
    std::size_t n = Units(s);
    return n >= tail.size() && std::u16string(s + n - tail.size(), s + n) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t flags = fuzz::TakeByte(data, size);
    std::vector<std::string> args = fuzz::SplitAtNul(data, size, 16);
    std::vector<char*> argv = fuzz::ArgumentVector(args);

    ResetRunState();
    SeamReset();
    SeamAnswerBoxes({});
    SlashSwitches = (flags & 1) != 0;
    fuzz::AllocateWorkBuffers();
    int result = ParsePathArguments(static_cast<int>(argv.size() - 1), argv.data());

    if (result == 0) fuzz::Require(RunStatus != 0);
    if (SourcePattern != nullptr) fuzz::Require(EndsWith(SourcePattern, u"\\*.*"));
    if (DestinationFolder != nullptr) fuzz::Require(EndsWith(DestinationFolder, u"\\"));
    FreeMemory(SourcePattern);
    FreeMemory(DestinationFolder);
    FreeMemory(LogPath);
    fuzz::FreeWorkBuffers();
    ResetRunState();
    SeamReset();
    return 0;
}
