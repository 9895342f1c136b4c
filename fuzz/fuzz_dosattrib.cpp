// Any user.DOSATTRIB value: reading it never goes past its bytes; a value
// that gives no word is never rewritten; a value that gives one, given its
// own word, is left alone, and given another word, says that word and keeps
// every other bit; given no bit and then its own word again (the two steps
// of a copy), it says its very word again. (That it is then byte for byte
// what it was, for the values file servers write, the layer's tests show.)
#include "support.h"
#include "platform/posix/items.h"

using namespace aclone;

namespace {

DWORD Word(const unsigned char* value, std::size_t bytes, bool* ok) {
    DWORD word = 0;
    *ok = posix::ParseDosAttributes(value, bytes, &word);
    return word;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool file = (fuzz::TakeByte(data, size) & 1) != 0;
    DWORD other = fuzz::TakeByte(data, size);
    other = other << 8 | fuzz::TakeByte(data, size);
    if (size > 256) size = 256;
    std::vector<unsigned char> value(data, data + size);  // exactly its size, for the sanitizer
    const unsigned char* v = value.data();
    DWORD owned = posix::SettableAttributes & ~(file ? FILE_ATTRIBUTE_READONLY : 0u);

    bool ok = false;
    DWORD word = Word(v, size, &ok);
    unsigned char out[256 + 16];
    std::size_t length = 0;
    if (!ok) {
        for (DWORD w : {DWORD{0}, other})
            fuzz::Require(posix::ChangeDosAttributes(v, size, true, w, file, out, &length) == posix::DosChange::Keep);
        return 0;
    }
    fuzz::Require(posix::ChangeDosAttributes(v, size, true, word, file, out, &length) == posix::DosChange::Keep);

    posix::DosChange change = posix::ChangeDosAttributes(v, size, true, other, file, out, &length);
    if (change == posix::DosChange::Write) {
        fuzz::Require(length <= size + 16);
        bool again = false;
        DWORD now = Word(out, length, &again);
        fuzz::Require(again && (now & owned) == (other & owned) && (now & ~owned) == (word & ~owned));
    } else if (change == posix::DosChange::Remove) {
        fuzz::Require((other & owned) == 0 && (word & ~owned) == 0);
    }

    // No bit, then the word again.
    change = posix::ChangeDosAttributes(v, size, true, 0, file, out, &length);
    std::vector<unsigned char> middle;
    if (change == posix::DosChange::Write) middle.assign(out, out + length);
    if (change == posix::DosChange::Keep) middle.assign(v, v + size);
    bool present = change != posix::DosChange::Remove;
    change = posix::ChangeDosAttributes(middle.data(), middle.size(), present, word, file, out, &length);
    fuzz::Require(change != posix::DosChange::Remove && (present || change == posix::DosChange::Write));
    std::vector<unsigned char> last = middle;
    if (change == posix::DosChange::Write) last.assign(out, out + length);
    bool back = false;
    DWORD final = Word(last.data(), last.size(), &back);
    fuzz::Require(back && final == word);
    return 0;
}
