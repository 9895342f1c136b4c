// The tree walk on real folders, run in the process: the order of the
// items, what is left out, and how a failure or an abort at any depth ends
// it. The rights passes show the order, since each item they handle gives
// one " => " line; the copy passes are shown by the listings they open.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "copy/walk.h"
#include "state/paths.h"
#include "output/output.h"
#include "platform/posix/posix.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone {
namespace {

using test::Entries;
using test::Entry;
using test::HeapPath;
using test::Utf8;
using test::WinPath;

// What a walk should handle, as the lines of a rights pass; `skipped`
// folders (missing at the destination) get no line and no descent.
// `walks` counts the listings opened, for the copy passes: one for the files
// and the folders of a folder (`listed`: that of `folder` is counted).
void Expect(const std::string& folder, const std::string& source, const std::string& target, int pass,
            const std::set<std::string>& skipped, std::vector<std::string>& lines, int* walks, bool listed = false) {
    if (walks && !listed) ++*walks;
    bool filesPass = pass == CopyFiles || pass == FileRights;
    for (const Entry& e : Entries(folder)) {
        if (filesPass && !e.folder) lines.push_back(source + e.name + " => " + target + e.name);
        if (filesPass || !e.folder) continue;
        std::string sub = folder + "/" + e.name;
        if (skipped.count(sub)) continue;
        lines.push_back(source + e.name + "\\ => " + target + e.name + "\\");
        int files = pass == CopyFolders ? CopyFiles : FileRights;
        Expect(sub, source + e.name + "\\", target + e.name + "\\", files, skipped, lines, walks);
        Expect(sub, source + e.name + "\\", target + e.name + "\\", pass, skipped, lines, walks, true);
    }
}

// How many listings a folders pass over `root` opens until (and with) the
// first one of `target`, in the file system's order: one for each folder.
unsigned WalksUntil(const std::string& root, const std::string& target) {
    unsigned walks = 0;
    bool found = false;
    auto walk = [&](auto& self, const std::string& folder) -> void {
        ++walks;
        if (folder == target) found = true;
        if (found) return;
        for (const Entry& e : Entries(folder)) {
            if (!e.folder) continue;
            self(self, folder + "/" + e.name);
            if (found) return;
        }
    };
    walk(walk, root);
    return found ? walks : 0;
}

// The " => " lines of a log.
std::vector<std::string> ItemLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(" => ") != std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Files f1 f2 .dot, folders A (a1, .hidden (h1), B (b1, D (d1))) and C
// (empty), and a link to A that must never be descended into; the same at
// the destination, so that the rights passes find every item there.
class WalkTest : public ::testing::Test {
   protected:
    void SetUp() override {
        for (const std::string& root : {dir_ / "src", dir_ / "dst"}) {
            for (const char* f : {"", "/A", "/A/.hidden", "/A/B", "/A/B/D", "/C"})
                ASSERT_EQ(mkdir((root + f).c_str(), 0755), 0);
            for (const char* f : {"/f1", "/f2", "/.dot", "/A/a1", "/A/.hidden/h1", "/A/B/b1", "/A/B/D/d1"})
                test::WriteFileBytes(root + f, "data");
            ASSERT_EQ(symlink("A", (root + "/ln").c_str()), 0);
        }
        source_ = Utf8(WinPath(dir_ / "src")) + "\\";
        target_ = Utf8(WinPath(dir_ / "dst")) + "\\";
        pattern_ = HeapPath(WinPath(dir_ / "src") + u"\\*.*");
        destination_ = HeapPath(WinPath(dir_ / "dst") + u"\\");
        LogPath = HeapPath(WinPath(dir_ / "log"));
        ASSERT_EQ(OpenOutput(), 1);
    }
    void TearDown() override {
        FreeMemory(pattern_);
        FreeMemory(destination_);
    }
    std::string Log() { return test::ReadFileBytes(dir_ / "log"); }
    void ClearLog() {
        ASSERT_EQ(ftruncate(posix::DescriptorOf(OutputChannel.logHandle), 0), 0);
        SetFilePointer(OutputChannel.logHandle, 0, nullptr, FILE_BEGIN);
    }
    std::vector<std::string> Expected(int pass, const std::set<std::string>& skipped = {}, int* walks = nullptr) {
        std::vector<std::string> lines;
        Expect(dir_ / "src", source_, target_, pass, skipped, lines, walks);
        return lines;
    }
    std::u16string PatternOf(const std::string& folder) { return WinPath(dir_ / ("src/" + folder)) + u"\\*.*"; }

