// Linux names as UTF-16 and back, and Win32 paths as Linux paths; the one
// count of a UTF-16 text's units (UnitLength). The surrogate pairs both
// ways use names.h's IsHighSurrogate, FromSurrogates and the like.
#include "platform/posix/posix.h"

namespace aclone::posix {

std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, char32_t* cp) {
    unsigned char b = p[0];
    std::size_t len;
    char32_t c;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || IsHighSurrogate(c) ||
        IsLowSurrogate(c))
        return 0;
    *cp = c;
    return len;
}

std::size_t PutUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

bool IsSeparator(WCHAR c) {
    return c == u'\\' || c == u'/';
}

bool IsLetter(WCHAR c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

WCHAR Upper(WCHAR c) {
    return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

std::size_t DecodeBytes(const char* bytes, std::size_t n, WCHAR* out, std::size_t cap, bool escapeBackslash) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t units = 0;
    auto put = [&](WCHAR u) {
        if (units < cap) out[units] = u;
        ++units;
    };
    std::size_t i = 0;
    while (i < n) {
        char32_t c;
        std::size_t len = Utf8Sequence(p + i, n - i, &c);
        // U+F05C stands for a '\' inside a name; its own UTF-8 bytes are
        // escaped one by one so that the way back cannot take them for one.
        if (len == 0 || c == EscapedBackslash) {
            put(static_cast<WCHAR>(EscapedByteBase + (p[i] - 0x80)));
            ++i;
            continue;
        }
        i += len;
        if (c == u'\\' && escapeBackslash) {
            put(EscapedBackslash);
        } else if (c >= 0x10000) {
            put(HighSurrogateOf(c));
            put(LowSurrogateOf(c));
        } else {
            put(static_cast<WCHAR>(c));
        }
    }
    return units;
}

void EncodeUnits(const WCHAR* units, std::size_t n, std::string& out, char separator) {
    // No unit takes more than three bytes (a surrogate pair: four for two).
    std::size_t start = out.size();
    out.resize(start + 3 * n);
    char* p = out.data() + start;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = units[i];
        if (c < 0x80) {
            *p++ = c == u'\\' && separator != 0 ? separator : static_cast<char>(c);
        } else if (c >= EscapedByteBase && c <= EscapedByteBase + 0x7F) {
            *p++ = static_cast<char>(0x80 + (c - EscapedByteBase));
        } else if (c == EscapedBackslash) {
            *p++ = '\\';
        } else if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(units[i + 1])) {
            p += PutUtf8(FromSurrogates(c, units[i + 1]), p);
            ++i;
        } else {
            p += PutUtf8(c, p);
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
}

void AppendWinPath(const char* path, std::size_t n, std::u16string& out) {
    std::size_t i = 0;
    while (i < n) {
        if (path[i] == '/') {
            out += u'\\';
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && path[j] != '/') ++j;
        std::size_t units = DecodeBytes(path + i, j - i, nullptr, 0, true);
        std::size_t at = out.size();
        out.resize(at + units);
        DecodeBytes(path + i, j - i, out.data() + at, units, true);
        i = j;
    }
}

std::size_t UnitLength(const WCHAR* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

bool LinuxPath(const WCHAR* path, std::string& out) {
    out.clear();
    if (path == nullptr || path[0] == 0) return FailWith(ERROR_INVALID_NAME);
    if (IsSeparator(path[0]) && IsSeparator(path[1])) return FailWith(ERROR_BAD_NET_NAME);
    const WCHAR* rest = path;
    if (path[1] == u':' && IsLetter(path[0])) {
        if (Upper(path[0]) != u'Z') return FailWith(ERROR_PATH_NOT_FOUND);
        rest = path + 2;
        if (rest[0] == 0) {
            out.assign(1, '/');
            return true;
        }
    }
    EncodeUnits(rest, UnitLength(rest), out, '/');
    return true;
}

}  // namespace aclone::posix
