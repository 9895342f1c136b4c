// The attribute word kept in the extended attribute user.DOSATTRIB.
//
// File servers that serve Linux folders to Windows clients keep the word
// there, in one of these forms:
//
//   - the text "0x" + hex digits, with or without a NUL after it;
//   - the binary form: a NUL-ended hex text (which may be empty), then, laid
//     out as in an NDR stream (each field aligned to its size, the block to
//     4), a 16-bit version, the same value again as the level of the block,
//     and the information block of that version, all little-endian:
//       1: attrib, ea_size, size (64), alloc_size (64), create_time (64),
//          change_time (64)
//       2: flags, attrib, ea_size, size, alloc_size, create_time,
//          change_time, write_time (all 64 but the first three), name
//       3: valid_flags, attrib, ea_size, size, alloc_size, create_time,
//          change_time
//       4: valid_flags, attrib, itime (64), create_time (64)
//       5: valid_flags, attrib, create_time (64)
//     where bit 0 of valid_flags says that attrib holds the word.
//
// The word is read from attrib in versions 1 and 2, and in 4 and 5 where
// valid_flags says so (else from the hex text); in version 3 from the hex
// text (from attrib where the text holds none). Any other version, or a
// block cut short, is read by its hex text alone.
//
// Whoever wrote the value, it is the item's record on the file server: its
// creation time among others. So the layer never rewrites a value beyond
// the word. Where the word changes, the place it is read from (and the
// other one, where that holds the very same word) gets the new settable
// bits and keeps its other bits (a file's read-only bit among them: the
// file's mode is that bit); the hex text keeps its width (it grows only for
// a word that needs more digits), its case and what follows it; a binary
// value keeps its version and block. A value the layer cannot read is left
// as it is. A value in the layer's own form (the text "0x" + lower-case hex
// without leading zeros, no NUL) is written in that form, and removed when
// no bit is left. So whenever an item ends with the word its value had,
// the value is what it was, byte for byte.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/items.h"

