// The times of an item set through its handle (SetFileTime), and the item
// itself opened for its information (CreateFile2 with
// FILE_FLAG_OPEN_REPARSE_POINT): a link is not followed, neither at the
// item nor, below a folder of the run, on the way to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// 100-nanosecond units since 1601 of a time in nanoseconds since 1970.
FILETIME FileTime(long long ns) {
    std::uint64_t units = static_cast<std::uint64_t>(ns / 100 + 116444736000000000LL);
    return FILETIME{static_cast<DWORD>(units & 0xFFFFFFFFu), static_cast<DWORD>(units >> 32)};
}

long long Ns(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct stat StatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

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
        FILETIME creation = FileTime(0);
        ASSERT_TRUE(SetFileTime(h, &creation, &a, &m)) << GetLastError();
        struct stat st = StatOf(path);
        EXPECT_EQ(Ns(st.st_atim), access - access % 100);
        EXPECT_EQ(Ns(st.st_mtim), modify - modify % 100);

        // A null time and a time of 0 leave that time as it is.
        FILETIME zero = {0, 0};
        FILETIME later = FileTime(modify + 1000);
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
        ASSERT_TRUE(SetFileTime(h, nullptr, &zero, nullptr));
        st = StatOf(path);
        EXPECT_EQ(Ns(st.st_atim), access - access % 100);
        EXPECT_EQ(Ns(st.st_mtim), modify - modify % 100 + 1000);
        EXPECT_TRUE(CloseHandle(h));

        // A handle opened without write access changes nothing.
        h = CreateFileW(WinPath(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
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
    ASSERT_EQ(link((dir / "run/real/file").c_str(), (dir / "run/real/second").c_str()), 0);
    ASSERT_EQ(symlink("real", (dir / "run/way").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir / "run/real/link").c_str()), 0);
    OpenRunFolders((WinPath(dir / "run") + u"\\*.*").c_str(), WinPath(dir / "elsewhere").c_str());

    struct stat file = StatOf(dir / "run/real/file");
    HANDLE h = OpenItself(WinPath(dir / "run/real/second"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.nNumberOfLinks, 2u);
    EXPECT_EQ((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, file.st_ino);
    EXPECT_TRUE(CloseHandle(h));

    // A link at the item is the link itself.
    h = OpenItself(WinPath(dir / "run/real/link"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_NE((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, file.st_ino);
    EXPECT_TRUE(CloseHandle(h));

    // A link on the way below the run folder: no such path.
    EXPECT_EQ(OpenItself(WinPath(dir / "run/way/file")), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_PATH_NOT_FOUND});
    CloseRunFolders();
}

}  // namespace
}  // namespace aclone::test
