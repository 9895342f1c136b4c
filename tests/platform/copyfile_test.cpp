// CopyFileW on real files, links, FIFOs, sockets and device nodes, on real
// ext4, btrfs and small full tmpfs mounts.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Replaces an existing destination unless told otherwise, since failIfExists defaults to FALSE.
// Tests read GetLastError right after this returns, so nothing that sets the last error may be
// added behind the call.
BOOL Copy(const std::string& from, const std::string& to, BOOL failIfExists = FALSE) {
    std::u16string a = WinPath(from);
    std::u16string b = WinPath(to);
    return CopyFileW(a.c_str(), b.c_str(), failIfExists);
}

// The names in a folder other than "." and "..".
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as a folder with nothing in it. The
    // names come in readdir order, which is not sorted, so tests compare counts or look at a
    // single entry.
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Describes the entry itself, also when it is a link. A failed lstat is recorded without ending
// the test and yields a zeroed struct, whose mode matches no file type, so checks such as S_ISREG
// fail too.
struct stat Lstat(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string Xattr(const std::string& path, const char* name) {
    char value[4096];
    ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

// Builds text that compresses well without being one repeated line, by putting the current length
// modulo 97 into each line. The lines start with the numbers 0, 33, 67 and 4, the last because 101
// % 97 is 4. The loop may overshoot by part of a line, so the resize cuts to the exact size.
std::string Compressible(std::size_t bytes) {
    std::string data;
    while (data.size() < bytes) data += "line " + std::to_string(data.size() % 97) + " of a very repetitive text\n";
    data.resize(bytes);
    return data;
}

// What compsize says of a file, or "" when it cannot run.
std::string Compsize(const std::string& path) {
    // btrfs delays the allocation of freshly written data. Without a flush, compsize could look at
    // a file whose extents are not on disk yet.
    sync();
    std::string out;
    const char* argv[] = {"compsize", path.c_str(), nullptr};
    if (RunTool(argv, &out) != 0) return "";
    return out;
}

TEST(LayerCopy, CopiesDataModeTimesAndUserAttributes) {
    SKIP_UNLESS_ROOT("needs root: the sources carry a trusted.* attribute, and user.* ones where their bits deny their owner");
    RunStateScope state;
    TempDir dir;
    struct Case {
        const char* name;
        std::string data;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0644},
        {"one byte", "x", 0600},
        {"read-only", "read only", 0444},
        {"no bit at all", "none", 0},
        {"sticky and odd bits", "odd", 01751},
        {"several megabytes", Compressible(3 * 1024 * 1024 + 17), 0640},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string from = dir / ("src" + std::to_string(i));
        std::string to = dir / ("dst" + std::to_string(i++));
        // The content goes first because a later write would move the modification time set below.
        // The mode goes last so that bits such as 0444 or 0 cannot get in the way of preparing the
        // file.
        WriteFileBytes(from, c.data);
        ASSERT_EQ(lsetxattr(from.c_str(), "user.note", "kept", 4, 0), 0);
        ASSERT_EQ(lsetxattr(from.c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
        ASSERT_EQ(lsetxattr(from.c_str(), "trusted.not-a-user-one", "x", 1, 0), 0);
        // The first entry is the access time, the second the modification time. They differ in
        // seconds and nanoseconds, so swapped fields or a time cut to whole seconds would show.
        struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
        ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
        ASSERT_EQ(chmod(from.c_str(), c.mode), 0);

        // A marker value: a successful copy must leave the last error as it was, neither cleared
        // to 0 nor overwritten by some inner step that failed and was worked around.
        SetLastError(1234);
        ASSERT_TRUE(Copy(from, to)) << c.name << ": " << GetLastError();
        EXPECT_EQ(GetLastError(), 1234u) << c.name;
        struct stat st = Lstat(to);  // before reading, which may change the access time
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        // The mask 07777 drops the file type and keeps the nine permission bits plus set-user-id,
        // set-group-id and sticky.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << c.name;
        EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << c.name;
        EXPECT_EQ(st.st_mtim.tv_sec, 1200000000) << c.name;
        EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << c.name;
        EXPECT_SAME_BYTES(ReadFileBytes(to), c.data) << c.name;
        EXPECT_EQ(Xattr(to, "user.note"), "kept") << c.name;
        EXPECT_EQ(Xattr(to, "user.DOSATTRIB"), "0x22") << c.name;
        // A privileged attribute is one of the rights, which the new file
        // receives before it has its name.
        EXPECT_EQ(Xattr(to, "trusted.not-a-user-one"), "x") << c.name;
    }
    // Runs after all the cases, so a temporary name left by any one of them is found.
    for (const std::string& name : Names(dir.path()))
        EXPECT_EQ(name.find(".aclone"), std::string::npos) << "temporary file left: " << name;
}

// User attributes longer than a small read: a long value, and so many names
// that their list is long.
TEST(LayerCopy, CarriesLongUserAttributesAndManyNames) {
    RunStateScope state;
    TempDir dir;
    struct Case {
        const char* what;
        int names;
        std::size_t valueBytes;
    } cases[] = {
        {"one value of 3000 bytes", 1, 3000},
        {"40 long names", 40, 3},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string from = dir / ("src" + std::to_string(i));
        std::string to = dir / ("dst" + std::to_string(i++));
        WriteFileBytes(from, c.what);
        std::string value(c.valueBytes, 'v');
        for (int n = 0; n < c.names; ++n) {
            std::string name = "user.a-rather-long-attribute-name-" + std::to_string(n);
            ASSERT_EQ(lsetxattr(from.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << c.what;
        }
        ASSERT_TRUE(Copy(from, to)) << c.what << ": " << GetLastError();
        for (int n = 0; n < c.names; ++n) {
            std::string name = "user.a-rather-long-attribute-name-" + std::to_string(n);
            EXPECT_EQ(Xattr(to, name.c_str()), value) << c.what << ": " << name;
        }
    }
}

// Ten bytes of data in a 64 MiB file: four at the start, six at 30 MiB, and holes between and
// after them. The copy must match in size and content without taking up the space.
TEST(LayerCopy, KeepsTheHolesOfASparseFile) {
    RunStateScope state;
    TempDir dir;
    std::string from = dir / "sparse";
    int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const off_t size = 64 << 20;
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "middle", 6, 30 << 20), 6);
    ASSERT_EQ(ftruncate(fd, size), 0);  // ends in a hole
    close(fd);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. If the
    // source itself takes up its full size, there are no holes to keep and the test would prove
    // nothing.
    if (Lstat(from).st_blocks * 512 >= size) GTEST_SKIP() << "this file system keeps no holes";

    ASSERT_TRUE(Copy(from, dir / "copy")) << GetLastError();
    struct stat st = Lstat(dir / "copy");
    EXPECT_EQ(st.st_size, size);
    // Two short pieces need two blocks, about 8 KiB with 4096-byte blocks. The limit of 1 MiB
    // leaves room for larger blocks and is still far below the 64 MiB of a copy written out in
    // full.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes stay holes";
    EXPECT_SAME_BYTES(ReadFileBytes(dir / "copy"), ReadFileBytes(from));
}

// The copy receives its source's owner and group before it has a name, and
// with them its set-id bits.
TEST(LayerCopy, SetIdBitsStayOnlyWithTheirOwner) {
    RunStateScope state;
    SKIP_UNLESS_ROOT("giving a file to another owner needs root");
    TempDir dir;
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
        mode_t copied;
    } cases[] = {
        {0, 0, 06755, 06755},
        {UnprivilegedId, 0, 06755, 06755},
        {0, UnprivilegedId, 06755, 06755},
        {UnprivilegedId, UnprivilegedId, 06755, 06755},
        {UnprivilegedId, UnprivilegedId, 01777, 01777},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string from = dir / ("setid" + std::to_string(i));
        std::string to = dir / ("copy" + std::to_string(i++));
        WriteFileBytes(from, "#!/bin/sh\n");
        // The owner must be set before the mode. Linux clears the set-id bits of an executable
        // file when its owner or group changes, even for root, so the other order would leave a
        // source without the bits under test.
        ASSERT_EQ(chown(from.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(from.c_str(), c.mode), 0);
        ASSERT_TRUE(Copy(from, to));
        EXPECT_EQ(Lstat(to).st_mode & 07777, c.copied) << "owner " << c.uid << ", group " << c.gid;
        EXPECT_EQ(Lstat(to).st_uid, c.uid);
        EXPECT_EQ(Lstat(to).st_gid, c.gid);
    }
}

TEST(LayerCopy, ReplacesOnlyWhenComplete) {
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "new", "new content");
    WriteFileBytes(dir / "old", "old content");
    // The old file is read-only, and the replacement further down must succeed all the same.
    chmod((dir / "old").c_str(), 0444);
    // A second name for the same inode. Writing into the old file in place would show through this
    // name, while putting a new file under the old name leaves it alone.
    ASSERT_EQ(link((dir / "old").c_str(), (dir / "old-link").c_str()), 0);

    EXPECT_FALSE(Copy(dir / "new", dir / "old", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(ReadFileBytes(dir / "old"), "old content");

    EXPECT_TRUE(Copy(dir / "new", dir / "fresh", TRUE));
    EXPECT_EQ(ReadFileBytes(dir / "fresh"), "new content");

    EXPECT_TRUE(Copy(dir / "new", dir / "old"));
    EXPECT_EQ(ReadFileBytes(dir / "old"), "new content");
    EXPECT_EQ(ReadFileBytes(dir / "old-link"), "old content") << "another name of the old file keeps its data";
    // The four are new, old, old-link and fresh; a fifth would be a temporary file left behind.
    EXPECT_EQ(Names(dir.path()).size(), 4u);
}

TEST(LayerCopy, NeverFollowsALinkAtTheDestination) {
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "source", "source");
    WriteFileBytes(dir / "victim", "victim");
    mkdir((dir / "folder").c_str(), 0755);
    // The targets are relative, so they resolve inside the temporary folder, where the checks
    // below look for damage.
    symlink("victim", (dir / "to-file").c_str());
    symlink("folder", (dir / "to-folder").c_str());
    symlink("nowhere", (dir / "dangling").c_str());
    for (const char* name : {"to-file", "to-folder", "dangling"}) {
        EXPECT_TRUE(Copy(dir / "source", dir / name)) << name << ": " << GetLastError();
        EXPECT_TRUE(S_ISREG(Lstat(dir / name).st_mode)) << name << " is replaced by the copy itself";
        EXPECT_EQ(ReadFileBytes(dir / name), "source");
    }
    EXPECT_EQ(ReadFileBytes(dir / "victim"), "victim");
    // A copy that followed the link to the folder would have put a file in here.
    EXPECT_TRUE(Names(dir / "folder").empty());
    struct stat st;
    // Opening a dangling link with O_CREAT creates the file it names, so a "nowhere" that exists
    // would mean the link had been followed.
    EXPECT_NE(lstat((dir / "nowhere").c_str(), &st), 0);
}

TEST(LayerCopy, CopiesLinksAsLinks) {
    RunStateScope state;
    TempDir dir;
    // A backslash, a control character and 0xff, which is never valid in UTF-8. The text of a link
    // is plain bytes and must come through without any path or character conversion.
    std::string odd = "odd\\target\x01\xff with spaces";
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"relative", "some/file"},
        {"absolute", "/etc/passwd"},
        {"to a folder", "."},
        {"dangling", "does-not-exist"},
        {"odd bytes", odd},
        {"long", std::string(3000, 'x')},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string from = dir / ("link" + std::to_string(i));
        std::string to = dir / ("copy" + std::to_string(i++));
        ASSERT_EQ(symlink(c.target.c_str(), from.c_str()), 0);
        struct timespec times[2] = {{1000000000, 0}, {1100000000, 500}};
        // Sets the times of the link itself. Without the flag the call would act on the target,
        // which for some of these links does not exist and for others is not the test's to change.
        utimensat(AT_FDCWD, from.c_str(), times, AT_SYMLINK_NOFOLLOW);
        ASSERT_TRUE(Copy(from, to)) << c.name << ": " << GetLastError();
        struct stat st = Lstat(to);
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << c.name;
        // readlink adds no terminating zero, so the string is built from the returned length. The
        // buffer is well above the longest target of 3000 bytes, so a text that came out too long
        // would not be cut to a matching one.
        std::vector<char> text(8192);
        ssize_t n = readlink(to.c_str(), text.data(), text.size());
        EXPECT_EQ(std::string(text.data(), static_cast<std::size_t>(n)), c.target) << c.name;
        EXPECT_EQ(st.st_mtim.tv_sec, 1100000000) << c.name;
    }
    // A link over an existing file replaces the file, not what it names.
    WriteFileBytes(dir / "existing", "kept?");
    // link0 is the first case, whose target "some/file" does not exist here, so the copy cannot
    // depend on reaching it.
    EXPECT_TRUE(Copy(dir / "link0", dir / "existing"));
    EXPECT_TRUE(S_ISLNK(Lstat(dir / "existing").st_mode));
}

// Runs `body` in a child that is killed after 10 seconds; true when it
// returned true in time.
bool InChild(bool (*body)(const std::string&), const std::string& arg) {
    pid_t pid = fork();
    if (pid == 0) {
        // SIGALRM ends the process by default. That is no normal exit, so WIFEXITED is false and
        // the parent reports failure.
        alarm(10);
        // _exit leaves without running exit handlers or flushing output buffers inherited from the
        // parent. The exit status is the sole result that comes back: a gtest failure recorded in
        // the child would be lost, so the body has to return its verdict.
        _exit(body(arg) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LayerCopy, RecreatesSpecialFilesWithoutOpeningThem) {
    RunStateScope state;
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = dir / "socket";
    // The extra byte is the terminating zero. sun_path holds 108 bytes on Linux, so the path of
    // the temporary folder has to stay short.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // bind creates the socket's entry with a mode cut by the umask, so the mode to be compared is
    // set explicitly.
    chmod(socketPath.c_str(), 0750);
    // Creating device nodes takes root and can be refused even then, for instance in a container,
    // in which case the device checks are left out. The chmod is needed because mknod applies the
    // umask: with 022, 0620 would become 0600.
    bool devices = geteuid() == 0 && mknod((dir / "null").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0 &&
                   mknod((dir / "block").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0 &&
                   chmod((dir / "null").c_str(), 0620) == 0;

    // A FIFO without a writer would block any reader for ever: the copy runs
    // in a child that is stopped if it hangs.
    EXPECT_TRUE(InChild(
        [](const std::string& d) {
            return Copy(d + "/fifo", d + "/fifo-copy") != FALSE && Copy(d + "/socket", d + "/socket-copy") != FALSE;
        },
        dir.path()));
    struct stat st = Lstat(dir / "fifo-copy");
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    st = Lstat(dir / "socket-copy");
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    if (devices) {
        ASSERT_TRUE(Copy(dir / "null", dir / "null-copy"));
        ASSERT_TRUE(Copy(dir / "block", dir / "block-copy"));
        st = Lstat(dir / "null-copy");
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // st_rdev is the device the node stands for, not the one it is stored on. It has to match,
        // since a node of the right type with another number would reach a different device.
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_EQ(st.st_mode & 07777, 0620u);
        st = Lstat(dir / "block-copy");
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(7, 200));
    }
    close(sock);
}

TEST(LayerCopy, ReportsWhatFails) {
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "file", "x");
    mkdir((dir / "folder").c_str(), 0755);
    struct Case {
        std::string from;
        std::string to;
        DWORD code;
    } cases[] = {
        {dir / "missing", dir / "copy", ERROR_FILE_NOT_FOUND},
        {dir / "missing/deeper", dir / "copy", ERROR_PATH_NOT_FOUND},
        {dir / "file", dir / "missing/copy", ERROR_PATH_NOT_FOUND},
        {dir / "folder", dir / "copy", ERROR_ACCESS_DENIED},
        {dir / "file", dir / "folder", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Copy(c.from, c.to)) << c.from << " -> " << c.to;
        EXPECT_EQ(GetLastError(), c.code) << c.from << " -> " << c.to;
    }
    EXPECT_TRUE(Names(dir / "folder").empty()) << "no temporary file is left behind";
    // Just "file" and "folder" remain, so no failed case created its destination or left a
    // temporary file.
    EXPECT_EQ(Names(dir.path()).size(), 2u);
}

TEST(LayerCopy, AFullFileSystemLeavesNoPartialFile) {
    RunStateScope state;
    // The mount holds 1 MiB and the source below has 4 MiB, so the copy must run out of space part
    // way. The source lies outside the mount and uses none of its room.
    ScratchMount full(MountKind::Tmpfs, 1 << 20);
    if (!full.ready()) GTEST_SKIP() << full.skipReason();
    TempDir dir;
    std::string big = Compressible(4 << 20);
    WriteFileBytes(dir / "big", big);
    WriteFileBytes(full / "existing", "existing content");

    EXPECT_FALSE(Copy(dir / "big", full / "new"));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(Copy(dir / "big", full / "existing"));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // The old content survives a copy that failed while writing, so the existing file must not be
    // truncated or removed before the new data is complete.
    EXPECT_EQ(ReadFileBytes(full / "existing"), "existing content");
    std::vector<std::string> names = Names(full.path());
    ASSERT_EQ(names.size(), 1u) << "no partial copy and no temporary file: " << names.back();
    EXPECT_EQ(names[0], "existing");

    // A copy that fits still works on the same file system.
    WriteFileBytes(dir / "small", "small");
    // This also shows that the failed copies gave their space back. A deleted file that was still
    // open would be missing from the names above but keep its blocks in use.
    EXPECT_TRUE(Copy(dir / "small", full / "small"));
}

TEST(LayerCopy, KeepsEveryByteOfANameAndABackslash) {
    RunStateScope state;
    TempDir dir;
    std::string everyByte;
    // Zero and the slash are the two bytes a Linux file name cannot contain, which leaves 254.
    for (int b = 1; b < 256; ++b)
        if (b != '/') everyByte += static_cast<char>(b);
    // The bytes are split because a name may have 255 bytes at most and 254 plus ".copy" would be
    // 259. The parts hold 120 and 134 bytes. Of the last two names, one is broken UTF-8, as 0xc3
    // needs a continuation byte and 0x28 is none, and the other is valid UTF-8 outside ASCII.
    for (const std::string& name : {everyByte.substr(0, 120), everyByte.substr(120), std::string("back\\slash"),
                                    std::string("\xc3\x28 invalid"), std::string("\xd0\x9f\xd1\x80\xd0\xb8")}) {
        // Each file contains its own name, so a copy that reached a different file would show in
        // the content.
        WriteFileBytes(dir / name, name);
        std::string copy = name + ".copy";
        ASSERT_TRUE(Copy(dir / name, dir / copy)) << GetLastError();
        EXPECT_EQ(ReadFileBytes(dir / copy), name);
    }
}

TEST(LayerCopy, CarriesCompressionOnBtrfsAndExt4) {
    RunStateScope state;
    ScratchMount btrfs(MountKind::Btrfs);
    if (!btrfs.ready()) GTEST_SKIP() << btrfs.skipReason();
    ScratchMount ext4(MountKind::Ext4);
    if (!ext4.ready()) GTEST_SKIP() << ext4.skipReason();
    // compsize is optional: without it the flags and the contents are still checked, just not how
    // the data is stored.
    bool compsize = !FindTool("compsize").empty();
    std::string data = Compressible(2 << 20);

    // On btrfs, the compressed source file, cloned or written.
    WriteFileBytes(btrfs / "compressed", "");
    SetCompressionFlag(btrfs / "compressed");
    WriteFileBytes(btrfs / "compressed", data);  // truncated and written again: the flag stays
    ASSERT_TRUE(HasCompressionFlag(btrfs / "compressed"));
    ASSERT_TRUE(Copy(btrfs / "compressed", btrfs / "same-volume"));
    EXPECT_TRUE(HasCompressionFlag(btrfs / "same-volume"));
    EXPECT_SAME_BYTES(ReadFileBytes(btrfs / "same-volume"), data);

    // From ext4, where the flag is only a flag, to btrfs: the data is
    // written compressed because the flag is set before it is written.
    WriteFileBytes(ext4 / "flagged", data);
    SetCompressionFlag(ext4 / "flagged");
    ASSERT_TRUE(Copy(ext4 / "flagged", btrfs / "from-ext4"));
    EXPECT_TRUE(HasCompressionFlag(btrfs / "from-ext4"));
    EXPECT_SAME_BYTES(ReadFileBytes(btrfs / "from-ext4"), data);
    if (compsize) {
        std::string out = Compsize(btrfs / "from-ext4");
        // zlib is what btrfs uses when a file's flag alone asks for compression, so finding it
        // shows that the data really is stored compressed and not merely flagged.
        EXPECT_NE(out.find("zlib"), std::string::npos) << out;
        out = Compsize(btrfs / "same-volume");
        EXPECT_NE(out.find("zlib"), std::string::npos) << out;
    }

    // Into a compressed folder, an uncompressed source stays uncompressed.
    mkdir((btrfs / "compressed-folder").c_str(), 0755);
    // New files in a flagged btrfs folder inherit the flag, so the copy has to clear it before
    // writing to match its unflagged source.
    SetCompressionFlag(btrfs / "compressed-folder");
    WriteFileBytes(ext4 / "plain", data);
    ASSERT_TRUE(Copy(ext4 / "plain", btrfs / "compressed-folder/plain"));
    EXPECT_FALSE(HasCompressionFlag(btrfs / "compressed-folder/plain"));
    if (compsize) {
        std::string out = Compsize(btrfs / "compressed-folder/plain");
        EXPECT_EQ(out.find("zlib"), std::string::npos) << out;
    }

    // btrfs to ext4: the flag is carried as the flag.
    ASSERT_TRUE(Copy(btrfs / "compressed", ext4 / "from-btrfs"));
    EXPECT_TRUE(HasCompressionFlag(ext4 / "from-btrfs"));
    EXPECT_SAME_BYTES(ReadFileBytes(ext4 / "from-btrfs"), data);
}

TEST(LayerCopy, ChecksTheSeam) {
    RunStateScope state;
    TempDir dir;
    WriteFileBytes(dir / "file", "x");
    // The paths are converted here instead of through Copy because the planted failure is given
    // the same source string as the call.
    std::u16string from = WinPath(dir / "file");
    std::u16string to = WinPath(dir / "copy");
    // The destination does not exist and the call below passes FALSE, so a real copy would have no
    // reason to report ERROR_FILE_EXISTS. Seeing that code means it came from the seam.
    SeamFail(SeamCall::CopyFileW, ERROR_FILE_EXISTS, 1, from);
    EXPECT_FALSE(CopyFileW(from.c_str(), to.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // Only the source is there: the planted failure must not leave a copy behind.
    EXPECT_TRUE(Names(dir.path()).size() == 1);
}

}  // namespace
}  // namespace aclone::test
