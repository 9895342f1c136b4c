// The identity and real place of folders and files: CreateFile2 follows the
// links of its path, GetFileInformationByHandle gives device and inode,
// GetFinalPathNameByHandleW the real path, or the place within the volume;
// a mount point is a reparse point, a FIFO an item of its own kind; and
// SameLinkText compares what two links say.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Opens an existing item by path. The defaults suit a folder: backup semantics, and access to
// attributes only. On failure the result is INVALID_HANDLE_VALUE with the reason in the last
// error; otherwise the caller owns the handle and must close it.
HANDLE OpenForInformation(const std::u16string& path, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS,
                          DWORD access = FILE_READ_ATTRIBUTES) {
    CREATEFILE2_EXTENDED_PARAMETERS parameters = {};
    // The structure carries its own size, which the caller has to fill in. The flags travel in it
    // because CreateFile2 has no flags argument.
    parameters.dwSize = sizeof parameters;
    parameters.dwFileFlags = flags;
    return CreateFile2(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                       &parameters);
}

TEST(LayerIdentity, TheFolderAPathNamesLinksIncluded) {
    TempDir dir;
    mkdir((dir / "real").c_str(), 0755);
    // The escaped backslash is one byte of the folder's Linux name, so this makes a single folder
    // inside "real", not two levels.
    mkdir((dir / "real/odd\\name").c_str(), 0755);
    ASSERT_EQ(symlink((dir / "real/odd\\name").c_str(), (dir / "link").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "real/odd\\name").c_str(), &st), 0);

    // Both names must give the same inode, device and final path, since the open ends at the
    // link's target.
    for (const char* name : {"real/odd\\name", "link"}) {
        SCOPED_TRACE(name);
        std::u16string path = WinPath(dir / name);
        HANDLE h = OpenForInformation(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        BY_HANDLE_FILE_INFORMATION info;
        ASSERT_TRUE(GetFileInformationByHandle(h, &info));
        EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
        // The inode number comes back in two 32-bit halves, so it is joined again before the
        // comparison.
        EXPECT_EQ((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, st.st_ino);
        // The serial number packs the device number: the minor's low 8 bits at the bottom, the
        // major from bit 8, the rest of the minor from bit 20. Major 8 with minor 0x101 gives 0x01
        // | 0x800 | 0x100000 = 0x100801.
        EXPECT_EQ(info.dwVolumeSerialNumber,
                  static_cast<DWORD>((minor(st.st_dev) & 0xFF) | (major(st.st_dev) << 8) |
                                     ((minor(st.st_dev) & ~0xFFu) << 12)));
        // The real place, the '\' byte of the name escaped as in a listing.
        std::u16string real = u"\\\\?\\" + WinPath(dir / "real/odd");
        // The byte 0x5C shows up as the unit 0xF05C, which keeps it apart from a real separator.
        real += char16_t(0xF05C);
        real += u"name";
        WCHAR small[4];
        EXPECT_EQ(GetFinalPathNameByHandleW(h, small, 4, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS), real.size() + 1)
            << "too small: the size needed, terminator included";
        WCHAR final[1024];
        // With enough room the result is the length without the terminator, one less than the size
        // asked for above.
        DWORD n = GetFinalPathNameByHandleW(h, final, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        EXPECT_EQ(std::u16string(final, n), real);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(LayerIdentity, TheRootAndAFile) {
    HANDLE root = OpenForInformation(u"Z:\\");
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    WCHAR final[64];
    // Seven units: the four of the "\\?\" prefix and the three of "Z:\". The root keeps its final
    // separator.
    EXPECT_EQ(GetFinalPathNameByHandleW(root, final, 64, 0), 7u);
    EXPECT_EQ(std::u16string(final), u"\\\\?\\Z:\\");
    CloseHandle(root);

    TempDir dir;
    WriteFileBytes(dir / "f", "12345");
    // A plain file opens with no flags at all, while a folder opened this way is refused, as the
    // first case of FailuresOfTheOpen shows.
    HANDLE file = OpenForInformation(WinPath(dir / "f"), 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    CloseHandle(file);
}

// A missing last name and a missing folder on the way to it give different codes, and an unknown
// drive counts as a missing path.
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
        // Cleared for each case, so that a code left by the one before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(OpenForInformation(c.path, c.flags, c.access), INVALID_HANDLE_VALUE) << Utf8(c.path);
        EXPECT_EQ(GetLastError(), c.code) << Utf8(c.path);
    }
    // The folder itself can be opened, so this failure can come only from the seam.
    SeamFail(SeamCall::CreateFile2, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(OpenForInformation(WinPath(dir.path())), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    SeamReset();
}

// A bind mount for one test, gone again at its end.
struct BindMount {
    std::string at;
    // Stays false when the mount fails, and the destructor then leaves the target alone.
    bool mounted = false;
    BindMount(const std::string& from, const std::string& to) : at(to) {
        mounted = mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        // MNT_DETACH takes the mount out of the tree at once, even if something still uses it.
        if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
};

// What Open learned about an item. By the time the caller gets it, the handle is already closed or
// invalid, so only info and place are of use.
struct Opened {
    HANDLE h;
    BY_HANDLE_FILE_INFORMATION info = {};
    std::u16string place;  // within its volume
};

Opened Open(const std::string& path) {
    Opened o{OpenForInformation(WinPath(path)), {}, {}};
    EXPECT_NE(o.h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
    // A failed open is recorded as a test failure and returns zeroed info and an empty place.
    // ASSERT macros cannot be used here because the function returns a value.
    if (o.h == INVALID_HANDLE_VALUE) return o;
    EXPECT_TRUE(GetFileInformationByHandle(o.h, &o.info));
    WCHAR place[1024];
    DWORD n = GetFinalPathNameByHandleW(o.h, place, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    EXPECT_GT(n, 0u) << path;
    EXPECT_LT(n, 1024u);
    o.place.assign(place, n);
    CloseHandle(o.h);
    return o;
}

TEST(LayerIdentity, AMountPointIsAReparsePointAndAPlaceIsTheSameThroughAnyMount) {
    SKIP_UNLESS_ROOT("bind mounts need root");
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Declared after dir and therefore destroyed before it, so the mount is gone when dir's own
    // destructor runs.
    BindMount bound(dir / "a/b", dir / "mnt");
    ASSERT_TRUE(bound.mounted) << "mount --bind failed";

    Opened folder = Open(dir / "a");
    Opened inner = Open(dir / "a/b");
    Opened mounted = Open(dir / "mnt");
    // Nothing holds the other end of the FIFO, so this open has to return without waiting for a
    // writer.
    Opened fifo = Open(dir / "fifo");
    // The same folder, on the same device: only the mount tells them apart.
    EXPECT_EQ(mounted.info.nFileIndexLow, inner.info.nFileIndexLow);
    EXPECT_EQ(mounted.info.dwVolumeSerialNumber, inner.info.dwVolumeSerialNumber);
    // Compared as a whole, not masked, so an extra attribute would fail the test too.
    EXPECT_EQ(mounted.info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(inner.info.dwFileAttributes, DWORD{FILE_ATTRIBUTE_DIRECTORY});
    EXPECT_EQ(fifo.info.dwFileAttributes, DWORD{FILE_ATTRIBUTE_DEVICE});
    // Its place within the volume is the one of the folder it binds.
    EXPECT_EQ(mounted.place, inner.place);
    // Places are full paths from the volume's root, so the inner folder's place is its parent's
    // plus one name.
    EXPECT_EQ(inner.place, folder.place + u"\\b");
    EXPECT_EQ(folder.place[0], u'\\');
}

TEST(LayerLinks, SameLinkTextComparesTheTextsByteForByte) {
    TempDir dir;
    WriteFileBytes(dir / "file", "data");
    struct Link {
        const char* name;
        // The bytes 0xFF and 0xFE are never valid in UTF-8. A comparison that replaced bad bytes
        // with one common character would wrongly find "one" and "other" equal.
        const char* text;
    } links[] = {{"one", "target\xff"}, {"same", "target\xff"}, {"other", "target\xfe"}, {"longer", "target\xff/"}};
    // The targets do not exist, so the texts must be read without following the links.
    for (const Link& l : links) ASSERT_EQ(symlink(l.text, (dir / l.name).c_str()), 0);
    struct Case {
        const char* first;
        const char* second;
        BOOL same;
        // ERROR_SUCCESS means both texts were read and differ; another code means that there was
        // no comparison, as with a plain file or a missing name.
        DWORD code;  // the last error when FALSE
    } cases[] = {
        {"one", "same", TRUE, 0},
        {"one", "other", FALSE, ERROR_SUCCESS},
        {"one", "longer", FALSE, ERROR_SUCCESS},
        {"one", "file", FALSE, ERROR_INVALID_PARAMETER},
        {"file", "one", FALSE, ERROR_INVALID_PARAMETER},
        {"one", "missing", FALSE, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        // FALSE has two meanings that only the last error tells apart, so it has to start out
        // clean.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SameLinkText(WinPath(dir / c.first).c_str(), WinPath(dir / c.second).c_str()), c.same);
        if (!c.same) {
            EXPECT_EQ(GetLastError(), c.code);
        }
    }
    // These two links compared equal above, so FALSE here comes from the seam.
    SeamFail(SeamCall::SameLinkText, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(SameLinkText(WinPath(dir / "one").c_str(), WinPath(dir / "same").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    SeamReset();
}

}  // namespace
}  // namespace aclone::test
