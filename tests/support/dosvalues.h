// Values of user.DOSATTRIB as file servers write them, built from the
// published layout of the value: a hex text and its NUL, then (each field
// aligned to its size, the block to 4, all little-endian) a 16-bit version,
// the same value as the level of the block, and the block of that version.
// The times are 64-bit counts of 100 ns since 1601, as the block holds them.
#pragma once

#include <cstdint>
#include <string>

namespace aclone::test {

struct DosValue {
    std::string bytes;
    std::size_t field = 0;  // where the attribute field is; 0: no block
};

namespace dosvalue {

inline void Put(std::string& v, std::uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v += static_cast<char>((x >> (8 * i)) & 0xFF);
}

}  // namespace dosvalue

// The binary form of `version` (1 to 5; any other number gives the block
// of version 5) with the attribute word `attrib`, the valid flags `valid`
// (versions 3 to 5; bit 0: the word is valid) and the creation time
// `created`; the other fields hold values of their own, so that a test sees
// any of them move.
inline DosValue DosBinary(const std::string& hexText, unsigned version, std::uint32_t attrib, std::uint32_t valid,
                          std::uint64_t created) {
    using dosvalue::Put;
    DosValue d;
    std::string& v = d.bytes;
    v = hexText;
    v += '\0';
    while (v.size() % 2 != 0) v += '\0';
    Put(v, version, 2);
    Put(v, version, 2);
    while (v.size() % 4 != 0) v += '\0';
    switch (version) {
        case 1:
            d.field = v.size();
            Put(v, attrib, 4);
            Put(v, 0, 4);                     // ea_size
            Put(v, 0x1234, 8);                // size
            Put(v, 0x2000, 8);                // alloc_size
            Put(v, created, 8);
            Put(v, created + 77, 8);          // change_time
            break;
        case 2:
            Put(v, 0, 4);                     // flags
            d.field = v.size();
            Put(v, attrib, 4);
            Put(v, 0, 4);
            Put(v, 0x1234, 8);
            Put(v, 0x2000, 8);
            Put(v, created, 8);
            Put(v, created + 77, 8);
            Put(v, created + 99, 8);          // write_time
            v += "n";                          // the name and its NUL
            v += '\0';
            while (v.size() % 4 != 0) v += '\0';
            break;
        case 3:
            Put(v, valid, 4);
            d.field = v.size();
            Put(v, attrib, 4);
            Put(v, 0, 4);
            Put(v, 0x1234, 8);
            Put(v, 0x2000, 8);
            Put(v, created, 8);
            Put(v, created + 77, 8);
            break;
        case 4:
            Put(v, valid, 4);
            d.field = v.size();
            Put(v, attrib, 4);
            Put(v, created + 55, 8);          // itime
            Put(v, created, 8);
            break;
        default:
            Put(v, valid, 4);
            d.field = v.size();
            Put(v, attrib, 4);
            Put(v, created, 8);
            break;
    }
    return d;
}

// A creation time as file servers keep it (June 2019, to the 100 ns).
constexpr std::uint64_t SomeCreationTime = 132059001831234567ULL;

}  // namespace aclone::test
