// The one errno table of the Linux layer and the calls that say otherwise
// than it: each errno gives the code a Windows run gets in the same
// situation, and one without a row stays recognisable by its number.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/posix.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

using posix::ErrorFromErrno;

// Runs each row through ErrorFromErrno and compares the code exactly; a changed mapping shows up
// under its errno number.
TEST(LayerErrors, EachErrnoGivesTheCodeOfTheSameSituationOnWindows) {
    struct Case {
        int err;
        // Selects the folder meaning of an errno: EEXIST gives ERROR_FILE_EXISTS without it and
        // ERROR_ALREADY_EXISTS with it.
        bool folder;
        DWORD code;
    } cases[] = {
        {ENOENT, false, ERROR_FILE_NOT_FOUND},
        {EEXIST, false, ERROR_FILE_EXISTS},
        {EEXIST, true, ERROR_ALREADY_EXISTS},
        {EACCES, false, ERROR_ACCESS_DENIED},
        {ENOSPC, false, ERROR_DISK_FULL},
        {E2BIG, false, ERROR_EAS_DIDNT_FIT},
        // The values that had no row before: a file too large for its file
        // system, a folder that holds anything, too many links.
        {EFBIG, false, 223},
        {ENOTEMPTY, true, ERROR_DIR_NOT_EMPTY},
        {EMLINK, false, 1142},
        {EAGAIN, false, ERROR_SHARING_VIOLATION},
        {ENOKEY, false, ERROR_ACCESS_DENIED},
        {EBADMSG, false, 23},
        {EUCLEAN, false, 1392},
        {ENOMEDIUM, false, 21},
        {ESTALE, false, 1006},
        {ETIMEDOUT, false, 121},
        {ECONNRESET, false, 64},
        {EHOSTDOWN, false, 64},
        {EPIPE, false, 232},
        {EILSEQ, false, ERROR_INVALID_NAME},
        {ENOSYS, false, ERROR_INVALID_FUNCTION},
        {EXDEV, false, ERROR_NOT_SAME_DEVICE},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorFromErrno(c.err, c.folder), c.code) << "errno " << c.err;
}

