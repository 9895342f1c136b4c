// The times of an item set through its handle (SetFileTime), never written
// again where the item has them already, and the item
// itself opened for its information (CreateFile2 with
// FILE_FLAG_OPEN_REPARSE_POINT): a link is not followed, neither at the
// item nor, below a folder of the run, on the way to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// 100-nanosecond units since 1601 of a time in nanoseconds since 1970.
FILETIME FileTime(long long ns) {
    // The division drops what is below 100 ns, so 1600000000123456789 gives 16000000001234567
    // units before the offset is added. FileTime(0) is therefore 116444736000000000 units, not the
    // all-zero FILETIME that SetFileTime takes as "leave this time".
    std::uint64_t units = static_cast<std::uint64_t>(ns / 100 + 116444736000000000LL);
    // FILETIME holds the low 32 bits first, then the high 32 bits.
    return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

// Integer arithmetic keeps the last nanosecond, which a double could not hold at this size:
// {1600000000, 123456789} becomes 1600000000123456789.
long long Ns(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Uses lstat, so a symbolic link is described itself and not its target. A failure is recorded
// without ending the test, and the caller then gets a zeroed struct.
struct stat StatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The caller must check for INVALID_HANDLE_VALUE and close the handle. FILE_FLAG_BACKUP_SEMANTICS
// is what lets a folder be opened, and FILE_FLAG_OPEN_REPARSE_POINT makes a link open as itself.
HANDLE OpenItself(const std::u16string& path) {
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof parameters;
    parameters.dwFileFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    return CreateFile2(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, &parameters);
}

TEST(LayerTimes, AFolderOrFileTakesItsTimesToTheHundredNanoseconds) {
    RunStateScope scope;
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    WriteFileBytes(dir / "file", "data");
    // Neither time is a multiple of 100 ns (they end in 89 and 21), so the cut to whole units
    // shows in the results below.
    const long long access = 1600000000123456789LL;
    const long long modify = 978307200987654321LL;
    for (const char* name : {"folder", "file"}) {
        SCOPED_TRACE(name);
        std::string path = dir / name;
        HANDLE h = CreateFileW(WinPath(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        FILETIME a = FileTime(access);
        FILETIME m = FileTime(modify);
        // The creation time is passed along with the other two to show that the call still
        // succeeds; no assertion looks at its effect.
        FILETIME creation = FileTime(0);
        ASSERT_TRUE(SetFileTime(h, &creation, &a, &m)) << GetLastError();
        struct stat st = StatOf(path);
        // The expected access time is 1600000000123456700: the 89 ns were already lost in
        // FileTime.
        EXPECT_EQ(Ns(st.st_atim), access - access % 100);
        EXPECT_EQ(Ns(st.st_mtim), modify - modify % 100);

        // A null time and a time of 0 leave that time as it is.
        FILETIME zero = {0, 0};
        // Ten units later than the first modification time, so a call that changed nothing would
        // be noticed.
        FILETIME later = FileTime(modify + 1000);
        // This call leaves out the access time by null and the next one by zero. The modification
        // time must move in the first call and survive the second, so one stat after both covers
        // the two ways.
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
        ASSERT_TRUE(SetFileTime(h, nullptr, &zero, nullptr));
        st = StatOf(path);
        EXPECT_EQ(Ns(st.st_atim), access - access % 100);
        EXPECT_EQ(Ns(st.st_mtim), modify - modify % 100 + 1000);
        EXPECT_TRUE(CloseHandle(h));

        // A handle opened without write access changes nothing.
        h = CreateFileW(WinPath(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        // Five seconds after the start of 1970, far from the times already set, so a write that
        // slipped through could not pass the last check.
        FILETIME other = FileTime(5000000000LL);
        EXPECT_FALSE(SetFileTime(h, nullptr, &other, &other));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_ACCESS_DENIED});
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(Ns(StatOf(path).st_mtim), modify - modify % 100 + 1000);
    }
}

TEST(LayerTimes, TheItemItselfIsOpenedForItsInformationNeverThroughALink) {
    RunStateScope scope;
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "run/real").c_str(), 0755), 0);
    WriteFileBytes(dir / "run/real/file", "data");
    // A hard link gives the same file a second name. Opening "second" must then report two links
    // and the inode number of "file".
    ASSERT_EQ(link((dir / "run/real/file").c_str(), (dir / "run/real/second").c_str()), 0);
    // Link targets are relative to the folder holding the link, so "way" leads to run/real and the
    // link made next leads to run/real/file.
    ASSERT_EQ(symlink("real", (dir / "run/way").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir / "run/real/link").c_str()), 0);
    // The run folders are opened before the items, because the refusal of a link on the way
    // applies below a folder of the run.
    OpenRunFolders((WinPath(dir / "run") + u"\\*.*").c_str(), WinPath(dir / "elsewhere").c_str());

    struct stat file = StatOf(dir / "run/real/file");
    HANDLE h = OpenItself(WinPath(dir / "run/real/second"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    // The file index comes in two 32-bit halves, joined here to compare with the 64-bit inode
    // number.
    EXPECT_EQ((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, file.st_ino);
    EXPECT_TRUE(CloseHandle(h));

    // A link at the item is the link itself.
    h = OpenItself(WinPath(dir / "run/real/link"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT);
    // Had the link been followed, the index would equal that of "file".
    EXPECT_NE((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, file.st_ino);
    EXPECT_TRUE(CloseHandle(h));

    // A link on the way below the run folder: no such path.
    EXPECT_EQ(OpenItself(WinPath(dir / "run/way/file")), INVALID_HANDLE_VALUE);
    // run/way/file would resolve to an existing file if "way" were followed, so the error comes
    // from the link and not from a missing item.
    EXPECT_EQ(GetLastError(), DWORD{ERROR_PATH_NOT_FOUND});
    CloseRunFolders();
}

// The last step of a folder's copy: the source folder's identity asked,
// then its times given to the new folder. Asked for exactly those times, a
// folder takes the source folder's own times, to the nanosecond, and its
// user.* attributes; any other call keeps the 100-nanosecond unit and
// leaves the attributes alone.
TEST(LayerTimes, AFolderGivenTheTimesOfTheFolderJustAskedTakesThemExactlyWithItsAttributes) {
    SKIP_UNLESS_ROOT("needs root: user attributes on folders of any owner");
    const long long access = 1600000000123456789LL;
    const long long modify = 978307200987654321LL;
    struct Case {
        const char* name;
        const char* asked;         // the item whose identity is asked first
        const char* askedToo;      // and then, when not null
        const char* given;         // the item given the times
        // The shift of 100 used below is one FILETIME unit, the smallest difference the call can
        // carry.
        long long shift;           // added to the times given, in ns
        bool withAccess;
        bool exact;                // the source's own times and attributes
    } cases[] = {
        {.name = "the source folder's times", .asked = "src/a", .askedToo = nullptr, .given = "dst/a", .shift = 0,
         .withAccess = true, .exact = true},
        {.name = "its modification time alone", .asked = "src/a", .askedToo = nullptr, .given = "dst/a", .shift = 0,
         .withAccess = false, .exact = true},
        {.name = "other times", .asked = "src/a", .askedToo = nullptr, .given = "dst/a", .shift = 100,
         .withAccess = true, .exact = false},
        {.name = "the times of a file asked", .asked = "src/file", .askedToo = nullptr, .given = "dst/a", .shift = 0,
         .withAccess = true, .exact = false},
        {.name = "another item asked since", .asked = "src/a", .askedToo = "src/file", .given = "dst/a", .shift = 0,
         .withAccess = true, .exact = false},
        {.name = "a file given them", .asked = "src/a", .askedToo = nullptr, .given = "dst/file", .shift = 0,
         .withAccess = true, .exact = false},
        {.name = "the folder itself given them", .asked = "src/a", .askedToo = nullptr, .given = "src/a", .shift = 0,
         .withAccess = true, .exact = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunStateScope scope;
        TempDir dir;
        // Parents come before their children in the list, since mkdir makes one level only.
        for (const char* folder : {"src", "dst", "src/a", "dst/a"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
        WriteFileBytes(dir / "src/file", "file");
        WriteFileBytes(dir / "dst/file", "file");
        // "user.kept" exists on both folders with different values and "user.stale" only on the
        // target. An exact copy must therefore both overwrite the one and remove the other.
        ASSERT_EQ(setxattr((dir / "src/a").c_str(), "user.kept", "source", 6, 0), 0);
        ASSERT_EQ(setxattr((dir / "dst/a").c_str(), "user.kept", "older", 5, 0), 0);
        ASSERT_EQ(setxattr((dir / "dst/a").c_str(), "user.stale", "stale", 5, 0), 0);
        // utimensat takes the access time first, then the modification time; these are the same
        // moments as the two constants above.
        struct timespec times[2] = {{1600000000, 123456789}, {978307200, 987654321}};
        for (const char* item : {"src/a", "src/file"})
            ASSERT_EQ(utimensat(AT_FDCWD, (dir / item).c_str(), times, 0), 0);
        OpenRunFolders((WinPath(dir / "src") + u"\\*.*").c_str(), (WinPath(dir / "dst") + u"\\").c_str());

        // The order matters: when both items are set, the file is asked last, and the folder asked
        // before it no longer counts.
        for (const char* item : {c.asked, c.askedToo}) {
            if (item == nullptr) continue;
            HANDLE h = OpenItself(WinPath(dir / item));
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            BY_HANDLE_FILE_INFORMATION info;
            ASSERT_TRUE(GetFileInformationByHandle(h, &info));
            // The handle is closed before the times are given, so the match cannot depend on the
            // source still being open.
            EXPECT_TRUE(CloseHandle(h));
        }
        std::string given = dir / c.given;
        // Taken before the call, because the case without an access time expects the old one to
        // remain.
        struct stat before = StatOf(given);
        HANDLE h = CreateFileW(WinPath(given).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        // The FILETIME has already lost the last two digits, so an exact result can only come from
        // the source folder's own times, not from these arguments.
        FILETIME a = FileTime(access + c.shift);
        FILETIME m = FileTime(modify + c.shift);
        ASSERT_TRUE(SetFileTime(h, nullptr, c.withAccess ? &a : nullptr, &m)) << GetLastError();
        EXPECT_TRUE(CloseHandle(h));
        CloseRunFolders();

        struct stat st = StatOf(given);
        // Exact gives 978307200987654321. Otherwise a shift of 0 gives ...654300 and a shift of
        // 100 gives ...654400.
        long long wantModify = c.exact ? modify : (modify + c.shift) - (modify + c.shift) % 100;
        // A missing access time wins over exactness: even in an exact case the target keeps the
        // access time it had.
        long long wantAccess = !c.withAccess ? Ns(before.st_atim)
                               : c.exact     ? access
                                             : (access + c.shift) - (access + c.shift) % 100;
        EXPECT_EQ(Ns(st.st_mtim), wantModify);
        EXPECT_EQ(Ns(st.st_atim), wantAccess);
        char value[16];
        ssize_t n = getxattr(given.c_str(), "user.kept", value, sizeof value);
        // Only dst/a was given attributes to compare. The value read has no terminator, so its
        // length is taken from n, and a failed read becomes an empty string that matches neither
        // expected value.
        if (std::string(c.given) == "dst/a") {
            EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), c.exact ? "source" : "older");
            // getxattr returns a negative number once the attribute is gone, which must be so
            // exactly in the exact cases.
            EXPECT_EQ(getxattr(given.c_str(), "user.stale", value, sizeof value) < 0, c.exact);
        }
    }
}

}  // namespace
}  // namespace aclone::test

namespace aclone::test {
namespace {

void SetTimesOf(const std::string& path, long long accessNs, long long modifyNs) {
    auto spec = [](long long ns) {
        return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    };
    struct timespec times[2] = {spec(accessNs), spec(modifyNs)};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Times an item already has are not written again: its change time stays.
// A folder given the times of the source folder just asked keeps an access
// time later than its source's where it has its source's modification time
// (someone listed it since), and takes an earlier one back.
TEST(LayerTimes, TimesTheItemHasAlreadyAreNotWrittenAgain) {
    const long long access = 1600000000123456700LL;  // whole 100-nanosecond units
    const long long modify = 978307200987654300LL;
    struct Case {
        const char* name;
        bool folderStep;       // the times of the source folder just asked
        long long access;      // what the destination has
        long long modify;
        long long wantAccess;  // what it has then
        bool written;
    } cases[] = {
        {"a file with the very times", false, access, modify, access, false},
        {"a file with another access time", false, access + 100, modify, access, true},
        {"a file with another modification time", false, access, modify + 100, access, true},
        {"a folder with its source's times", true, access, modify, access, false},
        {"a folder listed since", true, access + 5000000000LL, modify, access + 5000000000LL, false},
        {"a folder with an earlier access time", true, access - 5000000000LL, modify, access, true},
        {"a folder listed since, with another modification time", true, access + 5000000000LL, modify + 7,
         access, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunStateScope scope;
        TempDir dir;
        for (const char* folder : {"src", "dst", "src/item"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
        std::string given = dir / "dst/item";
        if (c.folderStep) {
            ASSERT_EQ(mkdir(given.c_str(), 0755), 0);
        } else {
            WriteFileBytes(given, "data");
        }
        SetTimesOf(dir / "src/item", access, modify);
        SetTimesOf(given, c.access, c.modify);
        OpenRunFolders((WinPath(dir / "src") + u"\\*.*").c_str(), (WinPath(dir / "dst") + u"\\").c_str());
        FILETIME a = FileTime(access);
        FILETIME m = FileTime(modify);
        if (c.folderStep) {
            HANDLE h = OpenItself(WinPath(dir / "src/item"));
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            BY_HANDLE_FILE_INFORMATION info;
            ASSERT_TRUE(GetFileInformationByHandle(h, &info));
            EXPECT_TRUE(CloseHandle(h));
            a = info.ftLastAccessTime;
            m = info.ftLastWriteTime;
        }
        struct stat before = StatOf(given);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        HANDLE h = CreateFileW(WinPath(given).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(SetFileTime(h, nullptr, &a, &m)) << GetLastError();
        EXPECT_TRUE(CloseHandle(h));
        CloseRunFolders();
        struct stat st = StatOf(given);
        EXPECT_EQ(Ns(st.st_mtim), modify);
        EXPECT_EQ(Ns(st.st_atim), c.wantAccess);
        EXPECT_EQ(Ns(st.st_ctim) != Ns(before.st_ctim), c.written);
    }
}

}  // namespace
}  // namespace aclone::test
