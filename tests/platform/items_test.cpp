// The layer's one home of a path-only open with its look at the item
// (OpenPathOnly) and of a link's text however long (ReadLinkText), on real
// items.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/posix.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// The descriptors the process holds now.
int OpenDescriptors() {
    // The count takes in the "." and ".." entries and the descriptor that opendir itself uses, so
    // only the difference between two calls means anything. It is 0 if the folder cannot be
    // opened.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) ++n;
    if (d != nullptr) closedir(d);
    return n;
}

// Each case opens a name relative to one held folder and checks the kind reported in st, or, for a
// failure, the errno and that the number of open descriptors is the same as before.
TEST(LayerItems, APathOnlyOpenSaysWhatItOpenedOrLeavesNothingOpen) {
    TempDir dir;
    WriteFileBytes(dir / "file", "x");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    int folder = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    struct Case {
        const char* name;
        int flags;
        // Zero can mark a failure because no file type has the value 0 under S_IFMT.
        mode_t kind;  // 0: fails
        int err;
    } cases[] = {
        {"file", O_NOFOLLOW, S_IFREG, 0},
        {"folder", O_NOFOLLOW | O_DIRECTORY, S_IFDIR, 0},
        {"link", O_NOFOLLOW, S_IFLNK, 0},  // the link itself
        {"link", 0, S_IFREG, 0},           // what it names
        {"missing", O_NOFOLLOW, 0, ENOENT},
        {"file", O_NOFOLLOW | O_DIRECTORY, 0, ENOTDIR},
    };
    for (const Case& c : cases) {
        int before = OpenDescriptors();
        struct stat st;
        int fd = posix::OpenPathOnly(folder, c.name, c.flags, &st);
        if (c.kind == 0) {
            EXPECT_EQ(fd, -1) << c.name;
            // errno is checked before OpenDescriptors runs, since its own system calls may change
            // it.
            EXPECT_EQ(errno, c.err) << c.name;
            EXPECT_EQ(OpenDescriptors(), before) << c.name << ": nothing left open";
            continue;
        }
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.name;
        // F_GETFL shows O_PATH on the descriptor and F_GETFD shows close-on-exec, though no case
        // passes either flag: OpenPathOnly has to add both.
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH) << c.name;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
        close(fd);
    }
    close(folder);
}

// Reads each link twice, by path and by a descriptor of the link, with first buffers from far too
// small to large enough.
TEST(LayerItems, ALinksTextWhateverRoomIsOfferedFirst) {
    TempDir dir;
    struct Case {
        std::string target;
        // readlink cuts a long text without saying so, so a result that fills the room may be
        // incomplete. "some/where" has 10 bytes: room 10 is filled and leaves doubt, room 11
        // leaves a byte over and settles it.
        std::size_t room;
    } cases[] = {
        {"x", 1},
        {"x", 2},
        {"some/where", 10},  // exactly as long as the room: read again
        {"some/where", 11},
        {std::string(255, 'n'), 1},
        {std::string(4000, 'l'), 256},
    };
    int i = 0;
    for (const Case& c : cases) {
        // A fresh name for each case, as symlink fails on a name that is taken.
        std::string name = "link" + std::to_string(i++);
        ASSERT_EQ(symlink(c.target.c_str(), (dir / name).c_str()), 0);
        std::string text;
        EXPECT_EQ(posix::ReadLinkText(AT_FDCWD, (dir / name).c_str(), c.room, text), 0);
        EXPECT_EQ(text, c.target) << "by its path, room " << c.room;
        // O_PATH with O_NOFOLLOW yields a descriptor of the link itself, which can then be read
        // with an empty path.
        int link = open((dir / name).c_str(), O_PATH | O_NOFOLLOW);
        ASSERT_GE(link, 0);
        // Emptied so that the text of the first read cannot satisfy the second check.
        text.clear();
        EXPECT_EQ(posix::ReadLinkText(link, "", c.room, text), 0);
        EXPECT_EQ(text, c.target) << "by a descriptor of the link itself, room " << c.room;
        close(link);
    }
    WriteFileBytes(dir / "file", "no link");
    std::string text = "kept";
    // The errno comes back as the return value, 0 meaning success. EINVAL is what readlink says of
    // an item that is not a link.
    EXPECT_EQ(posix::ReadLinkText(AT_FDCWD, (dir / "file").c_str(), 16, text), EINVAL);
    EXPECT_EQ(posix::ReadLinkText(AT_FDCWD, (dir / "missing").c_str(), 16, text), ENOENT);
}

}  // namespace
}  // namespace aclone::test