// An errno in the range 1 to MostErrno - 1 that has no row becomes 600000000 plus itself, so
// ERANGE, 34 on Linux, gives 600000034 and can be read back from the code. Zero, negative values
// and MostErrno itself lie outside the range and give ERROR_GEN_FAILURE.
TEST(LayerErrors, AnErrnoWithoutARowKeepsItsNumber) {
    struct Case {
        int err;
        DWORD code;
    } cases[] = {
        {EOVERFLOW, 600000000u + EOVERFLOW},
        {ERANGE, 600000000u + ERANGE},
        {ENODATA, 600000000u + ENODATA},
        {posix::MostErrno - 1, 600000000u + posix::MostErrno - 1},
        // Not an errno at all: the general failure.
        {0, ERROR_GEN_FAILURE},
        {-1, ERROR_GEN_FAILURE},
        {posix::MostErrno, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        DWORD code = ErrorFromErrno(c.err);
        EXPECT_EQ(code, c.code) << "errno " << c.err;
        if (c.code != ERROR_GEN_FAILURE) {
            // Bit 29 is 536870912. The base 600000000 exceeds it by 63129088, so adding a small
            // errno leaves the bit set.
            EXPECT_NE(code & 0x20000000u, 0u) << "the customer bit: no Win32 code";
        }
    }
}

// Some calls need another code than the table for the same errno, and each has a function for
// that. ENOENT is ERROR_FILE_NOT_FOUND in the table but ERROR_PATH_NOT_FOUND from ListingError;
// EPERM differs even between ChangeError and OwnerChangeError. The EACCES and E2BIG rows expect
// the same codes as the table.
TEST(LayerErrors, TheCallsThatSayOtherwiseThanTheTable) {
    struct Case {
        const char* what;
        // The function under test is part of the row, so one loop covers all three.
        DWORD (*rule)(int);
        int err;
        DWORD code;
    } cases[] = {
        {"a folder on the way gone", posix::ListingError, ENOENT, ERROR_PATH_NOT_FOUND},
        {"a link where a folder was", posix::ListingError, ELOOP, ERROR_PATH_NOT_FOUND},
        {"a file where a folder was", posix::ListingError, ENOTDIR, ERROR_PATH_NOT_FOUND},
        {"another mount on the way", posix::ListingError, EXDEV, ERROR_PATH_NOT_FOUND},
        {"no descriptor left", posix::ListingError, EMFILE, ERROR_NO_MORE_SEARCH_HANDLES},
        {"no descriptor left in the system", posix::ListingError, ENFILE, ERROR_NO_MORE_SEARCH_HANDLES},
        {"a listing denied", posix::ListingError, EACCES, ERROR_ACCESS_DENIED},
        {"a change without its privilege", posix::ChangeError, EPERM, ERROR_PRIVILEGE_NOT_HELD},
        {"a change denied", posix::ChangeError, EACCES, ERROR_ACCESS_DENIED},
        {"a change the volume cannot hold", posix::ChangeError, E2BIG, ERROR_EAS_DIDNT_FIT},
        {"an owner not allowed", posix::OwnerChangeError, EPERM, ERROR_INVALID_OWNER},
        {"an owner on a read-only volume", posix::OwnerChangeError, EROFS, ERROR_WRITE_PROTECT},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rule(c.err), c.code) << c.what;
    // These four errnos are the ones ListingError turns into ERROR_PATH_NOT_FOUND in the rows
    // above; NoLongerThere must accept them and refuse a denial, an I/O error and a taken name.
    for (int err : {ENOENT, ENOTDIR, ELOOP, EXDEV}) EXPECT_TRUE(posix::NoLongerThere(err)) << err;
    for (int err : {EACCES, EIO, EEXIST}) EXPECT_FALSE(posix::NoLongerThere(err)) << err;
}

// The names of links and renames on real items: a taken name is 183 whatever
// stands there, a folder renamed over one that holds anything is denied.
TEST(LayerErrors, ALinkOrRenameOntoATakenName) {
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "file", "file");
    WriteFileBytes(dir / "other", "other");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "full").c_str(), 0755), 0);
    // The content matters: rename on Linux may replace an empty folder, so only a folder that
    // holds something makes the replacing move fail.
    WriteFileBytes(dir / "full/inside", "inside");
    ASSERT_EQ(mkdir((dir / "moved").c_str(), 0755), 0);
    enum Call { Link, Move, MoveReplacing };
    // The cases share one set of items. That works because every call is expected to fail and so
    // leaves its source and target in place for the next row.
    struct Case {
        Call call;
        const char* from;
        const char* to;
        DWORD code;
    } cases[] = {
        {Link, "file", "other", ERROR_ALREADY_EXISTS},
        {Link, "file", "folder", ERROR_ALREADY_EXISTS},
        {Move, "file", "other", ERROR_ALREADY_EXISTS},
        {Move, "moved", "folder", ERROR_ALREADY_EXISTS},
        {MoveReplacing, "moved", "full", ERROR_ACCESS_DENIED},
        {MoveReplacing, "file", "folder", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        std::u16string from = WinPath(dir / c.from);
        std::u16string to = WinPath(dir / c.to);
        // The argument orders differ: CreateHardLinkW takes the new name first, MoveFileExW the
        // existing one.
        BOOL done = c.call == Link ? CreateHardLinkW(to.c_str(), from.c_str(), nullptr)
                                   : MoveFileExW(from.c_str(), to.c_str(), c.call == MoveReplacing ? MOVEFILE_REPLACE_EXISTING : 0);
        EXPECT_FALSE(done) << c.from << " -> " << c.to;
        // Read straight after the call; the check of done in between makes no Win32 call when it
        // passes.
        EXPECT_EQ(GetLastError(), c.code) << c.from << " -> " << c.to;
    }
    // A failed link or move must also leave the targets' contents alone, which the return value
    // would not show.
    EXPECT_EQ(ReadFileBytes(dir / "other"), "other");
    EXPECT_EQ(ReadFileBytes(dir / "full/inside"), "inside");
}

}  // namespace
}  // namespace aclone::test
