// The full path of any UTF-16 text into a buffer of any size: the Win32 size
// contract holds and nothing is written past the buffer or when it is too small.
#include <cstring>

#include "support.h"

using namespace aclone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t lo = fuzz::TakeByte(data, size);
    std::uint8_t hi = fuzz::TakeByte(data, size);
    DWORD bufferUnits = static_cast<DWORD>(((hi << 8) | lo) % 6000);

    std::u16string name(size / 2, u'\0');
    std::memcpy(name.data(), data, name.size() * 2);
    for (char16_t& c : name)
        if (c == 0) c = u'x';

    std::vector<WCHAR> buffer(bufferUnits + 1, u'#');  // one guard unit
    WCHAR* filePart = nullptr;
    DWORD n = GetFullPathNameW(name.c_str(), bufferUnits, buffer.data(), &filePart);
    fuzz::Require(buffer[bufferUnits] == u'#');
    if (n == 0) {
        fuzz::Require(GetLastError() != 0);
    } else if (n < bufferUnits) {
        fuzz::Require(buffer[n] == 0);
        for (DWORD i = 0; i < n; ++i) fuzz::Require(buffer[i] != 0);
        if (filePart != nullptr) fuzz::Require(filePart >= buffer.data() && filePart <= buffer.data() + n);
    } else {
        for (DWORD i = 0; i < bufferUnits; ++i) fuzz::Require(buffer[i] == u'#');
    }
    return 0;
}