namespace aclone::posix {

const char DosAttributeName[] = "user.DOSATTRIB";

namespace {

// The longest value this program reads: the binary forms are well below it.
constexpr std::size_t DosValueBytes = 256;

// The hex text "0x1f" (or "0X1F"), 1 to 8 digits; false when it is not one.
bool ParseHexText(const unsigned char* text, std::size_t n, DWORD* word) {
    if (n < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    if (n > 2 + 8) return false;
    DWORD value = 0;
    for (std::size_t i = 2; i < n; ++i) {
        unsigned char c = text[i];
        DWORD digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = (value << 4) | digit;
    }
    *word = value;
    return true;
}

std::size_t Align(std::size_t offset, std::size_t to) {
    return (offset + to - 1) / to * to;
}

std::uint32_t Little16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

std::uint32_t Little32(const unsigned char* p) {
    return Little16(p) | Little16(p + 2) << 16;
}

void PutLittle32(unsigned char* p, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(x >> (8 * i));
}

// Where a value keeps its attribute word.
struct DosLayout {
    bool readable = false;
    DWORD word = 0;            // the word it gives (all its bits)
    std::size_t textEnd = 0;   // the length of the hex text: up to its NUL, or the whole value
    bool textHolds = false;    // the hex text is "0x" + digits: a word
    DWORD textWord = 0;
    bool binary = false;       // a version and a block follow the text
    bool known = false;        // of a version listed above, with its whole block
    std::size_t header = 0;    // where the version is
    std::size_t block = 0;     // where the block is
    std::size_t field = 0;     // where attrib is, when it holds the word; 0: it does not
};

// The fixed part of the block of each version (1 to 5).
constexpr std::size_t BlockBytes[] = {0, 40, 52, 44, 24, 16};

DosLayout LayoutOf(const unsigned char* value, std::size_t bytes) {
    DosLayout l;
    while (l.textEnd < bytes && value[l.textEnd] != 0) ++l.textEnd;
    l.textHolds = ParseHexText(value, l.textEnd, &l.textWord);
    std::size_t header = Align(l.textEnd + 1, 2);
    if (l.textEnd + 1 >= bytes || header + 4 > bytes) {
        // The text form, with or without its NUL (and what little may follow).
        l.readable = l.textHolds;
        l.word = l.textWord;
        return l;
    }
    l.binary = true;
    l.header = header;
    std::uint32_t version = Little16(value + header);
    std::uint32_t level = Little16(value + header + 2);
    l.block = Align(header + 4, 4);
    l.known = version >= 1 && version <= 5 && level == version && l.block + BlockBytes[version] <= bytes;
    if (!l.known) {
        l.readable = l.textHolds;
        l.word = l.textWord;
        return l;
    }
    if (version == 1) {
        l.field = l.block;
    } else if (version == 2 || (Little32(value + l.block) & 0x1) != 0) {
        l.field = l.block + 4;
    }
    bool fromText = version == 3 ? l.textHolds : l.field == 0 && l.textHolds;
    if (fromText) {
        l.readable = true;
        l.word = l.textWord;
    } else if (l.field != 0) {
        l.readable = true;
        l.word = Little32(value + l.field);
    }
    return l;
}

// Whether the value is the layer's own form of its word.
bool OwnForm(const unsigned char* value, std::size_t bytes, const DosLayout& l) {
    if (l.binary || !l.textHolds || l.textEnd != bytes) return false;
    char own[16];
    std::size_t n = FormatDosAttributes(l.textWord, own);
    return n == bytes && std::memcmp(own, value, n) == 0;
}

// The word `word` as `digits` hex digits (at least as many as it needs), in
// upper case when `upper`.
std::size_t HexDigits(DWORD word, std::size_t digits, bool upper, unsigned char* out) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::size_t needed = 1;
    while (needed < 8 && (word >> (4 * needed)) != 0) ++needed;
    if (digits < needed) digits = needed;
    for (std::size_t i = 0; i < digits; ++i)
        out[i] = static_cast<unsigned char>(set[(word >> (4 * (digits - 1 - i))) & 0xF]);
    return digits;
}

}  // namespace

bool ParseDosAttributes(const unsigned char* value, std::size_t bytes, DWORD* word) {
    DosLayout l = LayoutOf(value, bytes);
    if (!l.readable) return false;
    *word = l.word;
    return true;
}

std::size_t FormatDosAttributes(DWORD word, char* out) {
    static const char digits[] = "0123456789abcdef";
    char reversed[8];
    std::size_t n = 0;
    do {
        reversed[n++] = digits[word & 0xF];
        word >>= 4;
    } while (word != 0);
    out[0] = '0';
    out[1] = 'x';
    for (std::size_t i = 0; i < n; ++i) out[2 + i] = reversed[n - 1 - i];
    return 2 + n;
}

DosChange ChangeDosAttributes(const unsigned char* value, std::size_t bytes, bool present, DWORD word, bool file,
                              unsigned char* out, std::size_t* length) {
    // A file's read-only bit is its mode: what the value says of it stays.
    DWORD owned = file ? SettableAttributes & ~FILE_ATTRIBUTE_READONLY : SettableAttributes;
    word &= owned;
    if (!present) {
        if (word == 0) return DosChange::Keep;
        *length = FormatDosAttributes(word, reinterpret_cast<char*>(out));
        return DosChange::Write;
    }
    DosLayout l = LayoutOf(value, bytes);
    if (!l.readable || (l.word & owned) == word) return DosChange::Keep;
    auto WithSettable = [owned, word](DWORD old) { return (old & ~owned) | word; };

    if (OwnForm(value, bytes, l)) {
        DWORD stored = WithSettable(l.textWord);
        if (stored == 0) return DosChange::Remove;
        *length = FormatDosAttributes(stored, reinterpret_cast<char*>(out));
        return DosChange::Write;
    }

    // The place the word was read from, and the other one where it is the
    // very same word: one that says anything else is no copy of this one.
    bool changeText = l.textHolds && l.textWord == l.word;
    bool changeField = l.field != 0 && Little32(value + l.field) == l.word;

    // The hex text, of the same width where the word fits in it.
    std::size_t at = 0;
    std::size_t textEnd = l.textEnd;
    if (changeText) {
        bool upper = value[1] == 'X';
        for (std::size_t i = 2; i < l.textEnd; ++i) {
            if (value[i] >= 'a' && value[i] <= 'f') upper = false;
            if (value[i] >= 'A' && value[i] <= 'F') upper = true;
        }
        out[0] = value[0];
        out[1] = value[1];
        at = 2 + HexDigits(WithSettable(l.textWord), l.textEnd - 2, upper, out + 2);
        textEnd = at;
    } else {
        std::memcpy(out, value, l.textEnd);
        at = l.textEnd;
    }
    if (textEnd == l.textEnd) {
        std::memcpy(out + at, value + at, bytes - at);
        *length = bytes;
    } else if (!l.binary) {
        std::memcpy(out + at, value + l.textEnd, bytes - l.textEnd);
        *length = at + (bytes - l.textEnd);
    } else if (l.known) {
        // A longer text: the version and the block follow it, each aligned
        // as before; the block itself is kept as it is.
        out[at++] = 0;
        while (at < Align(textEnd + 1, 2)) out[at++] = 0;
        std::memcpy(out + at, value + l.header, 4);
        at += 4;
        while (at % 4 != 0) out[at++] = 0;
        std::memcpy(out + at, value + l.block, bytes - l.block);
        *length = at + (bytes - l.block);
    } else {
        return DosChange::Keep;  // a block this layer cannot lay out again
    }
    if (changeField) {
        std::size_t field = l.field - l.block + (*length - (bytes - l.block));
        PutLittle32(out + field, WithSettable(Little32(value + l.field)));
    }
    return DosChange::Write;
}

namespace {

// What a read of user.DOSATTRIB that returned `n` (errno when negative) says;
// as ReadDosAttributesAt.
DosRead DosAttributesRead(ssize_t n, const unsigned char* value, DWORD* word) {
    if (n < 0) {
        // Absent, or an item or file system that carries no user attributes
        // (a link, a device node, a file system without them). A value too
        // large to be ours is no attribute word either.
        if (errno == ENODATA || errno == EOPNOTSUPP || errno == EPERM) return DosRead::Absent;
        return errno == ERANGE ? DosRead::Foreign : DosRead::Failed;
    }
    DWORD parsed = 0;
    if (!ParseDosAttributes(value, static_cast<std::size_t>(n), &parsed)) return DosRead::Foreign;
    *word = parsed & SettableAttributes;
    return DosRead::Read;
}

}  // namespace

DosRead ReadDosAttributesAt(const Reached& item, DWORD* word) {
    const std::string* names = nullptr;
    int err = AttributeNamesOf(item, &names);
    if (err != 0) {
        errno = err;
        return DosRead::Failed;
    }
    if (!HasAttribute(*names, DosAttributeName)) return DosRead::Absent;
    unsigned char value[DosValueBytes];
    return DosAttributesRead(GetAttributeAt(item, DosAttributeName, value, sizeof value), value, word);
}

int WriteDosAttributes(const OpenedItem& item, DWORD word, bool file) {
    unsigned char value[DosValueBytes];
    ssize_t n = GetItemAttribute(item, DosAttributeName, value, sizeof value);
    bool present = n >= 0;
    if (n < 0) {
        if (errno == ERANGE) return 0;  // too large to be read: left as it is
        if (errno != ENODATA && errno != EOPNOTSUPP && errno != EPERM) return errno;
        n = 0;
    }
    unsigned char changed[DosValueBytes + 16];
    std::size_t length = 0;
    switch (ChangeDosAttributes(value, static_cast<std::size_t>(n), present, word, file, changed, &length)) {
        case DosChange::Keep:
            return 0;
        case DosChange::Remove:
            if (RemoveItemAttribute(item, DosAttributeName) != 0 && errno != ENODATA) return errno;
            return 0;
        case DosChange::Write:
            if (SetItemAttribute(item, DosAttributeName, changed, length) != 0) return AttributeWriteError(item);
            return 0;
    }
    return 0;
}

}  // namespace aclone::posix
