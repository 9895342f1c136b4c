// Attributes, user attributes carried onto an existing item, folder
// creation, the compression flag and backup opens, on real files, folders,
// links, FIFOs and real btrfs, ext4, XFS and tmpfs mounts.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/items.h"
#include "platform/win32.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Makes Win32-style file calls on real Linux items and compares the outcome with what the kernel
// holds: mode bits, extended attributes, the compression flag and file content. Small helpers read
// and prepare those with direct system calls, so the layer is not checked against its own answers.
// Many tests are tables: an item is built, a call is made, then the result, the last error and the
// item's state are compared. Where a call must write nothing, the item's change time is the proof.
// Last error, injected failures and held run folders are shared state, so the order of arming,
// calling, reading and closing matters throughout.
const char* const DosName = "user.DOSATTRIB";

// The raw user.DOSATTRIB value, or "<none>".
std::string DosValue(const std::string& path) {
    char value[512];
    // The l-form does not follow a link, so the answer belongs to the named item and not to a
    // link's target.
    ssize_t n = lgetxattr(path.c_str(), DosName, value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

// Flags 0 means create or replace, so the item may already hold a value. ASSERT_EQ returns from
// this helper alone: after a failure the calling test is marked failed but still runs on.
void SetDosValue(const std::string& path, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), DosName, value.data(), value.size(), 0), 0) << path;
}

// The mask keeps the nine permission bits with set-user-id, set-group-id and sticky, and drops the
// file type. A set-user-id file of mode 04755 therefore compares as 04755 and not as 0755.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The kernel moves the change time whenever mode, owner or extended attributes are written, and no
// ordinary call can set it back. An equal time before and after is thus evidence that the item was
// not written to, which the modification time could not give.
struct timespec ChangeTime(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_ctim;
}

// Both fields must agree: two writes within one second differ in the nanoseconds alone.
bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The binary attribute form that file servers write: the hex text and its
// NUL, then (NDR-aligned) version, level and, for version 4, the valid
// flags, the attribute word and two times.
std::string BinaryDosValue(const std::string& hexText, unsigned version, unsigned validFlags, DWORD word) {
    // With "0x20" and version 4 the text and its NUL take 5 bytes and one pad byte makes 6;
    // version and level fill bytes 6 to 9, two pad bytes lead to 12, the flags stand at 12, the
    // word at 16 and the times at 20, 36 bytes in total. With "0x2" the text and NUL are 4 bytes
    // already, so the flags stand at 8. Both paddings are needed, since a reader finds the fields
    // by alignment from the start of the value.
    std::string v = hexText;
    v += '\0';
    while (v.size() % 2 != 0) v += '\0';
    // Low byte first: 0x2006 becomes the bytes 06 20. The masks keep the result the same on a host
    // of either byte order.
    auto put16 = [&v](unsigned x) {
        v += static_cast<char>(x & 0xFF);
        v += static_cast<char>((x >> 8) & 0xFF);
    };
    // The low half goes first, so the four bytes together are little-endian as well.
    auto put32 = [&](std::uint32_t x) {
        put16(x & 0xFFFF);
        put16(x >> 16);
    };
    // The same number is written twice, as version and as level. They must match: the form tests
    // in dosattrib_test.cpp treat a block whose two numbers differ, and which has no text to fall
    // back on, as unreadable.
    put16(version);
    put16(version);
    while (v.size() % 4 != 0) v += '\0';
    // Versions other than 4, the unknown 9 among them, take the second layout. With those the
    // tests expect the word of the text, so the block's content must not matter.
    if (version == 4) {
        put32(validFlags);
        put32(word);
        for (int i = 0; i < 4; ++i) put32(0x12345678);  // the two times
    } else {
        put32(validFlags);  // version 3: valid flags, then the word again and sizes
        // The block gets a word that differs from the argument, so that a reader taking it instead
        // of the text is caught. In the version 3 case the argument 0x4 is stored as 0xFFFB while
        // the text says 0x21, and 0x21 is expected.
        put32(word ^ 0xFFFF);
        for (int i = 0; i < 6; ++i) put32(0);
    }
    return v;
}

// Pins down which of the two words in a binary value counts. Version 4 uses its own field when bit
// 0x1 of the valid flags is set: flags 0x11 give the field's 0x2006 over the text's 0x20, while
// flags 0x10 lack that bit and give the text's 0x24. Version 3 and the unknown version give their
// text. Text without a 0x prefix, without hex digits, or with nine digits, more than 32 bits hold,
// is refused.
TEST(LayerDosAttributes, ReadsTheTextAndTheBinaryForms) {
    struct Case {
        const char* name;
        std::string value;
        bool ok;
        DWORD word;
    } cases[] = {
        {"text", "0x22", true, 0x22},
        {"upper-case text", "0X1F", true, 0x1F},
        {"text with its NUL", std::string("0x6\0", 4), true, 0x6},
        {"binary version 4 takes its own field", BinaryDosValue("0x20", 4, 0x11, 0x2006), true, 0x2006},
        {"binary version 4 without a valid word", BinaryDosValue("0x24", 4, 0x10, 0x1), true, 0x24},
        {"binary version 4, odd text length", BinaryDosValue("0x2", 4, 0x1, 0x3), true, 0x3},
        {"binary version 3 takes the text", BinaryDosValue("0x21", 3, 0x1, 0x4), true, 0x21},
        {"binary, unknown version", BinaryDosValue("0x2", 9, 0x1, 0x4), true, 0x2},
        {"no 0x", "22", false, 0},
        {"not hex", "0xzz", false, 0},
        {"empty", "", false, 0},
        {"too long", "0x123456789", false, 0},
    };
    for (const Case& c : cases) {
        // A marker that is no case's expected word, so a parse that reports success without
        // storing a result is noticed.
        DWORD word = 0xDEAD;
        bool ok = posix::ParseDosAttributes(reinterpret_cast<const unsigned char*>(c.value.data()), c.value.size(), &word);
        EXPECT_EQ(ok, c.ok) << c.name;
        // On refusal the output word is left out of the comparison; the return value is the whole
        // result there.
        if (c.ok) {
            EXPECT_EQ(word, c.word) << c.name;
        }
    }
    // The longest text of a 32-bit word is "0x" and eight digits, 10 characters, so 16 are enough.
    // The returned length marks the end; the check does not count on a NUL.
    char text[16];
    std::size_t n = posix::FormatDosAttributes(0x2026, text);
    EXPECT_EQ(std::string(text, n), "0x2026");
    // Zero still gives a digit. The formatter does not decide that a value without bits should be
    // removed: that is the caller's choice.
    n = posix::FormatDosAttributes(0, text);
    EXPECT_EQ(std::string(text, n), "0x0");
}

