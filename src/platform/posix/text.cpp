// The system version and the text conversions of the Linux build.
//
// The ANSI code page is UTF-8. The "OEM" character set, the one of the console
// and of a terminal, is the character set of the user's locale (the entry
// point calls setlocale(LC_ALL, "")); in the C locale it is UTF-8 as well.
#include <iconv.h>
#include <langinfo.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {
// The locale's character set, found again only when the locale changed.
struct LocaleSet {
    std::string codeset;          // nl_langinfo(CODESET) when last looked at
    bool utf8 = true;             // no conversion at all
    bool asciiSame = true;        // ASCII bytes stand for themselves there
    iconv_t cd = iconv_t(-1);     // UTF-8 -> the set, when !utf8
};

LocaleSet localeSet;
bool localeSetKnown = false;

bool NamesUtf8(const char* codeset) {
    // The C and POSIX locales report ASCII; their text is taken as UTF-8.
    const char* same[] = {"UTF-8", "utf-8", "UTF8", "utf8", "ANSI_X3.4-1968", "ASCII", "US-ASCII"};
    for (const char* name : same)
        if (std::strcmp(codeset, name) == 0) return true;
    return false;
}

LocaleSet& CurrentSet() {
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr) codeset = "";
    if (localeSetKnown && localeSet.codeset == codeset) return localeSet;
    if (localeSet.cd != iconv_t(-1)) iconv_close(localeSet.cd);
    localeSet = LocaleSet();
    localeSet.codeset = codeset;
    localeSetKnown = true;
    if (*codeset == 0 || NamesUtf8(codeset)) return localeSet;
    localeSet.cd = iconv_open(codeset, "UTF-8");
    if (localeSet.cd == iconv_t(-1)) return localeSet;  // unknown set: text passes unchanged
    localeSet.utf8 = false;
    // Every character set a Linux locale uses keeps ASCII as it is; check it
    // once, so that the common case is a plain copy.
    for (int c = 1; c < 0x80 && localeSet.asciiSame; ++c) {
        char in = static_cast<char>(c);
        char out[8];
        char* ip = &in;
        char* op = out;
        std::size_t il = 1, ol = sizeof out;
        iconv(localeSet.cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(localeSet.cd, &ip, &il, &op, &ol) == std::size_t(-1) || op - out != 1 || out[0] != in)
            localeSet.asciiSame = false;
    }
    return localeSet;
}

// The form of one UTF-8 character (`len` bytes at `in`) in the locale's set,
// into `out` (room for `room` bytes). Returns its length, or 0 when the set
// lacks it or it does not fit.
std::size_t ConvertOne(LocaleSet& set, const char* in, std::size_t len, char* out, std::size_t room) {
    char local[16];
    std::memcpy(local, in, len);
    char* ip = local;
    char* op = out;
    std::size_t il = len, ol = room;
    iconv(set.cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(set.cd, &ip, &il, &op, &ol) == std::size_t(-1) || il != 0) return 0;
    // A stateful set may need to return to its initial state.
    if (iconv(set.cd, nullptr, nullptr, &op, &ol) == std::size_t(-1)) return 0;
    return static_cast<std::size_t>(op - out);
}

}  // namespace

