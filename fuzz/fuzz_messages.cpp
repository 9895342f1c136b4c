// The composition of bilingual texts and box texts: any texts, paths, prefix
// lengths and languages give boxes with nothing read or written out of bounds.
#include <cstring>

#include "support.h"
#include "main/switches.h"
#include "output/output.h"
#include "support/seam.h"

using namespace aclone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t language = fuzz::TakeByte(data, size);
    std::uint8_t prefix = fuzz::TakeByte(data, size);
    std::vector<std::string> parts = fuzz::SplitAtNul(data, size, 6);
    parts.resize(6);

    ResetRunState();
    SeamReset();
    SeamAnswerBoxes({});
    RunSettings.language = fuzz::Setting(language);
    fuzz::AllocateWorkBuffers();

    ShowMessage({.english = parts[0].c_str(), .russian = parts[1].c_str()}, MB_ICONWARNING);

    // A path made of the UTF-16 units of the last part.
    std::u16string path(parts[5].size() / 2, u'\0');
    std::memcpy(path.data(), parts[5].data(), path.size() * 2);
    for (char16_t& c : path)
        if (c == 0) c = u'?';
    int prefixLength = prefix == 0xFF ? -1 : static_cast<int>(prefix % (path.size() + 1));
    ShowPathMessage(path.c_str(), prefixLength, {.english = parts[1].c_str(), .russian = parts[3].c_str()},
                    {.english = parts[2].c_str(), .russian = parts[4].c_str()}, MB_ICONWARNING | MB_OKCANCEL);

    WarnBadSwitch(parts[0].c_str(), (language & 1) != 0 ? BadSwitchValue : UnknownSwitch);

    fuzz::FreeWorkBuffers();
    ResetRunState();
    SeamReset();
    return 0;
}
