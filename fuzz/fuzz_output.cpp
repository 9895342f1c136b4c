// The output conversion: any text or path written to a channel that is no
// disk (a character device) in a locale with another character set is
// converted in pieces inside the OEM buffer and never overruns it.
#include <clocale>
#include <cstring>

#include "support.h"
#include "output/output.h"
#include "support/seam.h"

using namespace aclone;

namespace {
char16_t devNull[] = u"Z:\\dev\\null";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::setlocale(LC_ALL, "ru_RU.KOI8-R") == nullptr) std::setlocale(LC_ALL, "C");
    ResetRunState();
    fuzz::AllocateWorkBuffers();
    LogPath = devNull;
    fuzz::Require(OpenOutput() == 1);
    fuzz::Require(!OutputChannel.toDisk);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t language = fuzz::TakeByte(data, size);
    std::uint8_t prefix = fuzz::TakeByte(data, size);
    RunSettings.language = fuzz::Setting(language);

    std::string text(reinterpret_cast<const char*>(data), size);
    text.erase(std::strlen(text.c_str()));
    WriteText(text.c_str(), (language & 1) != 0 ? EndOfLine : MidLine);

    std::u16string path(size / 2, u'\0');
    std::memcpy(path.data(), data, path.size() * 2);
    for (char16_t& c : path)
        if (c == 0) c = u'.';
    WritePath(path.c_str(), EndOfLine);
    int prefixLength = prefix == 0xFF ? -1 : static_cast<int>(prefix % (path.size() + 1));
    LogPathLine(path.c_str(), prefixLength, {.english = "A: ", .russian = "\xd0\x91: "},
                {.english = " - a", .russian = " - \xd0\xb1"});
    return 0;
}
