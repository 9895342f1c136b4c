// The attribute word kept in the extended attribute user.DOSATTRIB.
//
// It is written as the text "0x" + hex with no NUL, the form that file
// servers and Win32 layers on Linux read. Reading also takes the binary form
// some file servers write: the NUL-ended hex text, then (aligned as in an
// NDR stream) a 16-bit version and a 16-bit level. Version 3 keeps the word
// only in the hex text; version 4 has it again, after a 32-bit field of
// valid flags, in a 32-bit field of its own, which counts when its valid flag
// (bit 0) is set.
#include <sys/xattr.h>

#include <cerrno>

#include "platform/posix/items.h"

namespace aclone::posix {

const char DosAttributeName[] = "user.DOSATTRIB";

namespace {

// The longest value this program reads: the binary forms are well below it.
constexpr std::size_t DosValueBytes = 256;

// The hex text "0x1f" (or "0X1F"); false when it is not one.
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

}  // namespace

bool ParseDosAttributes(const unsigned char* value, std::size_t bytes, DWORD* word) {
    std::size_t textEnd = 0;
    while (textEnd < bytes && value[textEnd] != 0) ++textEnd;
    DWORD fromText = 0;
    if (!ParseHexText(value, textEnd, &fromText)) return false;
    *word = fromText;
    if (textEnd + 1 >= bytes) return true;  // the text form, with or without its NUL

    std::size_t at = Align(textEnd + 1, 2);
    if (at + 4 > bytes) return true;
    std::uint32_t version = Little16(value + at);
    std::uint32_t level = Little16(value + at + 2);
    if (version == 4 && level == 4) {
        at = Align(at + 4, 4);
        if (at + 8 <= bytes && (Little32(value + at) & 0x1) != 0) *word = Little32(value + at + 4);
    }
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

namespace {

// What a read of user.DOSATTRIB that returned `n` (errno when negative) says;
// as ReadDosAttributesOf.
int DosAttributesRead(ssize_t n, const unsigned char* value, DWORD* word) {
    if (n < 0) {
        // Absent, or an item or file system that carries no user attributes
        // (a link, a device node, a file system without them). A value too
        // large to be ours is no attribute word either.
        if (errno == ENODATA || errno == EOPNOTSUPP || errno == EPERM) return 0;
        return errno == ERANGE ? 2 : -1;
    }
    DWORD parsed = 0;
    if (!ParseDosAttributes(value, static_cast<std::size_t>(n), &parsed)) return 2;
    *word = parsed & SettableAttributes;
    return 1;
}

}  // namespace

int ReadDosAttributesAt(const Reached& item, DWORD* word) {
    const std::string* names = nullptr;
    int err = AttributeNamesOf(item, &names);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (!HasAttribute(*names, DosAttributeName)) return 0;
    unsigned char value[DosValueBytes];
    return DosAttributesRead(GetAttributeAt(item, DosAttributeName, value, sizeof value), value, word);
}

int ReadDosAttributesOf(const OpenedItem& item, DWORD* word) {
    unsigned char value[DosValueBytes];
    return DosAttributesRead(GetItemAttribute(item, DosAttributeName, value, sizeof value), value, word);
}

int WriteDosAttributes(const OpenedItem& item, DWORD word) {
    word &= SettableAttributes;
    DWORD current = 0;
    int present = ReadDosAttributesOf(item, &current);
    if (present < 0) return errno;
    if (present == 1 && current == word) return 0;
    if (word == 0) {
        if (present == 0) return 0;
        if (RemoveItemAttribute(item, DosAttributeName) != 0 && errno != ENODATA) return errno;
        return 0;
    }
    char text[16];
    std::size_t n = FormatDosAttributes(word, text);
    if (SetItemAttribute(item, DosAttributeName, text, n) != 0) return errno;
    return 0;
}

}  // namespace aclone::posix
