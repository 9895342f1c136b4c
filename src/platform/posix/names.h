// Linux names and Win32 names, paths and UTF-16 text (names.cpp), and the
// surrogate pairs of UTF-16.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win32.h"

namespace aclone::posix {

// ---- Names and paths -----------------------------------------------------
//
// Linux names are bytes, Win32 names UTF-16. Valid UTF-8 decodes to UTF-16;
// a byte that is not part of valid UTF-8 becomes U+DC80+byte; inside a name
// a '\' byte becomes U+F05C. The way back restores the exact bytes.

constexpr char16_t EscapedBackslash = 0xF05C;
constexpr char16_t EscapedByteBase = 0xDC80;

// Decodes `bytes` (length n) into `out` (room for `cap` units). Returns the
// number of units the whole text needs; writes only what fits.
// `escapeBackslash`: a '\' byte becomes U+F05C (names from a listing).
std::size_t DecodeBytes(const char* bytes, std::size_t n, WCHAR* out, std::size_t cap, bool escapeBackslash);

// Encodes UTF-16 back to bytes, appending to `out`: U+DC80+b gives byte b,
// U+F05C gives '\', `separator` (when nonzero) replaces each '\' unit, and
// everything else becomes UTF-8 (a lone surrogate too, as its 3-byte form).
void EncodeUnits(const WCHAR* units, std::size_t n, std::string& out, char separator);

// Appends the Win32 form of the Linux path `path` (n bytes) to `out`: each
// '/' becomes '\\', and each name between is decoded on its own, as a
// listing decodes it. "/a/b" gives "\\a\\b", "/" gives "\\".
void AppendWinPath(const char* path, std::size_t n, std::u16string& out);

// Turns a Win32 path into the Linux path it names. "Z:\a\b" and "Z:/a/b"
// give "/a/b"; a path that begins with one separator is taken from the root.
// Fails with 3 for another drive letter, 67 for a UNC path, 123 for an empty
// path; the last error is then set and false returned.
bool LinuxPath(const WCHAR* path, std::string& out);

// Length of the valid UTF-8 sequence at `p` (at most `n` bytes, read one by
// one, so a NUL ends it), with its code point in *cp; 0 when the bytes there
// are not valid UTF-8 (overlong, surrogate, past U+10FFFF, cut short).
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, char32_t* cp);

// Writes the UTF-8 form of the code point `c` (up to four bytes) at `out`;
// returns its length.
std::size_t PutUtf8(char32_t c, char* out);

// A path's separator ('\\' or '/'); an ASCII letter (a drive's); the upper
// case of an ASCII letter, any other unit as it is.
bool IsSeparator(WCHAR c);
bool IsLetter(WCHAR c);
WCHAR Upper(WCHAR c);

// Length of a NUL-terminated UTF-16 string: the one count of a Win32
// text's units in the layer.
std::size_t UnitLength(const WCHAR* text);

// Surrogate pairs, the UTF-16 form of a code point past U+FFFF: the one
// home of their ranges and of their arithmetic in the layer.
constexpr bool IsHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
// The code point of a high and a low surrogate, and the two halves of a
// code point past U+FFFF.
constexpr char32_t FromSurrogates(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
constexpr WCHAR HighSurrogateOf(char32_t c) {
    return static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
}
constexpr WCHAR LowSurrogateOf(char32_t c) {
    return static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
}

}  // namespace aclone::posix
