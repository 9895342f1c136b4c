// Full paths: relative and absolute forms, Z: forms, "." and "..", the
// buffer contract, and arguments that are not text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone {
namespace {

std::u16string Wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::string Narrow(const std::u16string& wide) {
    std::string out;
    for (char16_t c : wide) out += c < 0x80 ? static_cast<char>(c) : '#';
    return out;
}

// The full path of `name`, or "<fail N>" with the last error.
std::u16string FullPath(const std::u16string& name) {
    DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return u"<fail " + Wide(std::to_string(GetLastError())) + u">";
    std::vector<WCHAR> buffer(needed);
    DWORD length = GetFullPathNameW(name.c_str(), needed, buffer.data(), nullptr);
    EXPECT_EQ(length + 1, needed) << Narrow(name);
    return std::u16string(buffer.data(), length);
}

// Runs in a current folder of its own and goes back afterwards.
class FullPathTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        work_ = std::make_unique<test::TempDir>();
        ASSERT_EQ(mkdir((*work_ / "cur").c_str(), 0755), 0);
        ASSERT_EQ(chdir((*work_ / "cur").c_str()), 0);
        // The current folder as the layer gives it.
        for (char c : work_->path()) current_ += c == '/' ? u'\\' : static_cast<char16_t>(c);
        parent_ = u"Z:" + current_;
        current_ = parent_ + u"\\cur";
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved_), 0);
    }
    char saved_[4096];
    std::unique_ptr<test::TempDir> work_;
    std::u16string current_;  // Z:\...\cur
    std::u16string parent_;   // Z:\...
};

