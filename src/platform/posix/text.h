// Text for the locale and for a terminal (text.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace aclone::posix {

// ---- Text ----------------------------------------------------------------

// Converts `n` bytes of UTF-8 text into the character set of the locale (the
// "OEM" set of the console and of a terminal), writing at most `n` bytes to
// `out`; `out` may be `text`. A character the set lacks, or whose form there
// is longer, becomes '?'; a byte that is not UTF-8 passes unchanged when the
// set is UTF-8, else becomes '?'. Returns the bytes written.
std::size_t ToLocaleText(const char* text, std::size_t n, char* out);

// The text as the console, a pipe, a device and a terminal are given it, by
// one rule: a control character other than the line feed and the tab of the
// program's own texts (C0 controls such as escape, carriage return and bell,
// DEL, the C1 controls in their UTF-8 form, and the characters that steer
// the direction of text) becomes '?', so that a file name can never drive a
// terminal or show its characters in another order; the rest is in the
// locale's character set (ToLocaleText). Reads `n` bytes of UTF-8 text and
// writes at most that many to `out`, which may be `text`; returns the bytes
// written. ForTerminal: the same of a C string. `oneLine`: the line feed
// and the tab are masked too, for a text that must stay on one line of the
// terminal.
std::size_t ToTerminalText(const char* text, std::size_t n, char* out, bool oneLine = false);
std::string ForTerminal(const char* text);

}  // namespace aclone::posix
