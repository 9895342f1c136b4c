// The walk of whole runs of the binary over real trees: every item once per
// pass pair, files before folders on each level, depth first, in the order
// the file system lists them; names of every byte value copied exactly; a
// folder left out keeps its subtree out; an abort deep down stops the run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// A Linux path as the lines show it: the Win32 form in UTF-8, with U+FFFD
// for each byte that is not text.
std::string Shown(const std::string& linuxPath) {
    std::u16string wide = WinPath(linuxPath);
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    // A control character is written as '?': no name breaks a line.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The lines of one pass pair (files, then folders) over `source`: the
// files of a level, then each folder, its line before what is inside it.
// Folders in `leftOut` get no line and no descent.
void Expect(const std::string& source, const std::string& target, const std::set<std::string>& leftOut,
            std::vector<std::string>& lines) {
    std::vector<Entry> entries = Entries(source);
    for (const Entry& e : entries)
        if (!e.folder) lines.push_back(Shown(source + "/" + e.name) + " => " + Shown(target + "/" + e.name));
    for (const Entry& e : entries) {
        if (!e.folder || leftOut.count(source + "/" + e.name)) continue;
        lines.push_back(Shown(source + "/" + e.name) + "\\ => " + Shown(target + "/" + e.name) + "\\");
        Expect(source + "/" + e.name, target + "/" + e.name, leftOut, lines);
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> ItemLines(const std::string& text) {
    std::vector<std::string> items;
    for (const std::string& line : Lines(text))
        if (line.find(" => ") != std::string::npos) items.push_back(line);
    return items;
}

// Every item below `root` as "relative path:kind", sorted.
std::set<std::string> Tree(const std::string& root, const std::string& below = "") {
    std::set<std::string> items;
    for (const Entry& e : Entries(root + below)) {
        std::string rel = below + "/" + e.name;
        struct stat st;
        lstat((root + rel).c_str(), &st);
        items.insert(rel + ":" + (S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "f"));
        if (e.folder) {
            std::set<std::string> sub = Tree(root, rel);
            items.insert(sub.begin(), sub.end());
        }
    }
    return items;
}

TEST(WalkRun, EveryItemInTheWalksOrderWithExactNames) {
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    for (const char* f : {"/A", "/A/B", "/A/B/C", "/A/B/C/D", "/.hid", "/E", "/bytes", "/we\\ird\xff"})
        ASSERT_EQ(mkdir((src + f).c_str(), 0755), 0);
    for (const char* f : {"/f1", "/.dot", "/..x", "/A/a1", "/A/B/b1", "/A/B/C/D/d1", "/.hid/h", "/we\\ird\xff/in\\side",
                          "/\xff\xfe", "/caf\xc3\xa9 \xd0\xb4", "/\xef\x81\x9c", "/a. "})
        WriteFileBytes(src + f, f);
    for (int b = 1; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        if (b != '/') WriteFileBytes(src + "/bytes/n" + byte + "z", byte);
    }
    ASSERT_EQ(symlink("A", (src + "/ln").c_str()), 0);

    RunOptions o;
    o.workingFolder = dir.path();
    RunResult r = RunAclone({"src", "dst", "-b:a", ">log"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = ReadFileBytes(dir / "log");

    // The whole log: names with a line feed or carriage return in them do
    // not split it into lines, so it is compared whole.
    std::vector<std::string> pass;
    Expect(src, dst, {}, pass);
    std::string want = "Copying files and folders:\r\nКопирование файлов и каталогов:\r\n";
    for (const std::string& line : pass) want += line + "\r\n";
    want += "Copying user access rights:\r\nКопирование прав доступа пользователей:\r\n";
    for (const std::string& line : pass) want += line + "\r\n";
    EXPECT_EQ(log, want);
    // The destination holds the very names, the link as a link.
    EXPECT_EQ(Tree(dst), Tree(src));
    struct stat st;
    ASSERT_EQ(lstat((dst + "/ln").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFileBytes(dst + "/bytes/n\\z"), "\\");
    EXPECT_EQ(ReadFileBytes(dst + "/we\\ird\xff/in\\side"), "/we\\ird\xff/in\\side");
    EXPECT_EQ(log.find("\\.\\"), std::string::npos);
    EXPECT_EQ(log.find("\\..\\"), std::string::npos);
    EXPECT_EQ(log.find("\\. => "), std::string::npos);
}

// A tree whose folder A/B cannot be listed by the user who runs the copy.
class DeniedFolder : public ::testing::Test {
   protected:
    void SetUp() override {
        if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
        src_ = dir_ / "src";
        dst_ = dir_ / "dst";
        for (const char* f : {"", "/A", "/A/B", "/A/B/X", "/C"}) ASSERT_EQ(mkdir((src_ + f).c_str(), 0755), 0);
        for (const char* f : {"/f", "/A/a", "/A/B/b", "/A/B/X/x", "/C/c"}) WriteFileBytes(src_ + f, "data");
        // The user of the run owns the source, so that its rights can be
        // carried over; A/B may be passed but not listed, even by its owner.
        for (const char* f : {"", "/A", "/A/B", "/A/B/X", "/C", "/f", "/A/a", "/A/B/b", "/A/B/X/x", "/C/c"})
            ASSERT_EQ(lchown((src_ + f).c_str(), UnprivilegedId, UnprivilegedId), 0);
        ASSERT_EQ(chmod((src_ + "/A/B").c_str(), 0311), 0);
        ASSERT_EQ(mkdir(dst_.c_str(), 0755), 0);
        ASSERT_EQ(chown(dst_.c_str(), UnprivilegedId, UnprivilegedId), 0);
        ASSERT_EQ(chown(dir_.path().c_str(), UnprivilegedId, UnprivilegedId), 0);
    }
    RunResult Run(const char* errorAction) {
        RunOptions o;
        o.workingFolder = dir_.path();
        o.uid = UnprivilegedId;
        o.gid = UnprivilegedId;
        return RunAclone({"src", "dst", errorAction, ">log"}, o);
    }
    TempDir dir_;
    std::string src_, dst_;
};

TEST_F(DeniedFolder, AnAbortDeepDownStopsTheWholeRun) {
    RunResult r = Run("-b:a");
    EXPECT_EQ(r.status, 0x002) << r.err;  // AccessDenied
    const std::string log = ReadFileBytes(dir_ / "log");
    // The copy passes up to the folder that could not be listed, and no more:
    // no later item, no rights heading, no rights pass.
    std::vector<std::string> all;
    Expect(src_, dst_, {}, all);
    std::vector<std::string> want;
    for (const std::string& line : all) {
        want.push_back(line);
        if (line.rfind(Shown(src_ + "/A/B") + "\\ => ", 0) == 0) break;
    }
    EXPECT_EQ(ItemLines(log), want) << log;
    EXPECT_NE(log.find("Access denied: " + Shown(src_ + "/A/B") + "\\ - operation aborted"), std::string::npos) << log;
    EXPECT_EQ(log.find("Copying user access rights:"), std::string::npos) << log;
}

TEST_F(DeniedFolder, ASkippedFolderLeavesOnlyItsSubtreeOut) {
    RunResult r = Run("-b:c");
    EXPECT_EQ(r.status, 0x002) << r.err;
    const std::string log = ReadFileBytes(dir_ / "log");
    // The folder itself is made and gets its rights; nothing inside it is
    // handled; the walk goes on with the rest of the tree in every pass.
    std::vector<std::string> pass;
    Expect(src_, dst_, {}, pass);
    std::vector<std::string> want;
    for (const std::string& line : pass)
        if (line.rfind(Shown(src_ + "/A/B") + "\\", 0) != 0 || line.rfind(Shown(src_ + "/A/B") + "\\ => ", 0) == 0)
            want.push_back(line);
    std::vector<std::string> both = want;
    both.insert(both.end(), want.begin(), want.end());
    EXPECT_EQ(ItemLines(log), both) << log;
    EXPECT_EQ(Tree(dst_), (std::set<std::string>{"/f:f", "/A:d", "/A/a:f", "/A/B:d", "/C:d", "/C/c:f"}));
}

}  // namespace
}  // namespace aclone::test
