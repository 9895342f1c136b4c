// The file server's attribute store user.DOSATTRIB in every form file
// servers write it: the word read from each, the value kept byte for byte
// whenever an item ends with the word it had, and only the word changed
// where it changes; first as values, then on files and folders of real
// ext4, XFS and btrfs volumes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/items.h"
#include "platform/win32.h"
#include "support/dosvalues.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

const char* const DosName = "user.DOSATTRIB";

struct Form {
    const char* name;
    DosValue value;
    DWORD word;  // the word it gives (all bits); ignored when unreadable
    bool readable = true;
    bool ownForm = false;  // the layer's own text form: written anew in that form
};

std::string Text(const char* text, std::size_t n) {
    return std::string(text, n);
}

// Every form, each with hidden and archive set (0x22) and, in the block,
// bits that are none of the settable ones (0x10, a folder's; 0x800, the
// compressed one's), which stay as they are.
std::vector<Form> Forms() {
    std::vector<Form> forms = {
        {"text", {"0x22"}, 0x22, true, true},
        {"text with its NUL", {Text("0x22\0", 5)}, 0x22},
        {"upper-case text", {"0X2A"}, 0x2A},
        {"text with leading zeros", {"0x00000022"}, 0x22},
        {"text with bits of no settable kind", {"0x832"}, 0x832, true, true},
        {"version 1", DosBinary("0x22", 1, 0x22, 0, SomeCreationTime), 0x22},
        {"version 2", DosBinary("0x822", 2, 0x822, 0, SomeCreationTime), 0x822},
        {"version 3", DosBinary("0x22", 3, 0x22, 0x11, SomeCreationTime), 0x22},
        {"version 3, its word in the block only", DosBinary("", 3, 0x832, 0x11, SomeCreationTime), 0x832},
        {"version 4", DosBinary("0x22", 4, 0x22, 0x51, SomeCreationTime), 0x22},
        {"version 4, no text", DosBinary("", 4, 0x832, 0x51, SomeCreationTime), 0x832},
        {"version 4, its word not valid", DosBinary("0x24", 4, 0x1, 0x50, SomeCreationTime), 0x24},
        {"version 5, no text", DosBinary("", 5, 0x22, 0x11, SomeCreationTime), 0x22},
        {"version 5, an odd text", DosBinary("0x2", 5, 0x2, 0x11, SomeCreationTime), 0x2},
        {"an unknown version read by its text", DosBinary("0x22", 9, 0x4, 0x11, SomeCreationTime), 0x22},
        {"not hex", {"hello world"}, 0, false},
        {"no 0x", {"22"}, 0, false},
        {"empty", {""}, 0, false},
        {"a NUL first", {Text("\0\0", 2)}, 0, false},
        {"version 4 without its word and text", DosBinary("", 4, 0x22, 0x50, SomeCreationTime), 0, false},
        {"an unknown version without text", DosBinary("", 9, 0x22, 0x11, SomeCreationTime), 0, false},
        {"a block cut short", {DosBinary("", 5, 0x22, 0x11, SomeCreationTime).bytes.substr(0, 14)}, 0, false},
    };
    Form v3other = {"version 3 levels that differ", DosBinary("", 3, 0x22, 0x11, SomeCreationTime), 0, false};
    v3other.value.bytes[4] = 4;  // the level after the version
    forms.push_back(v3other);
    return forms;
}

const unsigned char* Bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The value after an item holding `value` is given `word`, as the layer
// writes it; "<none>" when removed.
std::string Changed(const std::string& value, bool present, DWORD word, bool file) {
    unsigned char out[512];
    std::size_t length = 0;
    switch (posix::ChangeDosAttributes(Bytes(value), value.size(), present, word, file, out, &length)) {
        case posix::DosChange::Keep:
            return present ? value : "<none>";
        case posix::DosChange::Remove:
            return "<none>";
        case posix::DosChange::Write:
            return std::string(reinterpret_cast<const char*>(out), length);
    }
    return "?";
}

std::string Then(const std::string& value, DWORD word, bool file) {
    return value == "<none>" ? Changed("", false, word, file) : Changed(value, true, word, file);
}