    test::TempDir dir_;
    test::RunStateScope scope_;
    std::string source_, target_;  // Z:\...\src\ and Z:\...\dst\ in UTF-8
    WCHAR* pattern_ = nullptr;
    WCHAR* destination_ = nullptr;
};

TEST_F(WalkTest, FilesBeforeFoldersDepthFirstInTheListingsOrder) {
    RunSettings.errorAction = Abort;
    ASSERT_EQ(WalkTree(pattern_, destination_, FileRights), 1);
    ASSERT_EQ(WalkTree(pattern_, destination_, FolderRights), 1);
    std::vector<std::string> want = Expected(FileRights);
    for (const std::string& line : Expected(FolderRights)) want.push_back(line);
    std::vector<std::string> got = ItemLines(Log());
    EXPECT_EQ(got, want) << Log();
    // Every item once: the files of the root, then each folder before what
    // is inside it; names with a leading dot too; never "." or "..", never
    // what lies behind the link.
    EXPECT_EQ(got.size(), 3u + 1u + 5u + 4u);  // root files, the link, the folders, the files in them
    for (const std::string& line : got) {
        EXPECT_EQ(line.find("\\.\\"), std::string::npos) << line;
        EXPECT_EQ(line.find("\\..\\"), std::string::npos) << line;
        EXPECT_EQ(line.find("\\ln\\"), std::string::npos) << line;
        EXPECT_NE(line.substr(line.size() - 2), "\\.") << line;
    }
    EXPECT_EQ(RunStatus, 0u);
}

TEST_F(WalkTest, AFolderNotDescendedIntoKeepsItsSubtreeOut) {
    // Missing at the destination: the rights pass skips the folder and
    // leaves everything inside it alone; the walk goes on with C.
    test::RemoveTree(dir_ / "dst/A/B");
    RunSettings.errorAction = Abort;
    ASSERT_EQ(WalkTree(pattern_, destination_, FolderRights), 1);
    std::vector<std::string> want = Expected(FolderRights, {dir_ / "src/A/B"});
    EXPECT_EQ(ItemLines(Log()), want) << Log();
    for (const std::string& line : ItemLines(Log())) EXPECT_EQ(line.find("\\B\\"), std::string::npos) << line;
    EXPECT_NE(Log().find("\\C\\ => "), std::string::npos);
}

TEST_F(WalkTest, AbortAtAnyDepthStopsEverything) {
    const std::vector<std::string> all = Expected(FolderRights);
    for (const char* folder : {"", "A", "A/.hidden", "A/B", "A/B/D", "C"}) {
        SCOPED_TRACE(folder);
        ClearLog();
        RunSettings.errorAction = Abort;
        std::u16string failing = *folder ? PatternOf(folder) : std::u16string(pattern_);
        SeamFail(SeamCall::FindFirstFileW, ERROR_ACCESS_DENIED, 1, failing);
        EXPECT_EQ(WalkTree(pattern_, destination_, FolderRights), 0);
        SeamReset();
        // Everything up to the folder whose listing failed, nothing after.
        std::vector<std::string> want;
        std::string own = *folder ? source_ + folder : "";
        for (char& c : own)
            if (c == '/') c = '\\';
        for (const std::string& line : all) {
            if (*folder == 0) break;
            want.push_back(line);
            if (line.rfind(own + "\\ => ", 0) == 0) break;
        }
        EXPECT_EQ(ItemLines(Log()), want) << Log();
        EXPECT_NE(Log().find("Access denied: " + Utf8(failing.substr(0, failing.size() - 3)) + " - operation aborted"),
                  std::string::npos)
            << Log();
    }
}

TEST_F(WalkTest, AFailedListingThatIsSkippedGoesOnInTheLevelAbove) {
    RunSettings.errorAction = Continue;
    SeamFail(SeamCall::FindFirstFileW, ERROR_ACCESS_DENIED, 1, PatternOf("A/B"));
    SeamFail(SeamCall::FindFirstFileW, ERROR_ACCESS_DENIED, 1, PatternOf("A/B"));  // listed anew for its folders
    ASSERT_EQ(WalkTree(pattern_, destination_, FolderRights), 1);
    std::vector<std::string> want;
    for (const std::string& line : Expected(FolderRights))
        if (line.find("\\B\\") == std::string::npos || line.rfind(source_ + "A\\B\\ => ", 0) == 0) want.push_back(line);
    EXPECT_EQ(ItemLines(Log()), want) << Log();
    EXPECT_EQ(RunStatus, static_cast<DWORD>(AccessDenied));
}

TEST_F(WalkTest, TheCopyPassesListEveryFolderTheyDescendInto) {
    // The copy operations answer "go on" and "descend" here (or copy for
    // real into the empty destination); either way the walks opened are the
    // same, and an abort deep down opens no further one.
    test::RemoveTree(dir_ / "dst");
    ASSERT_EQ(mkdir((dir_ / "dst").c_str(), 0755), 0);
    int walks = 0;
    Expected(CopyFolders, {}, &walks);
    RunSettings.errorAction = Abort;
    SeamCountUses();
    ASSERT_EQ(WalkTree(pattern_, destination_, CopyFiles), 1);
    ASSERT_EQ(WalkTree(pattern_, destination_, CopyFolders), 1);
    EXPECT_EQ(SeamUses(SeamCall::FindFirstFileW), static_cast<unsigned>(walks + 1));
    EXPECT_EQ(SeamUses(SeamCall::FindClose), SeamUses(SeamCall::FindFirstFileW));

    // Abort in the listing of A/B: the listings before it, that one, no more.
    SeamReset();
    SeamCountUses();
    SeamFail(SeamCall::FindFirstFileW, ERROR_ACCESS_DENIED, 1, PatternOf("A/B"));
    EXPECT_EQ(WalkTree(pattern_, destination_, CopyFolders), 0);
    unsigned before = WalksUntil(dir_ / "src", dir_ / "src/A/B");
    EXPECT_EQ(SeamUses(SeamCall::FindFirstFileW), before);
    SeamReset();
}

TEST_F(WalkTest, FailuresOfTheWalkItself) {
    struct Case {
        const char* name;
        SeamCall call;
        DWORD code;
        ErrorRule errorAction;
        int result;
        DWORD bits;
        const char* line;
    };
    const Case cases[] = {
        // A name that cannot be allocated aborts in every mode.
        {.name = "allocation", .call = SeamCall::Allocate, .code = ERROR_NOT_ENOUGH_MEMORY, .errorAction = Continue,
         .result = 0, .bits = NoMemory, .line = "Insufficient memory or system resources to process directory: "},
        // A search that cannot be closed aborts whatever the report says.
        {.name = "close", .call = SeamCall::FindClose, .code = ERROR_INVALID_HANDLE, .errorAction = Continue,
         .result = 0, .bits = SystemError, .line = "System error 000006 while processing directory: "},
        // The listing ends with another code than 18: the error policy decides.
        {.name = "listing, continue", .call = SeamCall::FindNextFileW, .code = ERROR_PATH_NOT_FOUND,
         .errorAction = Continue, .result = 1, .bits = NotFound, .line = "File, directory or path not found: "},
        {.name = "listing, abort", .call = SeamCall::FindNextFileW, .code = ERROR_PATH_NOT_FOUND, .errorAction = Abort,
         .result = 0, .bits = NotFound, .line = "File, directory or path not found: "},
        // The end codes are no failure.
        {.name = "end 2", .call = SeamCall::FindNextFileW, .code = ERROR_FILE_NOT_FOUND, .errorAction = Abort,
         .result = 1, .bits = 0, .line = nullptr},
        {.name = "open 18", .call = SeamCall::FindFirstFileW, .code = ERROR_NO_MORE_FILES, .errorAction = Abort,
         .result = 1, .bits = 0, .line = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        RunStatus = 0;
        RunSettings.errorAction = c.errorAction;
        SeamFail(c.call, c.code);
        EXPECT_EQ(WalkTree(pattern_, destination_, FileRights), c.result);
        SeamReset();
        EXPECT_EQ(RunStatus, c.bits);
        if (c.line) {
            EXPECT_NE(Log().find(std::string(c.line) + source_), std::string::npos) << Log();
        }
    }
}

TEST_F(WalkTest, EmptyAndMissingFolders) {
    RunSettings.errorAction = Abort;
    WCHAR* empty = HeapPath(WinPath(dir_ / "src/C") + u"\\*.*");
    EXPECT_EQ(WalkTree(empty, destination_, CopyFolders), 1);
    EXPECT_EQ(WalkTree(empty, destination_, FolderRights), 1);
    EXPECT_EQ(ItemLines(Log()).size(), 0u);
    FreeMemory(empty);

    WCHAR* missing = HeapPath(WinPath(dir_ / "src/none") + u"\\*.*");
    EXPECT_EQ(WalkTree(missing, destination_, CopyFiles), 0);
    RunSettings.errorAction = Continue;
    EXPECT_EQ(WalkTree(missing, destination_, CopyFiles), 1);
    EXPECT_EQ(RunStatus, static_cast<DWORD>(NotFound));
    FreeMemory(missing);
}

TEST(JoinPath, PartsAndCounts) {
    test::RunStateScope scope(false);
    struct Case {
        const char16_t* a;
        int na;
        const char16_t* b;
        int nb;
        const char16_t* c;
        int nc;
        std::u16string want;
    };
    const Case cases[] = {
        {.a = u"Z:\\src\\*.*", .na = 7, .b = u"docs", .nb = -1, .c = nullptr, .nc = 0, .want = u"Z:\\src\\docs"},
        {.a = u"Z:\\dst\\", .na = -1, .b = u"docs", .nb = -1, .c = u"\\", .nc = -1, .want = u"Z:\\dst\\docs\\"},
        {.a = u"Z:\\src\\*.*", .na = 7, .b = u"docs", .nb = -1, .c = u"\\*.*", .nc = -1, .want = u"Z:\\src\\docs\\*.*"},
        {.a = u"abc", .na = 0, .b = u"xyz", .nb = 2, .c = nullptr, .nc = 0, .want = u"xy"},
        {.a = nullptr, .na = 0, .b = nullptr, .nb = 0, .c = nullptr, .nc = 0, .want = u""},
        {.a = u"", .na = -1, .b = u"", .nb = -1, .c = u"", .nc = -1, .want = u""},
    };
    for (const Case& c : cases) {
        WCHAR* joined = JoinPath(c.a, c.na, c.b, c.nb, c.c, c.nc);
        ASSERT_NE(joined, nullptr);
        EXPECT_EQ(std::u16string(joined), c.want);
        FreeMemory(joined);
    }
    SeamFail(SeamCall::Allocate, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(JoinPath(u"a", -1, nullptr, 0, nullptr, 0), nullptr);
    SeamReset();
}

TEST(SplitPath, UpToTheLastBackslash) {
    struct Case {
        const char16_t* path;
        int want;
    };
    const Case cases[] = {
        {u"Z:\\src\\*.*", 7}, {u"Z:\\*.*", 3}, {u"Z:\\src\\", 7}, {u"Z:\\src", 3}, {u"name", 0}, {u"", 0},
        {u"Z:/a/b", 0},  // only the backslash counts
    };
    for (const Case& c : cases) EXPECT_EQ(SplitPath(c.path), c.want) << Utf8(c.path);
}

TEST(RootUnits, UpToTheFirstBackslashOrTheFourthOfANetworkPath) {
    struct Case {
        const char16_t* path;
        std::size_t want;
    };
    const Case cases[] = {
        {u"C:\\data\\*.*", 3},
        {u"C:\\", 3},
        {u"C:", 2},  // no backslash: the whole path
        {u"\\\\server\\share\\copy\\x", 15},
        {u"\\\\server\\share\\", 15},
        {u"\\\\server\\share", 14},
        {u"\\single\\x", 1},
        {u"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(RootUnits(c.path), c.want) << Utf8(c.path);
}

TEST(WithoutLongPrefix, DriveAndNetworkFormsInPlaceAndOthersUntouched) {
    struct Case {
        const char16_t* path;
        std::u16string want;
    };
    const Case cases[] = {
        {u"\\\\?\\D:\\copy", u"D:\\copy"},
        {u"\\\\?\\UNC\\server\\share\\copy", u"\\\\server\\share\\copy"},
        {u"\\\\?\\Volume{1}\\copy", u"\\\\?\\Volume{1}\\copy"},  // no drive: as it is
        {u"\\\\?\\", u"\\\\?\\"},
        {u"\\\\server\\share", u"\\\\server\\share"},
        {u"D:\\copy", u"D:\\copy"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string buffer(c.path);
        std::size_t units = buffer.size();
        WCHAR* form = WithoutLongPrefix(buffer.data(), &units);
        EXPECT_EQ(std::u16string(form), c.want) << Utf8(c.path);
        EXPECT_EQ(units, c.want.size()) << Utf8(c.path);
        EXPECT_GE(form, buffer.data());
        EXPECT_LE(form + units, buffer.data() + buffer.size());
    }
}

}  // namespace
}  // namespace aclone