std::size_t ToLocaleText(const char* text, std::size_t n, char* out) {
    LocaleSet& set = CurrentSet();
    if (set.utf8) {
        if (out != text) std::memmove(out, text, n);
        return n;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0, o = 0;
    while (i < n) {
        // In place the output never overtakes the input: o <= i throughout,
        // and each character is read whole before its form is written.
        if (p[i] < 0x80 && set.asciiSame) {
            out[o++] = static_cast<char>(p[i++]);
            continue;
        }
        char32_t c;
        std::size_t len = Utf8Sequence(p + i, n - i, &c);
        if (len == 0) {
            out[o++] = '?';
            ++i;
            continue;
        }
        char form[16];
        std::size_t got = ConvertOne(set, text + i, len, form, len);
        if (got == 0) {
            out[o++] = '?';
        } else {
            std::memmove(out + o, form, got);
            o += got;
        }
        i += len;
    }
    return o;
}

namespace {

// The length of the control character at `p` (`left` bytes there) that
// text for a terminal must not carry: 1 for a C0 control other than the
// line feed and the tab (those too when `oneLine`), or DEL; 2 for a C1
// control in its UTF-8 form; 2 or 3 for a character that steers the
// direction of the text around it (the embeddings, overrides and isolates
// U+202A..U+202E and U+2066..U+2069, and the marks U+200E, U+200F and
// U+061C), by which a name could show its characters in another order; 0
// for anything else. A control is never part of a longer UTF-8 sequence.
std::size_t ControlAt(const unsigned char* p, std::size_t left, bool oneLine) {
    if ((p[0] < 0x20 && ((p[0] != '\n' && p[0] != '\t') || oneLine)) || p[0] == 0x7F) return 1;
    if (p[0] == 0xC2 && left > 1 && (p[1] & 0xE0) == 0x80) return 2;
    if (p[0] == 0xD8 && left > 1 && p[1] == 0x9C) return 2;  // U+061C
    if (p[0] == 0xE2 && left > 2) {
        if (p[1] == 0x80 && (p[2] == 0x8E || p[2] == 0x8F || (p[2] >= 0xAA && p[2] <= 0xAE))) return 3;
        if (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9) return 3;
    }
    return 0;
}

}  // namespace

std::size_t ToTerminalText(const char* text, std::size_t n, char* out, bool oneLine) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0, o = 0;
    while (i < n) {
        std::size_t end = i;
        std::size_t control = 0;
        while (end < n && (control = ControlAt(p + end, n - end, oneLine)) == 0) ++end;
        // The run between two controls in the locale's set, written where
        // the output stands (never past the input it came from).
        o += ToLocaleText(text + i, end - i, out + o);
        if (end == n) break;
        out[o++] = '?';
        i = end + control;
    }
    return o;
}

std::string ForTerminal(const char* text) {
    std::string shown(text);
    shown.resize(ToTerminalText(shown.data(), shown.size(), shown.data()));
    return shown;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

namespace {

constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Writes the UTF-8 form of `c` at out[at..] when it fits below `cap`; returns
// its length either way.
std::size_t PutUtf8Within(char32_t c, char* out, std::size_t at, std::size_t cap) {
    char form[4];
    std::size_t len = PutUtf8(c, form);
    if (out != nullptr && at + len <= cap) std::memcpy(out + at, form, len);
    return len;
}

}  // namespace

BOOL layer::GetVersionExA(OSVERSIONINFOA* info) {
    if (info == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FailWith(ERROR_INSUFFICIENT_BUFFER);
    utsname names;
    if (uname(&names) != 0) return FailErrno(errno);
    // "6.1.0-18-amd64": major, minor and the third number as the build.
    DWORD numbers[3] = {0, 0, 0};
    const char* p = names.release;
    for (int k = 0; k < 3; ++k) {
        DWORD value = 0;
        bool any = false;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<DWORD>(*p - '0');
            ++p;
            any = true;
        }
        if (!any) break;
        numbers[k] = value;
        if (*p != '.') break;
        ++p;
    }
    info->dwMajorVersion = numbers[0];
    info->dwMinorVersion = numbers[1];
    info->dwBuildNumber = numbers[2];
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = 0;
    return TRUE;
}

int layer::MultiByteToWideChar(UINT codePage, DWORD flags, const CHAR* text, int bytes, WCHAR* out, int outUnits) {
    if (codePage != CP_ACP && codePage != CP_UTF8) return FailWith(ERROR_INVALID_PARAMETER);
    if (text == nullptr || bytes == 0 || bytes < -1 || outUnits < 0 || (out == nullptr && outUnits != 0))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::size_t n = bytes == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(bytes);
    // An argument is decoded with the name escapes, except that a '\' stays
    // a '\': in a path argument it is a separator.
    std::size_t needed = DecodeBytes(text, n, nullptr, 0, false);
    if (needed > 0x7FFFFFFF) return FailWith(ERROR_INVALID_PARAMETER);
    if (flags & MB_ERR_INVALID_CHARS) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
        for (std::size_t i = 0; i < n;) {
            char32_t c;
            std::size_t len = Utf8Sequence(p + i, n - i, &c);
            if (len == 0) return FailWith(ERROR_NO_UNICODE_TRANSLATION);
            i += len;
        }
    }
    if (outUnits == 0) return static_cast<int>(needed);
    if (needed > static_cast<std::size_t>(outUnits)) return FailWith(ERROR_INSUFFICIENT_BUFFER);
    DecodeBytes(text, n, out, static_cast<std::size_t>(outUnits), false);
    return static_cast<int>(needed);
}