TEST(LayerDosAttributes, EveryFormKeepsAllButItsWord) {
    for (const Form& f : Forms()) {
        SCOPED_TRACE(f.name);
        const std::string& v = f.value.bytes;
        DWORD word = 0xDEAD;
        ASSERT_EQ(posix::ParseDosAttributes(Bytes(v), v.size(), &word), f.readable);
        if (!f.readable) {
            for (DWORD set : {0x0u, 0x2u, 0x27u}) {
                for (bool file : {false, true}) {
                    EXPECT_EQ(Changed(v, true, set, file), v) << set;
                }
            }
            continue;
        }
        EXPECT_EQ(word, f.word);
        DWORD settable = f.word & posix::SettableAttributes;
        for (bool file : {false, true}) {
            SCOPED_TRACE(file ? "a file" : "a folder");
            // The same word: nothing written. The two steps of a copy (no
            // bit, then the source's word): the very same bytes.
            EXPECT_EQ(Changed(v, true, settable, file), v);
            EXPECT_EQ(Then(Changed(v, true, 0, file), settable, file), v);

            // Another word: it reads back, and only the text's digits and
            // the attribute field differ from what was there.
            DWORD other = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
            std::string w = Changed(v, true, other, file);
            DWORD back = 0;
            ASSERT_TRUE(posix::ParseDosAttributes(Bytes(w), w.size(), &back)) << w;
            DWORD owned = posix::SettableAttributes & ~(file ? FILE_ATTRIBUTE_READONLY : 0u);
            EXPECT_EQ(back & owned, other & owned);
            EXPECT_EQ(back & ~owned, f.word & ~owned) << "the bits that are not the word's stay";
            if (f.ownForm) {
                char own[16];
                EXPECT_EQ(w, std::string(own, posix::FormatDosAttributes((f.word & ~owned) | (other & owned), own)));
                continue;
            }
            ASSERT_EQ(w.size(), v.size()) << "the new word fits in the width of the old";
            std::size_t textEnd = v.find('\0') == std::string::npos ? v.size() : v.find('\0');
            for (std::size_t i = 0; i < v.size(); ++i) {
                bool digit = i >= 2 && i < textEnd;
                bool field = f.value.field != 0 && i >= f.value.field && i < f.value.field + 4;
                if (!digit && !field) {
                    EXPECT_EQ(w[i], v[i]) << "byte " << i;
                }
            }
        }
    }
}

TEST(LayerDosAttributes, AWiderWordMovesTheBlockWholeAndNewValuesAreText) {
    // "0x2" holds one digit: the word 0x2026 needs four, and the version and
    // block move along, aligned as before, with every byte of the block.
    DosValue v = DosBinary("0x2", 4, 0x2, 0x51, SomeCreationTime);
    std::string w = Changed(v.bytes, true, 0x2026, false);
    DosValue expected = DosBinary("0x2026", 4, 0x2026, 0x51, SomeCreationTime);
    EXPECT_EQ(w, expected.bytes);
    std::string t = Changed("0x2", true, 0x2026, false);
    EXPECT_EQ(t, "0x2026");
    EXPECT_EQ(Changed(Text("0x02\0", 5), true, 0x2026, false), Text("0x2026\0", 7));
    // A word for an item without any value is the text form; no bit, none.
    EXPECT_EQ(Changed("", false, 0x26, false), "0x26");
    EXPECT_EQ(Changed("", false, 0, false), "<none>");
    EXPECT_EQ(Changed("", false, FILE_ATTRIBUTE_READONLY, true), "<none>") << "a file's read-only bit is its mode";
    // The layer's own form goes when no bit is left; any other form stays.
    EXPECT_EQ(Changed("0x22", true, 0, false), "<none>");
    EXPECT_EQ(Changed("0x00000022", true, 0, false), "0x00000000");
    EXPECT_EQ(Changed("0x821", true, 0, true), "0x801") << "a file keeps the value's read-only bit";
}

// On real volumes: items whose value is each form are given another word
// and then their own again, through the layer's own calls.
TEST(LayerDosAttributes, EveryFormOnFilesAndFoldersOfRealVolumes) {
    SKIP_UNLESS_ROOT("needs root: loop volumes");
    for (MountKind kind : {MountKind::Ext4, MountKind::Xfs, MountKind::Btrfs}) {
        ScratchMount volume(kind);
        if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
        SCOPED_TRACE(kind == MountKind::Ext4 ? "ext4" : kind == MountKind::Xfs ? "XFS" : "btrfs");
        RunStateScope state;
        int i = 0;
        for (const Form& f : Forms()) {
            for (bool folder : {false, true}) {
                SCOPED_TRACE(std::string(f.name) + (folder ? ", folder" : ", file"));
                std::string path = volume / ("item" + std::to_string(i++));
                if (folder)
                    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
                else
                    WriteFileBytes(path, "data");
                const std::string& v = f.value.bytes;
                if (v.empty()) continue;  // no empty value on every file system
                ASSERT_EQ(setxattr(path.c_str(), DosName, v.data(), v.size(), 0), 0);
                std::u16string name = WinPath(path);
                DWORD attributes = GetFileAttributesW(name.c_str());
                ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
                DWORD owned = posix::SettableAttributes & ~(folder ? 0u : FILE_ATTRIBUTE_READONLY);
                EXPECT_EQ(attributes & owned, f.readable ? f.word & owned : 0u);

                ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL)) << GetLastError();
                ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_SYSTEM)) << GetLastError();
                char value[512];
                ssize_t n = getxattr(path.c_str(), DosName, value, sizeof value);
                ASSERT_GE(n, 0);
                std::string now(value, static_cast<std::size_t>(n));
                if (f.readable) {
                    DWORD back = 0;
                    ASSERT_TRUE(posix::ParseDosAttributes(Bytes(now), now.size(), &back));
                    EXPECT_EQ(back & owned, static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM));
                } else {
                    EXPECT_EQ(now, v) << "a value that is no word is never rewritten";
                }
                ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL)) << GetLastError();
                ASSERT_TRUE(SetFileAttributesW(name.c_str(), attributes)) << GetLastError();
                n = getxattr(path.c_str(), DosName, value, sizeof value);
                ASSERT_GE(n, 0);
                EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), v) << "its own word again: its very bytes";
            }
        }
    }
}

}  // namespace
}  // namespace aclone::test