// Checks where each reported bit comes from. For a file the read-only bit is the absence of all
// write bits in the mode: 0464 still has the group's, so it is not read-only, and a stored 0x3 on
// mode 0644 gives hidden alone. For a folder it is the other way round: mode 0555 counts for
// nothing and a stored 0x3 gives read-only and hidden.
TEST(LayerAttributes, ReadsRealItems) {
    RunStateScope state;
    TempDir dir;
    // The makers are lambdas without captures, as they must be to convert to plain function
    // pointers; the folder comes in as an argument.
    struct Case {
        const char* name;
        std::string (*make)(const TempDir&);
        DWORD attributes;
    } cases[] = {
        {"plain file", [](const TempDir& d) { WriteFileBytes(d / "a", "x"); chmod((d / "a").c_str(), 0644); return d / "a"; },
         FILE_ATTRIBUTE_NORMAL},
        {"no write bit", [](const TempDir& d) { WriteFileBytes(d / "b", "x"); chmod((d / "b").c_str(), 0444); return d / "b"; },
         FILE_ATTRIBUTE_READONLY},
        {"no bit at all", [](const TempDir& d) { WriteFileBytes(d / "c", "x"); chmod((d / "c").c_str(), 0); return d / "c"; },
         FILE_ATTRIBUTE_READONLY},
        {"only a group write bit", [](const TempDir& d) { WriteFileBytes(d / "d", "x"); chmod((d / "d").c_str(), 0464); return d / "d"; },
         FILE_ATTRIBUTE_NORMAL},
        {"hidden, system, archive", [](const TempDir& d) { WriteFileBytes(d / "e", "x"); SetDosValue(d / "e", "0x26"); return d / "e"; },
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
        {"a file's read-only bit is its mode", [](const TempDir& d) { WriteFileBytes(d / "f", "x"); chmod((d / "f").c_str(), 0644); SetDosValue(d / "f", "0x3"); return d / "f"; },
         FILE_ATTRIBUTE_HIDDEN},
        {"bits that cannot be set are not read", [](const TempDir& d) { WriteFileBytes(d / "g", "x"); SetDosValue(d / "g", "0x8c0"); return d / "g"; },
         FILE_ATTRIBUTE_NORMAL},
        {"binary form", [](const TempDir& d) { WriteFileBytes(d / "h", "x"); SetDosValue(d / "h", BinaryDosValue("0x20", 4, 1, 0x22)); return d / "h"; },
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {"garbage counts as none", [](const TempDir& d) { WriteFileBytes(d / "i", "x"); SetDosValue(d / "i", "hello"); return d / "i"; },
         FILE_ATTRIBUTE_NORMAL},
        {"folder", [](const TempDir& d) { mkdir((d / "D1").c_str(), 0755); return d / "D1"; }, FILE_ATTRIBUTE_DIRECTORY},
        {"read-only folder", [](const TempDir& d) { mkdir((d / "D2").c_str(), 0755); SetDosValue(d / "D2", "0x3"); return d / "D2"; },
         FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        {"folder without write bits is not read-only", [](const TempDir& d) { mkdir((d / "D3").c_str(), 0555); return d / "D3"; },
         FILE_ATTRIBUTE_DIRECTORY},
        {"link to a file", [](const TempDir& d) { symlink("a", (d / "L1").c_str()); return d / "L1"; }, FILE_ATTRIBUTE_REPARSE_POINT},
        {"link to a folder is never a folder", [](const TempDir& d) { symlink("D1", (d / "L2").c_str()); return d / "L2"; },
         FILE_ATTRIBUTE_REPARSE_POINT},
        {"dangling link", [](const TempDir& d) { symlink("nowhere", (d / "L3").c_str()); return d / "L3"; }, FILE_ATTRIBUTE_REPARSE_POINT},
        {"FIFO", [](const TempDir& d) { mkfifo((d / "P").c_str(), 0600); return d / "P"; }, FILE_ATTRIBUTE_NORMAL},
    };
    // The table's order matters, since the items share one folder: the links to "a" and "D1" are
    // made after the items they name, and the list of missing paths below needs "a" to exist as a
    // file.
    for (const Case& c : cases) {
        std::string path = c.make(dir);
        std::u16string name = WinPath(path);
        // An arbitrary code is planted first, so a call that succeeds but sets or clears the last
        // error shows up.
        SetLastError(1234);
        EXPECT_EQ(GetFileAttributesW(name.c_str()), c.attributes) << c.name;
        EXPECT_EQ(GetLastError(), 1234u) << c.name << ": success leaves the last error alone";
    }

    // The two codes tell a missing last part from a missing way to it. A name below a file counts
    // as the second, since a file cannot be walked through.
    struct Missing {
        std::string path;
        DWORD code;
    } missing[] = {
        {dir / "missing", ERROR_FILE_NOT_FOUND},
        {dir / "missing/deeper", ERROR_PATH_NOT_FOUND},
        {dir / "a/under-a-file", ERROR_PATH_NOT_FOUND},
    };
    for (const Missing& m : missing) {
        std::u16string name = WinPath(m.path);
        EXPECT_EQ(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES) << m.path;
        EXPECT_EQ(GetLastError(), m.code) << m.path;
    }
    // This name is written out and not made by WinPath: a path on a drive that leads nowhere
    // reports the path as missing, not the file.
    EXPECT_EQ(GetFileAttributesW(u"Q:\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Sets a word on a prepared item and checks both places it may go to. A file's read-only bit
// becomes the mode: 04755 loses its three write bits and ends as 04555, and clearing it on 0444
// adds the owner's bit alone, 0644. The remaining settable bits go to the extended attribute:
// 0x31A7 loses 0x80, which is not settable, and 0x1, which is the mode's, leaving 0x3126. A folder
// keeps its mode, and its read-only bit is stored with the others.
TEST(LayerAttributes, SetsRealItems) {
    SKIP_UNLESS_ROOT("needs root: the attribute word is written on items whose bits deny their owner");
    RunStateScope state;
    TempDir dir;
    // A value of "junk" cannot be read as a word, so it must survive any set call unchanged; the
    // unreadable flag tells the read-back check below to expect no stored bits.
    struct Case {
        const char* name;
        bool folder;
        mode_t modeBefore;
        std::string dosBefore;  // "<none>": no attribute
        DWORD set;
        mode_t modeAfter;
        std::string dosAfter;
        bool unreadable = false;  // the value is no attribute word: it reads as none
    } cases[] = {
        {.name = "read-only removes every write bit", .folder = false, .modeBefore = 0664, .dosBefore = "<none>",
         .set = FILE_ATTRIBUTE_READONLY, .modeAfter = 0444, .dosAfter = "<none>"},
        {.name = "read-only keeps the other bits", .folder = false, .modeBefore = 04755, .dosBefore = "<none>",
         .set = FILE_ATTRIBUTE_READONLY, .modeAfter = 04555, .dosAfter = "<none>"},
        {.name = "read-only on a read-only file", .folder = false, .modeBefore = 0440, .dosBefore = "<none>",
         .set = FILE_ATTRIBUTE_READONLY, .modeAfter = 0440, .dosAfter = "<none>"},
        {.name = "clearing read-only gives the owner the write bit", .folder = false, .modeBefore = 0444,
         .dosBefore = "<none>", .set = FILE_ATTRIBUTE_NORMAL, .modeAfter = 0644, .dosAfter = "<none>"},
        {.name = "clearing read-only of a file without any bit", .folder = false, .modeBefore = 0,
         .dosBefore = "<none>", .set = FILE_ATTRIBUTE_NORMAL, .modeAfter = 0200, .dosAfter = "<none>"},
        {.name = "a file with some write bit is left as it is", .folder = false, .modeBefore = 0460,
         .dosBefore = "<none>", .set = FILE_ATTRIBUTE_NORMAL, .modeAfter = 0460, .dosAfter = "<none>"},
        {.name = "hidden, system, archive", .folder = false, .modeBefore = 0644, .dosBefore = "<none>",
         .set = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, .modeAfter = 0644,
         .dosAfter = "0x26"},
        {.name = "every settable bit of a file", .folder = false, .modeBefore = 0644, .dosBefore = "<none>",
         .set = 0x31A7, .modeAfter = 0444, .dosAfter = "0x3126"},
        {.name = "bits that cannot be set are ignored", .folder = false, .modeBefore = 0644, .dosBefore = "<none>",
         .set = FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, .modeAfter = 0644,
         .dosAfter = "<none>"},
        {.name = "normal removes the attribute", .folder = false, .modeBefore = 0644, .dosBefore = "0x22",
         .set = FILE_ATTRIBUTE_NORMAL, .modeAfter = 0644, .dosAfter = "<none>"},
        {.name = "no bit left removes the attribute", .folder = false, .modeBefore = 0644, .dosBefore = "0x2",
         .set = FILE_ATTRIBUTE_READONLY, .modeAfter = 0444, .dosAfter = "<none>"},
        {.name = "another word replaces it", .folder = false, .modeBefore = 0644, .dosBefore = "0x2",
         .set = FILE_ATTRIBUTE_SYSTEM, .modeAfter = 0644, .dosAfter = "0x4"},
        {.name = "a binary form that says the same is kept", .folder = false, .modeBefore = 0644,
         .dosBefore = BinaryDosValue("0x22", 4, 1, 0x22), .set = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
         .modeAfter = 0644, .dosAfter = BinaryDosValue("0x22", 4, 1, 0x22)},
        {.name = "garbage is kept", .folder = false, .modeBefore = 0644, .dosBefore = "junk",
         .set = FILE_ATTRIBUTE_HIDDEN, .modeAfter = 0644, .dosAfter = "junk", .unreadable = true},
        {.name = "garbage is kept by normal", .folder = false, .modeBefore = 0644, .dosBefore = "junk",
         .set = FILE_ATTRIBUTE_NORMAL, .modeAfter = 0644, .dosAfter = "junk", .unreadable = true},
        {.name = "garbage is kept, the read-only bit set", .folder = false, .modeBefore = 0644, .dosBefore = "junk",
         .set = FILE_ATTRIBUTE_READONLY, .modeAfter = 0444, .dosAfter = "junk", .unreadable = true},
        {.name = "a folder's garbage is kept", .folder = true, .modeBefore = 0755, .dosBefore = "junk",
         .set = FILE_ATTRIBUTE_HIDDEN, .modeAfter = 0755, .dosAfter = "junk", .unreadable = true},
        {.name = "a folder's read-only bit is kept in the attribute", .folder = true, .modeBefore = 0755,
         .dosBefore = "<none>", .set = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, .modeAfter = 0755,
         .dosAfter = "0x3"},
        {.name = "a read-only folder made normal", .folder = true, .modeBefore = 0755, .dosBefore = "0x1",
         .set = FILE_ATTRIBUTE_NORMAL, .modeAfter = 0755, .dosAfter = "<none>"},
        {.name = "a folder keeps its write bits", .folder = true, .modeBefore = 0777, .dosBefore = "<none>",
         .set = FILE_ATTRIBUTE_READONLY, .modeAfter = 0777, .dosAfter = "0x1"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir / ("item" + std::to_string(i++));
        if (c.folder)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else
            WriteFileBytes(path, "data");
        // The mode is given by chmod and not at creation, because the umask cuts the mode passed
        // to mkdir or open but not the one passed to chmod. Modes such as 0777 and 0664 would
        // otherwise depend on the environment.
        ASSERT_EQ(chmod(path.c_str(), c.modeBefore), 0);
        // The attribute goes on after the mode, on items that may have no write bit left, and root
        // may do that.
        if (c.dosBefore != "<none>") SetDosValue(path, c.dosBefore);
        std::u16string name = WinPath(path);
        SetLastError(1234);
        EXPECT_TRUE(SetFileAttributesW(name.c_str(), c.set)) << c.name << ": " << GetLastError();
        // Read before the helpers and the next layer call run, so the planted code is still the
        // one this call left.
        EXPECT_EQ(GetLastError(), 1234u) << c.name;
        EXPECT_EQ(ModeOf(path), c.modeAfter) << c.name;
        EXPECT_EQ(DosValue(path), c.dosAfter) << c.name;
        // What was set reads back (the word of the attribute, the mode).
        DWORD back = GetFileAttributesW(name.c_str());
        // Builds the word that should read back. For the set 0x31A7 on a file the mask gives
        // 0x3127, and the mode 0444 keeps the read-only bit. For junk with read-only set it starts
        // from 0, and the mode alone brings the bit back.
        DWORD expected = c.unreadable ? 0 : c.set & posix::SettableAttributes;
        if (!c.folder && (c.modeAfter & 0222) == 0) expected |= FILE_ATTRIBUTE_READONLY;
        // For a file the mode has the last word in both directions, whatever was asked for.
        if (!c.folder && (c.modeAfter & 0222) != 0) expected &= ~FILE_ATTRIBUTE_READONLY;
        if (c.folder) expected |= FILE_ATTRIBUTE_DIRECTORY;
        // An empty word is reported as the normal bit. It must come last: a folder already has its
        // directory bit by now and so does not turn into normal.
        if (expected == 0) expected = FILE_ATTRIBUTE_NORMAL;
        EXPECT_EQ(back, expected) << c.name;
    }
}

// Each item already has what is asked for, once the bits that do not count are left out. In 0xBB
// the bits 0x80, 0x10 and 0x8 are not settable; a folder is left with 0x23, and a file with 0x22,
// since 0x1 is its mode's. In 0xAb4 the settable part is 0x24. A layer that compared whole words
// or texts would rewrite these values and lose the extra bits or the spelling.
TEST(LayerAttributes, WritesNothingWhenAlreadyRight) {
    SKIP_UNLESS_ROOT("needs root: the attribute word is written on read-only items");
    RunStateScope state;
    TempDir dir;
    struct Case {
        bool folder;
        mode_t mode;
        std::string dos;
        DWORD set;
    } cases[] = {
        {false, 0644, "<none>", FILE_ATTRIBUTE_NORMAL},
        {false, 0444, "<none>", FILE_ATTRIBUTE_READONLY},
        {false, 0644, "0x22", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {false, 0444, "0x2", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
        {true, 0755, "0x1", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY},
        {true, 0755, "<none>", FILE_ATTRIBUTE_NORMAL},
        // The word's text in any case, with or without its NUL, or a
        // binary form: the same word is no change of the value.
        {false, 0644, std::string("0xBB\0", 5), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {false, 0444, std::string("0xB\0", 4), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN},
        {true, 0755, "0xAb4", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY},
        {true, 0755, "0XBB", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {false, 0644, BinaryDosValue("0xA2", 4, 0x1, 0x20), FILE_ATTRIBUTE_ARCHIVE},
        {true, 0755, BinaryDosValue("0xBB", 3, 0x11, 0), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY},
    };
    // For the version 4 row the text 0xA2 has the hidden bit but the valid field 0x20 has not, so
    // the set call asks for archive alone. The version 3 row is the reverse: its word comes from
    // the text 0xBB.
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir / ("same" + std::to_string(i++));
        if (c.folder)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else
            WriteFileBytes(path, "data");
        chmod(path.c_str(), c.mode);
        if (c.dos != "<none>") SetDosValue(path, c.dos);
        // Taken after the mode and the attribute are in place, as both of those move the change
        // time themselves.
        struct timespec before = ChangeTime(path);
        // File times come from a clock that advances in steps of some milliseconds. Without the
        // pause a wrong write could fall into the same step and leave the time equal.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        std::u16string name = WinPath(path);
        EXPECT_TRUE(SetFileAttributesW(name.c_str(), c.set));
        EXPECT_TRUE(SameTime(before, ChangeTime(path))) << path << ": the item was written to";
        // A second look at the bytes themselves: the spelling, the NUL and the block must be as
        // they were put there.
        if (c.dos != "<none>") {
            EXPECT_EQ(DosValue(path), c.dos) << path;
        }
    }
}

// The owner of a file, without privileges: the attribute word is written
// while the file can still be written.
TEST(LayerAttributes, AnUnprivilegedOwnerSetsAndClearsReadOnly) {
    // Linux lets an unprivileged process write or remove user.* attributes only while it has write
    // permission on the file. Setting read-only must therefore store the word before the write
    // bits go, and clearing it must bring back the write bit before the word is removed. Root
    // passes those permission checks, so a wrong order would stay unseen without the change of
    // user.
    SKIP_UNLESS_ROOT("becoming another user needs root");
    TempDir dir;
    std::string file = dir / "owned";
    WriteFileBytes(file, "x");
    chmod(file.c_str(), 0644);
    ASSERT_EQ(chown(file.c_str(), UnprivilegedId, UnprivilegedId), 0);
    int status = RunAsUser(UnprivilegedId, UnprivilegedId, [&file] {
        // Ends the child by SIGALRM should a call hang, so the test fails and does not wait for
        // ever.
        alarm(10);
        std::u16string name = WinPath(file);
        // One bit for each step that fails, passed back as the exit status. A status of 6, for
        // example, means that the word read back wrong (2) and that clearing it failed (4).
        int failed = 0;
        if (!SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) failed |= 1;
        if (GetFileAttributesW(name.c_str()) != (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) failed |= 2;
        if (!SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL)) failed |= 4;
        if (GetFileAttributesW(name.c_str()) != FILE_ATTRIBUTE_NORMAL) failed |= 8;
        return failed;
    });
    ASSERT_NE(status, -1) << "the child did not end normally";
    EXPECT_EQ(status, 0);
    // The mode has gone from 0644 to 0444 and back: clearing gives the owner's write bit alone,
    // which for this mode is the whole difference.
    EXPECT_EQ(ModeOf(file), 0644u);
    EXPECT_EQ(DosValue(file), "<none>");
}

// For a link the call reports success and changes nothing, even though the bits asked for could be
// set on its target. Linux takes user.* attributes on regular files and folders only, so a FIFO
// has nowhere to keep the hidden bit: asking for it is an error, while asking for normal needs no
// store and succeeds.
TEST(LayerAttributes, LeavesLinksAndSpecialFilesAlone) {
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "target", "x");
    chmod((dir / "target").c_str(), 0644);
    symlink("target", (dir / "link").c_str());
    std::u16string link = WinPath(dir / "link");
    EXPECT_TRUE(SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(ModeOf(dir / "target"), 0644u) << "the target is never reached through the link";
    EXPECT_EQ(DosValue(dir / "target"), "<none>");

    mkfifo((dir / "fifo").c_str(), 0644);
    std::u16string fifo = WinPath(dir / "fifo");
    EXPECT_TRUE(SetFileAttributesW(fifo.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(SetFileAttributesW(fifo.c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    std::u16string missing = WinPath(dir / "missing");
    EXPECT_FALSE(SetFileAttributesW(missing.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The new folder takes the template's attribute word but gets mode 0700. The failures cover an
// existing target, a missing parent and a missing template, and the last of these must not leave a
// folder behind.
TEST(LayerFolders, CreatesWithTheTemplatesAttributes) {
    RunStateScope state;
    TempDir dir;
    mkdir((dir / "template").c_str(), 0700);
    SetDosValue(dir / "template", "0x3");
    mkdir((dir / "plain").c_str(), 0700);
    // A known mask makes the mode check mean something: with 022 a folder made with 0777 would end
    // as 0755, so 0700 has to come from the layer. The mask belongs to the whole process and is
    // put back right after the call under test.
    mode_t oldMask = umask(022);

    std::u16string made = WinPath(dir / "made");
    std::u16string templ = WinPath(dir / "template");
    SetLastError(1234);
    EXPECT_TRUE(CreateDirectoryExW(templ.c_str(), made.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), 1234u);
    umask(oldMask);
    EXPECT_EQ(ModeOf(dir / "made"), 0700u) << "private until its rights are given";
    EXPECT_EQ(DosValue(dir / "made"), "0x3");

    std::u16string plainMade = WinPath(dir / "plain-made");
    std::u16string plain = WinPath(dir / "plain");
    EXPECT_TRUE(CreateDirectoryExW(plain.c_str(), plainMade.c_str(), nullptr));
    EXPECT_EQ(DosValue(dir / "plain-made"), "<none>");

    // The first row relies on "made" from above, so it must run after that creation succeeded.
    struct Failure {
        std::u16string folder;
        std::u16string templ;
        DWORD code;
    } failures[] = {
        {made, templ, ERROR_ALREADY_EXISTS},
        {WinPath(dir / "missing/deeper"), templ, ERROR_PATH_NOT_FOUND},
        {WinPath(dir / "new"), WinPath(dir / "no-template"), ERROR_FILE_NOT_FOUND},
    };
    for (const Failure& f : failures) {
        EXPECT_FALSE(CreateDirectoryExW(f.templ.c_str(), f.folder.c_str(), nullptr)) << Utf8(f.folder);
        EXPECT_EQ(GetLastError(), f.code) << Utf8(f.folder);
    }
    struct stat st;
    EXPECT_NE(lstat((dir / "new").c_str(), &st), 0) << "nothing is made without its template";

    // A file in the way gives the same code as a folder in the way; the call does not tell the two
    // apart.
    WriteFileBytes(dir / "file", "x");
    std::u16string overFile = WinPath(dir / "file");
    EXPECT_FALSE(CreateDirectoryExW(templ.c_str(), overFile.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

// Opens with backup semantics, as the compression step does.
HANDLE OpenItem(const std::string& path, DWORD access = 0) {
    std::u16string name = WinPath(path);
    // The 7 shares reading, writing and deletion, so the handle does not shut out others. Backup
    // semantics is what lets CreateFileW open a folder. Access 0 is enough for querying the state
    // but not for changing it. The caller owns the handle and has to close it.
    return CreateFileW(name.c_str(), access, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// FSCTL_GET_COMPRESSION: the state, or -1 with the last error.
int GetCompression(const std::string& path) {
    HANDLE h = OpenItem(path);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // The start value is no compression format: a call that succeeds without filling the buffer
    // yields 65535 and fails the comparison.
    WORD state = 0xFFFF;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_GET_COMPRESSION, nullptr, 0, &state, sizeof state, &returned, nullptr);
    // Saved before CloseHandle, which may set a code of its own, and put back afterwards so the
    // caller can still ask why the query failed.
    DWORD code = GetLastError();
    CloseHandle(h);
    SetLastError(code);
    if (!ok) return -1;
    EXPECT_EQ(returned, 2u);
    return state;
}

// FSCTL_SET_COMPRESSION: 0 on success, else the last error.
DWORD SetCompression(const std::string& path, WORD state) {
    // Write access is needed here: the same control code on a handle opened without it is refused
    // with access denied.
    HANDLE h = OpenItem(path, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    SetLastError(0);
    BOOL ok = DeviceIoControl(h, FSCTL_SET_COMPRESSION, &state, sizeof state, nullptr, 0, &returned, nullptr);
    // Read before the handle is closed, so that the code is the control call's own.
    DWORD code = GetLastError();
    CloseHandle(h);
    return ok ? 0 : code;
}

// Asks for each format and checks three things: the code, the state read back and the inode flag.
// The default format is stored as the same flag, so it reads back as LZNT1. Switching compression
// off on tmpfs succeeds because it is off already, while switching it on is refused.
TEST(LayerCompression, FollowsTheFlagOnExt4AndRefusesOnTmpfs) {
    RunStateScope state;
    ScratchMount ext4(MountKind::Ext4);
    if (!ext4.ready()) GTEST_SKIP() << ext4.skipReason();
    ScratchMount tmpfs(MountKind::Tmpfs);
    if (!tmpfs.ready()) GTEST_SKIP() << tmpfs.skipReason();
    WriteFileBytes(ext4 / "file", std::string(10000, 'a'));
    mkdir((ext4 / "folder").c_str(), 0755);
    WriteFileBytes(tmpfs / "file", "x");

    // The rows are a sequence and not independent cases, as the state left on an item carries
    // over. The invalid format 3 comes after the flag has been cleared, and the expected state
    // shows that the refused call changed nothing.
    struct Step {
        std::string path;
        WORD set;
        DWORD code;  // of the set call
        int after;   // the state read back
        bool flag;   // FS_COMPR_FL afterwards
    } steps[] = {
        {ext4 / "file", COMPRESSION_FORMAT_LZNT1, 0, COMPRESSION_FORMAT_LZNT1, true},
        {ext4 / "file", COMPRESSION_FORMAT_DEFAULT, 0, COMPRESSION_FORMAT_LZNT1, true},
        {ext4 / "file", COMPRESSION_FORMAT_NONE, 0, COMPRESSION_FORMAT_NONE, false},
        {ext4 / "file", COMPRESSION_FORMAT_NONE, 0, COMPRESSION_FORMAT_NONE, false},
        {ext4 / "file", 3, ERROR_INVALID_PARAMETER, COMPRESSION_FORMAT_NONE, false},
        {ext4 / "folder", COMPRESSION_FORMAT_DEFAULT, 0, COMPRESSION_FORMAT_LZNT1, true},
        {ext4 / "folder", COMPRESSION_FORMAT_NONE, 0, COMPRESSION_FORMAT_NONE, false},
        {tmpfs / "file", COMPRESSION_FORMAT_NONE, 0, COMPRESSION_FORMAT_NONE, false},
        {tmpfs / "file", COMPRESSION_FORMAT_LZNT1, ERROR_NOT_SUPPORTED, COMPRESSION_FORMAT_NONE, false},
        {tmpfs.path(), COMPRESSION_FORMAT_LZNT1, ERROR_NOT_SUPPORTED, COMPRESSION_FORMAT_NONE, false},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(SetCompression(s.path, s.set), s.code) << s.path << " set " << s.set;
        EXPECT_EQ(GetCompression(s.path), s.after) << s.path;
        EXPECT_EQ(HasCompressionFlag(s.path), s.flag) << s.path;
    }

    // A flag that is already right is not set again: the item is untouched.
    ASSERT_EQ(SetCompression(ext4 / "file", COMPRESSION_FORMAT_LZNT1), 0u);
    // Taken after the first call has set the flag, so that the second, equal call is the one being
    // measured.
    struct timespec before = ChangeTime(ext4 / "file");
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    EXPECT_EQ(SetCompression(ext4 / "file", COMPRESSION_FORMAT_LZNT1), 0u);
    EXPECT_TRUE(SameTime(before, ChangeTime(ext4 / "file")));
}

// Setting the flag alone would affect later writes only. The test writes first and sets the flag
// afterwards, then looks at how the extents are stored, which shows whether the existing data was
// compressed as well.
TEST(LayerCompression, CompressesDataAlreadyWrittenOnBtrfs) {
    RunStateScope state;
    ScratchMount btrfs(MountKind::Btrfs);
    if (!btrfs.ready()) GTEST_SKIP() << btrfs.skipReason();
    if (FindTool("compsize").empty()) GTEST_SKIP() << "compsize (btrfs-compsize) is not installed";
    std::string data;
    // Each line is 35 bytes, so 4096 lines make 143360 bytes: too much to be kept inside the
    // metadata, and repetitive enough to be worth compressing.
    for (int i = 0; i < 4096; ++i) data += "a very compressible line of text " + std::to_string(i % 7) + "\n";
    WriteFileBytes(btrfs / "file", data);
    // btrfs delays the allocation of extents until data is written out, and compsize reports
    // extents on disk. The sync puts them there, here and again after the compression call.
    sync();
    std::string out;
    std::string file = btrfs / "file";
    const char* before[] = {"compsize", file.c_str(), nullptr};
    RunTool(before, &out);
    EXPECT_EQ(out.find("zlib"), std::string::npos) << out;

    EXPECT_EQ(SetCompression(btrfs / "file", COMPRESSION_FORMAT_DEFAULT), 0u);
    EXPECT_TRUE(HasCompressionFlag(btrfs / "file"));
    sync();
    const char* after[] = {"compsize", file.c_str(), nullptr};
    ASSERT_EQ(RunTool(after, &out), 0) << out;
    EXPECT_NE(out.find("zlib"), std::string::npos) << "the data already written is stored compressed:\n" << out;
    // The rewrite must change how the data is stored and not what is read from it.
    EXPECT_SAME_BYTES(ReadFileBytes(btrfs / "file"), data);
}

// A plain open of a FIFO waits for its other end, a socket file cannot be opened at all, and a
// device open reaches the driver. The handles here must stand for the directory entries
// themselves. They report no compression, accept switching it off and refuse switching it on. The
// later part goes through access rights, buffer sizes and unknown control codes.
TEST(LayerBackupOpen, OpensTheItemItselfAndNeverTheDataOfASpecialFile) {
    SKIP_UNLESS_ROOT("making a device node needs root");
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "file", "x");
    symlink("file", (dir / "link").c_str());
    symlink("nowhere", (dir / "dangling").c_str());
    mkfifo((dir / "fifo").c_str(), 0600);
    ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = dir / "socket";
    // Strictly smaller, because the copy below also takes the terminating NUL, and sun_path is a
    // small fixed array that a deep temporary folder could overrun.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Binding is what creates the socket's file. Nothing listens on it, since an entry of that
    // type is all the test needs.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // "link" points to a file that could be compressed, or refuse for other reasons; the check of
    // its content after the loop shows that it was left alone. "dangling" has no target, so a call
    // that followed it could not open anything.
    for (const char* name : {"link", "dangling", "fifo", "null", "socket"}) {
        std::string path = dir / name;
        HANDLE h = OpenItem(path, GENERIC_WRITE);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
        if (std::string(name) == "fifo") {
            // Nobody has the FIFO open for reading: a writer finds no reader.
            int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing succeeds as soon as someone holds the reading end.
            // ENXIO therefore shows that the handle, still open here, does not count as a reader.
            EXPECT_LT(writer, 0);
            EXPECT_EQ(errno, ENXIO);
            if (writer >= 0) close(writer);
        }
        WORD stateOut = 0xFFFF;
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, FSCTL_GET_COMPRESSION, nullptr, 0, &stateOut, 2, &returned, nullptr)) << name;
        EXPECT_EQ(stateOut, COMPRESSION_FORMAT_NONE) << name;
        WORD none = COMPRESSION_FORMAT_NONE;
        EXPECT_TRUE(DeviceIoControl(h, FSCTL_SET_COMPRESSION, &none, 2, nullptr, 0, &returned, nullptr)) << name;
        WORD on = COMPRESSION_FORMAT_LZNT1;
        EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_COMPRESSION, &on, 2, nullptr, 0, &returned, nullptr)) << name;
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << name;
        EXPECT_TRUE(CloseHandle(h));
    }
    // Closes the descriptor; the socket's entry stays in the folder.
    close(sock);
    EXPECT_EQ(ReadFileBytes(dir / "file"), "x");

    HANDLE missing = OpenItem(dir / "missing");
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Without write access a handle reports but cannot change the item.
    HANDLE reader = OpenItem(dir / "file");
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    WORD none = COMPRESSION_FORMAT_NONE;
    DWORD count = 0;
    // The count is the size of the WORD, the amount of output actually filled in.
    EXPECT_TRUE(DeviceIoControl(reader, FSCTL_GET_COMPRESSION, nullptr, 0, &none, 2, &count, nullptr));
    EXPECT_EQ(count, 2u);
    // Even a request that would change nothing, since the file is not compressed, is refused: the
    // access right is checked and not the effect.
    EXPECT_FALSE(DeviceIoControl(reader, FSCTL_SET_COMPRESSION, &none, 2, nullptr, 0, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);

    HANDLE h = OpenItem(dir / "file");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // One byte is offered where the state needs two, and the call must fail and not write a part
    // of it.
    WORD small = 0;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_COMPRESSION, nullptr, 0, &small, 1, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // This handle has no write access either, yet the code speaks of the parameter: a missing
    // input buffer is reported ahead of the access check.
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_SET_COMPRESSION, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
}

// Arms a failure for a call and expects exactly the armed code as the last error. The codes vary
// between calls, so a fixed or left-over error would not pass for the injected one.
TEST(LayerFiles, EveryCallChecksTheSeam) {
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "file", "x");
    std::u16string file = WinPath(dir / "file");
    std::u16string folder = WinPath(dir / "new");
    SeamFail(SeamCall::GetFileAttributesW, 1117, 1, file);
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), 1117u);
    SeamFail(SeamCall::SetFileAttributesW, 5, 1, file);
    EXPECT_FALSE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetLastError(), 5u);
    SeamFail(SeamCall::CreateDirectoryExW, 5, 1, folder);
    // The template may be null; the injected failure still has to come first, and the check below
    // shows that no folder was made.
    EXPECT_FALSE(CreateDirectoryExW(nullptr, folder.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), 5u);
    struct stat st;
    EXPECT_NE(lstat((dir / "new").c_str(), &st), 0);
    // The handle is opened before the failure is armed, so the control call is the first thing to
    // meet it.
    HANDLE h = OpenItem(dir / "file");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SeamFail(SeamCall::DeviceIoControl, 32);
    WORD s = 0;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_GET_COMPRESSION, nullptr, 0, &s, 2, &returned, nullptr));
    EXPECT_EQ(GetLastError(), 32u);
    CloseHandle(h);
}

// A close that fails, injected as a real one may fail, still releases what
// the handle holds: the descriptor is closed and a log file's buffered lines
// are written out; a token's record is freed (the sanitizer build checks
// that nothing leaks).
TEST(LayerFiles, AFailedCloseStillReleasesTheHandle) {
    // Each handle is closed exactly once, although that close reports failure. Closing it again
    // would touch a handle whose resources are already gone.
    RunStateScope state;
    TempDir dir;
    std::u16string log = WinPath(dir / "run.log");
    HANDLE file = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // The eight bytes are the six of "a line" with CR and LF. The line reaches the file for
    // certain only when the close writes out the buffer, which is what the last check reads.
    ASSERT_TRUE(WriteFile(file, "a line\r\n", 8, &written, nullptr));
    WriteFileBytes(dir / "item", "x");
    HANDLE item = OpenItem(dir / "item");
    ASSERT_NE(item, INVALID_HANDLE_VALUE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    // The descriptors are looked up while the handles are still alive, because after the close
    // there is no handle left to ask.
    struct Case {
        const char* what;
        HANDLE handle;
        int fd;  // its descriptor, or -1
    } cases[] = {
        {"a log file", file, posix::DescriptorOf(file)},
        {"an item opened with backup semantics", item, posix::DescriptorOf(item)},
        {"a token", token, -1},
    };
    for (const Case& c : cases) {
        if (c.fd >= 0) {
            // Proves that the number is an open descriptor beforehand; without this the -1 after
            // the close could mean that it had been closed all along.
            ASSERT_GE(fcntl(c.fd, F_GETFD), 0) << c.what;
        }
        // Armed anew in each round, directly before the close it is meant for.
        SeamFail(SeamCall::CloseHandle, ERROR_IO_DEVICE);
        EXPECT_FALSE(CloseHandle(c.handle)) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE) << c.what;
        if (c.fd >= 0) {
            EXPECT_EQ(fcntl(c.fd, F_GETFD), -1) << c.what << ": the descriptor is closed";
        }
    }
    // Ends the injection before the log is read back, so that no failure is left for what follows.
    SeamReset();
    EXPECT_EQ(ReadFileBytes(dir / "run.log"), "a line\r\n");
}

}  // namespace
}  // namespace aclone::test

namespace aclone::test {
namespace {

// A folder of the destination replaced by a link while the run goes: no
// call that changes an item is led through it.
TEST(LayerFiles, ChangesNeverFollowAFolderReplacedByALink) {
    // First tries the changing calls, and one query, through the link and expects the path to be
    // missing; then puts a real folder in its place and repeats the changes with the same names.
    // The second half shows that the link was the reason for the refusals and not the names or the
    // held folder.
    RunStateScope state;
    TempDir dir;
    std::string run = dir / "dst";
    std::string outside = dir / "outside";
    mkdir(run.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    WriteFileBytes(outside + "/file", "outside");
    chmod((outside + "/file").c_str(), 0644);
    WriteFileBytes(dir / "source", "source");
    // The target is an absolute path to an existing folder with a file of the same name in it, so
    // a call that followed the link would succeed and show its effect there.
    ASSERT_EQ(symlink(outside.c_str(), (run + "/sub").c_str()), 0);  // where the walk made a folder
    // Drops folders held from before, so that the destination held next is the one these names are
    // resolved against.
    CloseRunFolders();
    posix::HoldRunFolder(run);

    std::u16string inSub = WinPath(run + "/sub/file");
    std::u16string newFolder = WinPath(run + "/sub/new");
    std::u16string source = WinPath(dir / "source");
    // A link where a folder stands is no folder: the path is not found.
    EXPECT_FALSE(CopyFileW(source.c_str(), inSub.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(SetFileAttributesW(inSub.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(CreateDirectoryExW(nullptr, newFolder.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    HANDLE h = CreateFileW(inSub.c_str(), GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The query is turned away as well, so the outside file is not even reported on.
    EXPECT_EQ(GetFileAttributesW(inSub.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    EXPECT_EQ(ReadFileBytes(outside + "/file"), "outside");
    EXPECT_EQ(ModeOf(outside + "/file"), 0644u);
    EXPECT_EQ(DosValue(outside + "/file"), "<none>");
    struct stat st;
    EXPECT_NE(lstat((outside + "/new").c_str(), &st), 0);
    // Counts which of the two names exist outside: 1 for the file put there, and nothing for the
    // folder that must not have been made.
    int entries = 0;
    for (const char* name : {"file", "new"}) entries += lstat((outside + "/" + name).c_str(), &st) == 0;
    EXPECT_EQ(entries, 1);

    // A real folder there is used as usual.
    unlink((run + "/sub").c_str());
    mkdir((run + "/sub").c_str(), 0755);
    EXPECT_TRUE(CopyFileW(source.c_str(), inSub.c_str(), FALSE)) << GetLastError();
    EXPECT_TRUE(SetFileAttributesW(inSub.c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(DosValue(run + "/sub/file"), "0x2");
    EXPECT_TRUE(CreateDirectoryExW(nullptr, newFolder.c_str(), nullptr));
    // Lets go of the destination folder before the temporary tree is removed.
    CloseRunFolders();
}

}  // namespace
}  // namespace aclone::test

namespace aclone::test {
namespace {

using Attributes = std::map<std::string, std::string>;

// Every extended attribute of the item itself, by name.
Attributes AttributesOf(const std::string& path) {
    Attributes found;
    // 65536 bytes is the limit Linux sets for a list of names and for a single value, so neither
    // read can fail for want of room.
    std::vector<char> names(65536);
    std::vector<char> value(65536);
    ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
    // The list is a run of names that each end in a NUL, so a step is the name's length and one
    // more. For "user.a" and "user.b" the positions are 0, 7 and 14, where the list of 14 bytes
    // ends. A failed listing returns -1, the loop does not start and the map is empty.
    for (ssize_t at = 0; at >= 0 && at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        ssize_t n = lgetxattr(path.c_str(), names.data() + at, value.data(), value.size());
        // The name is entered in any case; an empty value, or one that could not be read, is kept
        // as an empty string. Assigning by length preserves NULs inside a value.
        found[names.data() + at].assign(value.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return found;
}

// Only the user.* ones.
Attributes UserOnly(const Attributes& all) {
    // Leaves out what the test or the system put into other namespaces, such as trusted.* or
    // security labels, so that the rest can be compared with a table row as a whole.
    Attributes user;
    for (const auto& [name, value] : all)
        if (name.compare(0, 5, "user.") == 0) user[name] = value;
    return user;
}

// Adds or replaces and removes nothing: attributes the item already has under other names stay. An
// empty map does nothing.
void Give(const std::string& path, const Attributes& attributes) {
    for (const auto& [name, value] : attributes)
        ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
            << path << " " << name << ": " << std::strerror(errno);
}

// CopyUserAttributes on files and folders of each kind of volume: the
// destination ends with the source's user attributes, name for name and
// byte for byte (the attribute word's text among them), and keeps its
// other attributes; where the two agree already nothing is written (the
// change time stays).
class LayerUserAttributes : public ::testing::TestWithParam<MountKind> {};

// The sides are compared as bytes, not as attribute words: 0xBB with its NUL and 0xbb mean the
// same bits, yet the destination must take over the source's spelling. That differs from
// SetFileAttributesW, which leaves a value alone when its word is already right.
TEST_P(LayerUserAttributes, TheDestinationEndsWithTheSourcesAndNothingIsWrittenWhereTheyAgree) {
    SKIP_UNLESS_ROOT("needs root: loop volumes and trusted.* attributes");
    // An ext4 with blocks of 4 KiB, which holds a value of 2000 bytes.
    std::vector<std::string> mkfs;
    if (GetParam() == MountKind::Ext4) mkfs = {"-b", "4096"};
    ScratchMount volume(GetParam(), 0, "", 0, mkfs);
    if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
    const std::string large(2000, 'L');  // more than a first read offers
    // The length is given because the NUL is part of the value; built from the literal alone, the
    // string would end before it.
    const std::string word = std::string("0xBB\0", 5);
    // The agree field says whether the item must stay untouched. Two empty sides agree too, so
    // even the removal of nothing must not write.
    struct Case {
        const char* name;
        bool folder;
        Attributes source;
        Attributes destination;
        bool agree;
    } cases[] = {
        {"a value changed", false, {{"user.a", "two"}}, {{"user.a", "one"}}, false},
        {"one added", false, {{"user.a", "1"}, {"user.b", large}}, {{"user.a", "1"}}, false},
        {"one removed", false, {{"user.a", "1"}}, {{"user.a", "1"}, {"user.stale", "x"}}, false},
        {"all removed", false, {}, {{"user.stale", "x"}, {"user.DOSATTRIB", "0x2"}}, false},
        {"the word's other text", false, {{"user.DOSATTRIB", word}}, {{"user.DOSATTRIB", "0xbb"}}, false},
        {"the same", false, {{"user.a", "1"}, {"user.DOSATTRIB", word}}, {{"user.a", "1"}, {"user.DOSATTRIB", word}},
         true},
        {"none on either", false, {}, {}, true},
        {"a folder's changed", true, {{"user.tag", "b"}, {"user.DOSATTRIB", "0x12"}}, {{"user.tag", "a"}}, false},
        {"a folder's the same", true, {{"user.tag", "a"}, {"user.big", large}},
         {{"user.tag", "a"}, {"user.big", large}}, true},
    };
    std::string src = volume / "src";
    std::string dst = volume / "dst";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "/item" + std::to_string(n++);
        for (const std::string& root : {src, dst}) {
            if (c.folder) {
                ASSERT_EQ(mkdir((root + name).c_str(), 0755), 0);
            } else {
                WriteFileBytes(root + name, "data");
            }
        }
        Give(src + name, c.source);
        Give(dst + name, c.destination);
        // Attributes of other namespaces are the rights' and stay.
        Give(src + name, {{"trusted.source", "s"}});
        // The two trusted names differ, so the checks can tell an attribute that was lost from one
        // that was wrongly carried over.
        Give(dst + name, {{"trusted.kept", "k"}});
        struct stat before;
        // The starting point is taken after the last preparation, as giving attributes moves the
        // change time.
        ASSERT_EQ(lstat((dst + name).c_str(), &before), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        {
            RunStateScope state;
            // Both trees are opened before the copy and closed after it: the source is given as a
            // search pattern and the destination as a folder with a trailing backslash.
            OpenRunFolders((WinPath(src) + u"\\*.*").c_str(), (WinPath(dst) + u"\\").c_str());
            EXPECT_TRUE(CopyUserAttributes(WinPath(src + name).c_str(), WinPath(dst + name).c_str()))
                << GetLastError();
            CloseRunFolders();
        }
        Attributes after = AttributesOf(dst + name);
        // Comparing the whole maps catches a missing name, a stale one and a wrong byte alike.
        EXPECT_EQ(UserOnly(after), c.source);
        EXPECT_EQ(after.count("trusted.kept"), 1u);
        EXPECT_EQ(after.count("trusted.source"), 0u);
        struct stat now;
        ASSERT_EQ(lstat((dst + name).c_str(), &now), 0);
        // Works in both directions: rows that agree must keep the change time, and the others must
        // show a new one, which also proves that the pause was long enough to see a write.
        EXPECT_EQ(SameTime(now.st_ctim, before.st_ctim), c.agree) << "the item was written to, or not";
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, LayerUserAttributes,
                         ::testing::Values(MountKind::Ext4, MountKind::Btrfs, MountKind::Xfs, MountKind::Tmpfs),
                         [](const ::testing::TestParamInfo<MountKind>& info) {
                             // GoogleTest puts these strings into the test names and demands that
                             // they be unique and made of letters, digits and underscores. A kind
                             // added to the list without its own case here would also be called
                             // Tmpfs and clash with that one.
                             switch (info.param) {
                                 case MountKind::Ext4: return std::string("Ext4");
                                 case MountKind::Btrfs: return std::string("Btrfs");
                                 case MountKind::Xfs: return std::string("Xfs");
                                 default: return std::string("Tmpfs");
                             }
                         });

// Where there is nothing to give (a link, a FIFO, either side), nothing is
// done; a missing item is its error; a file with a name outside the tree is
// another's (access denied, nothing written); a write or removal that fails
// half way is the call's error; and the call checks the seam.
TEST(LayerUserAttributes, ItemsWithoutThemErrorsAndFilesOfOthers) {
    // The steps share one tree and build on each other: the failed copies near the end leave
    // "file" half done on purpose, and the last copy has to finish it from there.
    SKIP_UNLESS_ROOT("needs root: a file given another name outside the tree");
    RunStateScope state;
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string outside = dir / "outside";
    for (const std::string& folder : {src, dst, outside}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFileBytes(src + "/file", "data");
    Give(src + "/file", {{"user.a", "new"}});
    ASSERT_EQ(symlink("file", (src + "/link").c_str()), 0);
    ASSERT_EQ(symlink("file", (dst + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
    WriteFileBytes(dst + "/fifo", "a file where the source has a FIFO");
    Give(dst + "/fifo", {{"user.own", "kept"}});
    WriteFileBytes(outside + "/theirs", "data");
    Give(outside + "/theirs", {{"user.a", "theirs"}});
    // A hard link: dst/shared and outside/theirs are one file with two names, so writing
    // attributes through the first would change the second. The source side is given a second name
    // as well, which is no obstacle, as it is only read.
    ASSERT_EQ(link((outside + "/theirs").c_str(), (dst + "/shared").c_str()), 0);
    ASSERT_EQ(link((src + "/file").c_str(), (src + "/shared").c_str()), 0);
    WriteFileBytes(dst + "/file", "data");
    Give(dst + "/file", {{"user.a", "old"}, {"user.stale", "x"}});
    OpenRunFolders((WinPath(src) + u"\\*.*").c_str(), (WinPath(dst) + u"\\").c_str());
    // The strings made by WinPath live until the end of the full expression, so the pointers are
    // valid for the length of the call.
    auto copy = [&](const char* name) {
        return CopyUserAttributes(WinPath(src + "/" + name).c_str(), WinPath(dst + "/" + name).c_str());
    };

    EXPECT_TRUE(copy("link"));
    EXPECT_TRUE(copy("fifo"));
    // A FIFO has no user attributes, but that is not the same as a file with none: the destination
    // keeps its own and is not emptied to match.
    EXPECT_EQ(UserOnly(AttributesOf(dst + "/fifo")), (Attributes{{"user.own", "kept"}}));
    EXPECT_FALSE(CopyUserAttributes(WinPath(src + "/file").c_str(), WinPath(dst + "/missing").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CopyUserAttributes(WinPath(src + "/missing").c_str(), WinPath(dst + "/file").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_FALSE(copy("shared"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(UserOnly(AttributesOf(outside + "/theirs")), (Attributes{{"user.a", "theirs"}}));

    // The injected failure is tied to the destination's path and comes before any work, so the
    // steps below still find the old and the stale value.
    SeamFail(SeamCall::CopyUserAttributes, ERROR_ACCESS_DENIED, 1, WinPath(dst + "/file"));
    EXPECT_FALSE(copy("file"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The stale one goes first, the changed one then: either may fail.
    SeamFailSystemCall(SeamSystemCall::Fremovexattr, EIO);
    EXPECT_FALSE(copy("file"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    // A failed removal does not hold back the rest: user.a already has its new value, user.stale
    // is still there, and the call as a whole reports the failure.
    EXPECT_EQ(UserOnly(AttributesOf(dst + "/file")), (Attributes{{"user.a", "new"}, {"user.stale", "x"}}));
    SeamFailSystemCall(SeamSystemCall::Fsetxattr, EIO);
    // The copy before has already put "new" there, so the old value is restored to give the next
    // copy something to write. This helper uses lsetxattr and not the fsetxattr for which the
    // failure is armed.
    Give(dst + "/file", {{"user.a", "old"}});
    EXPECT_FALSE(copy("file"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    // This time the removal went through and the write did not: the stale name is gone and the old
    // value is intact, not cut short or emptied.
    EXPECT_EQ(UserOnly(AttributesOf(dst + "/file")), (Attributes{{"user.a", "old"}}));
    SeamReset();
    // With nothing injected the same call completes what the failed ones left, so a copy may
    // simply be repeated after an error.
    EXPECT_TRUE(copy("file")) << GetLastError();
    EXPECT_EQ(UserOnly(AttributesOf(dst + "/file")), (Attributes{{"user.a", "new"}}));
    CloseRunFolders();
}

}  // namespace
}  // namespace aclone::test
