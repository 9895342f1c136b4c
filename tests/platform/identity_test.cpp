// The identity and real place of folders and files: CreateFile2 follows the
// links of its path, GetFileInformationByHandle gives device and inode,
// GetFinalPathNameByHandleW the real path.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Opens real folders and files by their Windows-form paths and compares what the handles report
// with stat and with paths built by hand. OpenForInformation supplies the handle for each test;
// the identity calls then work on that handle, so a link has already been followed by the time
// they run. Its defaults, attribute access with backup semantics, suit a folder, and the tests
// that need other flags or access pass their own. A failed open is judged by GetLastError, which
// has to be read before another call replaces it.
HANDLE OpenForInformation(const std::u16string& path, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS,
                          DWORD access = FILE_READ_ATTRIBUTES) {
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    parameters.dwSize = sizeof parameters;
    parameters.dwFileFlags = flags;
    return CreateFile2(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                       &parameters);
}

TEST(LayerIdentity, TheFolderAPathNamesLinksIncluded) {
    TempDir dir;
    mkdir((dir / "real").c_str(), 0755);
    mkdir((dir / "real/odd\\name").c_str(), 0755);
    ASSERT_EQ(symlink((dir / "real/odd\\name").c_str(), (dir / "link").c_str()), 0);
    struct stat st;
    // One stat of the folder serves as the expected identity for both names, since the direct path
    // and the link must lead to the same device and inode.
    ASSERT_EQ(stat((dir / "real/odd\\name").c_str(), &st), 0);

    for (const char* name : {"real/odd\\name", "link"}) {
        SCOPED_TRACE(name);
        std::u16string path = WinPath(dir / name);
        HANDLE h = OpenForInformation(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        BY_HANDLE_FILE_INFORMATION info;
        ASSERT_TRUE(GetFileInformationByHandle(h, &info));
        EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined in C++.
        EXPECT_EQ((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, st.st_ino);
        // The device number is packed into 32 bits: the low 8 bits of the minor at bit 0, the
        // major from bit 8, the rest of the minor from bit 20. Major 8 with minor 0x123 gives 0x23
        // | 0x800 | 0x100000 = 0x100823.
        EXPECT_EQ(info.dwVolumeSerialNumber,
                  static_cast<DWORD>((minor(st.st_dev) & 0xFF) | (major(st.st_dev) << 8) |
                                     ((minor(st.st_dev) & ~0xFFu) << 12)));
        // The real place, the '\' byte of the name escaped as in a listing.
        std::u16string real = u"\\\\?\\" + WinPath(dir / "real/odd");
        // 0xF05C is 0xF000 plus the byte 0x5C of the backslash. A plain backslash here would read
        // as a separator between two folders.
        real += char16_t(0xF05C);
        real += u"name";
        WCHAR small[4];
        EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS), real.size() + 1)
            << "too small: the size needed, terminator included";
        WCHAR final[1024];
        // On success the count leaves out the terminator, unlike the size returned above for the
        // short buffer, so n is the length of the text.
        DWORD n = GetFinalPathNameByHandleW(h, final, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        EXPECT_EQ(std::u16string(final, n), real);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(LayerIdentity, TheRootAndAFile) {
    HANDLE root = OpenForInformation(u"Z:\\");
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    WCHAR final[64];
    EXPECT_EQ(GetFinalPathNameByHandleW(root, final, 64, 0), 7u);
    EXPECT_EQ(std::u16string(final), u"\\\\?\\Z:\\");
    CloseHandle(root);

    TempDir dir;
    WriteFileBytes(dir / "f", "12345");
    // With flags 0 a file still opens; the same flags on a folder are refused in the failure cases
    // below.
    HANDLE file = OpenForInformation(WinPath(dir / "f"), 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    CloseHandle(file);
}

TEST(LayerIdentity, FailuresOfTheOpen) {
    TempDir dir;
    struct Case {
        std::u16string path;
        DWORD flags;
        DWORD access;
        DWORD code;
    } cases[] = {
        {WinPath(dir.path()), 0, FILE_READ_ATTRIBUTES, ERROR_ACCESS_DENIED},  // a folder needs backup semantics
        {WinPath(dir.path()), FILE_FLAG_BACKUP_SEMANTICS, GENERIC_READ, ERROR_NOT_SUPPORTED},
        {WinPath(dir / "missing"), FILE_FLAG_BACKUP_SEMANTICS, FILE_READ_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {WinPath(dir / "missing/deeper"), FILE_FLAG_BACKUP_SEMANTICS, FILE_READ_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {u"Q:\\", FILE_FLAG_BACKUP_SEMANTICS, FILE_READ_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared first so that a code left by the previous case cannot pass for this one.
        SetLastError(0);
        EXPECT_EQ(OpenForInformation(c.path, c.flags, c.access), INVALID_HANDLE_VALUE) << Utf8(c.path);
        EXPECT_EQ(GetLastError(), c.code) << Utf8(c.path);
    }
    // The folder exists and would open with these defaults, so the code seen can only come from
    // the failure set here.
    SeamFail(SeamCall::CreateFile2, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(OpenForInformation(WinPath(dir.path())), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    SeamReset();
}

}  // namespace
}  // namespace aclone::test