int layer::WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int units, CHAR* out, int outBytes,
                               const CHAR* defaultChar, BOOL* usedDefault) {
    if (codePage != CP_ACP && codePage != CP_UTF8) return FailWith(ERROR_INVALID_PARAMETER);
    if (text == nullptr || units == 0 || units < -1 || outBytes < 0 || (out == nullptr && outBytes != 0))
        return FailWith(ERROR_INVALID_PARAMETER);
    // As in Win32, UTF-8 has no default character.
    if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefault != nullptr))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::size_t n = units == -1 ? UnitLength(text) + 1 : static_cast<std::size_t>(units);
    std::size_t cap = static_cast<std::size_t>(outBytes);
    std::size_t at = 0;
    bool replaced = false;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = text[i];
        if (c < 0x80) {  // ASCII, most of a path: its own byte
            if (out != nullptr && at < cap) out[at] = static_cast<char>(c);
            ++at;
            continue;
        }
        if (c == EscapedBackslash) {
            at += PutUtf8Within(u'\\', out, at, cap);
            continue;
        }
        if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
            at += PutUtf8Within(FromSurrogates(c, text[i + 1]), out, at, cap);
            ++i;
            continue;
        }
        if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            // A lone surrogate, the escaped bytes of a name among them: the
            // bytes were not text, and the line shows a replacement.
            if (flags & WC_ERR_INVALID_CHARS) return FailWith(ERROR_NO_UNICODE_TRANSLATION);
            replaced = true;
            // A given default character counts when it is one ASCII byte,
            // the only single byte that is a whole UTF-8 character.
            unsigned char given = defaultChar != nullptr ? static_cast<unsigned char>(*defaultChar) : 0;
            if (defaultChar != nullptr)
                at += PutUtf8Within(given != 0 && given < 0x80 ? given : u'?', out, at, cap);
            else
                at += PutUtf8Within(0xFFFD, out, at, cap);
            continue;
        }
        at += PutUtf8Within(c, out, at, cap);
    }
    if (at > 0x7FFFFFFF) return FailWith(ERROR_INVALID_PARAMETER);
    if (cap != 0 && at > cap) return FailWith(ERROR_INSUFFICIENT_BUFFER);
    if (usedDefault != nullptr) *usedDefault = replaced ? TRUE : FALSE;
    return static_cast<int>(at);
}

BOOL layer::CharToOemA(const CHAR* text, CHAR* out) {
    if (text == nullptr || out == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    std::size_t n = std::strlen(text);
    std::size_t written = ToTerminalText(text, n, out);
    out[written] = 0;
    return TRUE;
}

BOOL layer::CharToOemBuffA(const CHAR* text, CHAR* out, DWORD bytes) {
    if (text == nullptr || out == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    std::size_t written = ToTerminalText(text, bytes, out);
    if (written < bytes) out[written] = 0;
    return TRUE;
}

CHAR* CharNextA(const CHAR* text) {
    if (text == nullptr || *text == 0) return const_cast<CHAR*>(text);
    char32_t c;
    std::size_t len = Utf8Sequence(reinterpret_cast<const unsigned char*>(text), 4, &c);
    return const_cast<CHAR*>(text + (len == 0 ? 1 : len));
}

// The units of a text in upper case, in place: the letters a to z. (Names
// on Linux are told apart by case; the program asks for it on Windows only.)
DWORD CharUpperBuffW(WCHAR* text, DWORD units) {
    if (text == nullptr) return 0;
    for (DWORD i = 0; i < units; ++i)
        if (text[i] >= u'a' && text[i] <= u'z') text[i] = static_cast<WCHAR>(text[i] - u'a' + u'A');
    return units;
}

}  // namespace aclone