TEST_F(FullPathTest, FormsOfPaths) {
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    const std::u16string cur = current_;
    const Case cases[] = {
        // Relative paths join the current folder.
        {u"data", cur + u"\\data"},
        {u"data\\", cur + u"\\data\\"},
        {u"data/", cur + u"\\data\\"},
        {u"./data", cur + u"\\data"},
        {u"a\\b\\..\\c", cur + u"\\a\\c"},
        {u".", cur},
        {u"..", parent_},
        {u"..\\x", parent_ + u"\\x"},
        {u"a\\..\\", cur + u"\\"},
        {u"*.*", cur + u"\\*.*"},
        {u"a. ", cur + u"\\a. "},             // trailing dot and space kept
        {u"...", cur + u"\\..."},             // only "." and ".." are special
        {u"a\\\\\\b//c", cur + u"\\a\\b\\c"},  // repeated separators collapse
        // Absolute Linux paths are taken from the root of Z:.
        {u"/srv/data", u"Z:\\srv\\data"},
        {u"/srv/data/", u"Z:\\srv\\data\\"},
        {u"\\srv\\data", u"Z:\\srv\\data"},
        {u"/", u"Z:\\"},
        {u"/a/./b/.", u"Z:\\a\\b"},
        {u"/../../a", u"Z:\\a"},
        {u"/a/../..", u"Z:\\"},
        // Drive forms.
        {u"Z:\\", u"Z:\\"},
        {u"Z:/", u"Z:\\"},
        {u"Z:\\srv\\..\\etc", u"Z:\\etc"},
        {u"z:\\a", u"z:\\a"},
        {u"Z:", cur},
        {u"Z:data", cur + u"\\data"},
        {u"z:data\\", cur + u"\\data\\"},
        {u"C:x", u"C:\\x"},
        {u"c:", u"C:\\"},
        {u"C:\\a\\..\\..", u"C:\\"},
        // UNC paths keep their server and share.
        {u"\\\\server\\share\\x\\..\\y", u"\\\\server\\share\\y"},
        {u"//server/share/../..", u"\\\\server\\share"},
        {u"\\\\server\\share\\", u"\\\\server\\share\\"},
        // Failures.
        {u"", u"<fail 123>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Narrow(FullPath(c.in)), Narrow(c.out)) << "input " << Narrow(c.in);
}

TEST_F(FullPathTest, RootAsCurrentFolder) {
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(FullPath(u"."), u"Z:\\");
    EXPECT_EQ(FullPath(u".."), u"Z:\\");
    EXPECT_EQ(FullPath(u"etc"), u"Z:\\etc");
}

TEST_F(FullPathTest, BackslashInTheCurrentFolderIsNoSeparator) {
    const std::string odd = *work_ / "we\\ird\xff";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(chdir(odd.c_str()), 0);
    std::u16string full = FullPath(u"..\\x");
    // ".." leaves the odd folder as a whole: its "\" is part of the name.
    EXPECT_EQ(full, parent_ + u"\\x");
    full = FullPath(u"x");
    EXPECT_EQ(full, parent_ + u"\\we" + char16_t(0xF05C) + u"ird" + char16_t(0xDCFF) + u"\\x");
    std::string linux;
    ASSERT_TRUE(posix::LinuxPath(full.c_str(), linux));
    EXPECT_EQ(linux, odd + "/x");
}

TEST_F(FullPathTest, BufferContract) {
    const std::u16string in = u"/srv/data";  // Z:\srv\data: 11 units
    WCHAR* part = nullptr;
    std::vector<WCHAR> buffer(32, 0xABCD);
    // Too small by one: the size needed with the terminator, nothing written.
    for (DWORD size : {0u, 1u, 5u, 11u}) {
        EXPECT_EQ(GetFullPathNameW(in.c_str(), size, size ? buffer.data() : nullptr, &part), 12u) << size;
        for (WCHAR c : buffer) EXPECT_EQ(c, 0xABCD);
    }
    // Exactly enough: the length without the terminator.
    SetLastError(77);
    EXPECT_EQ(GetFullPathNameW(in.c_str(), 12, buffer.data(), &part), 11u);
    EXPECT_EQ(std::u16string(buffer.data()), u"Z:\\srv\\data");
    EXPECT_EQ(buffer[12], 0xABCD);
    EXPECT_EQ(part, buffer.data() + 7);  // "data"
    EXPECT_EQ(GetLastError(), 77u);       // success leaves the last error alone
    // A folder path has no file part.
    EXPECT_EQ(GetFullPathNameW(u"/srv/", 32, buffer.data(), &part), 7u);
    EXPECT_EQ(part, nullptr);
    // Bad arguments.
    EXPECT_EQ(GetFullPathNameW(nullptr, 32, buffer.data(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetFullPathNameW(u"", 32, buffer.data(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(FullPathTest, LongAndRandomInputsNeverOverrun) {
    // Buffers of the exact size the program uses, on the heap, so that the
    // sanitizer sees any write past them.
    const DWORD units = 5119;
    std::mt19937 random(12345);
    std::vector<std::u16string> inputs;
    inputs.push_back(std::u16string(100 * 1024, u'a'));
    inputs.push_back(std::u16string(100 * 1024 + 1, u'\\'));
    inputs.back()[0] = u'/';
    std::u16string dots;
    for (int i = 0; i < 20000; ++i) dots += u"..\\";
    inputs.push_back(dots);
    inputs.push_back(u"Z:\\" + std::u16string(5116, u'x'));  // exactly 5119 units
    inputs.push_back(u"Z:\\" + std::u16string(5117, u'x'));  // one more
    for (int round = 0; round < 200; ++round) {
        std::u16string s;
        std::size_t n = 1 + random() % (round < 100 ? 64 : 20000);
        for (std::size_t i = 0; i < n; ++i) {
            // Mostly separators, dots, colons and letters; every other unit too.
            static const char16_t common[] = u"\\/.:Zz a";
            WCHAR c = random() % 4 ? common[random() % 8] : static_cast<WCHAR>(1 + random() % 0xFFFF);
            s += c;
        }
        inputs.push_back(s);
    }
    for (const std::u16string& in : inputs) {
        std::unique_ptr<WCHAR[]> buffer(new WCHAR[units]);
        WCHAR* part = nullptr;
        DWORD r = GetFullPathNameW(in.c_str(), units, buffer.get(), &part);
        if (r == 0) continue;
        if (r >= units) {
            // Does not fit: the needed size is more than the buffer.
            EXPECT_GT(r, units);
            continue;
        }
        EXPECT_EQ(posix::UnitLength(buffer.get()), r);
        if (part != nullptr) {
            EXPECT_TRUE(part >= buffer.get() && part < buffer.get() + r);
        }
    }
    // The path of exactly 5119 units needs 5120 with its terminator.
    EXPECT_EQ(GetFullPathNameW(inputs[3].c_str(), 0, nullptr, nullptr), 5120u);
}

TEST_F(FullPathTest, ArgumentBytesReachTheLinuxPathExactly) {
    // An argument, as the program takes it: bytes to UTF-16, then the full
    // path, then the Linux path the calls use.
    const std::string args[] = {"/tmp/\xff\xfe-x", "/tmp/caf\xc3\xa9/\xd0\xb4", "/tmp/\xef\x81\x9c", "/tmp/a\\b"};
    const std::string want[] = {"/tmp/\xff\xfe-x", "/tmp/caf\xc3\xa9/\xd0\xb4", "/tmp/\xef\x81\x9c", "/tmp/a/b"};
    for (std::size_t i = 0; i < std::size(args); ++i) {
        WCHAR wide[256];
        ASSERT_GT(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, args[i].c_str(), -1, wide, 256), 0);
        WCHAR full[256];
        ASSERT_GT(GetFullPathNameW(wide, 256, full, nullptr), 0u);
        std::string linux;
        ASSERT_TRUE(posix::LinuxPath(full, linux));
        EXPECT_EQ(linux, want[i]);
    }
}

TEST_F(FullPathTest, SeamFailure) {
    SeamFail(SeamCall::GetFullPathNameW, ERROR_NOT_ENOUGH_MEMORY);
    WCHAR buffer[64];
    EXPECT_EQ(GetFullPathNameW(u"x", 64, buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_GT(GetFullPathNameW(u"x", 64, buffer, nullptr), 0u);
    SeamReset();
}

}  // namespace
}  // namespace aclone
