// The promises of CopyFileW half way through it, one system call of the
// layer's table failed at a time (tests/support/seam.h), by any user and
// without a failing volume: a copy is whole or its old self, the Win32 error
// is the one of the call that failed, and no temporary name is left; a
// replace ended by a signal at any of its steps leaves the old file and
// nothing else. Real full and failing volumes stay the proof of the same
// (copyfile_test.cpp, e2e/faults_disk_test.cpp); here each step is reached.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/posix.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

using posix::SystemCall;

const char* CallName(SystemCall call) {
    switch (call) {
        case SystemCall::Fsync: return "fsync";
        case SystemCall::Linkat: return "linkat";
        case SystemCall::Renameat: return "renameat";
        case SystemCall::Renameat2: return "renameat2";
        case SystemCall::CopyFileRange: return "copy_file_range";
        case SystemCall::Fsetxattr: return "fsetxattr";
        case SystemCall::Fchown: return "fchown";
        case SystemCall::Fchmod: return "fchmod";
        case SystemCall::Fchmodat: return "fchmodat";
        case SystemCall::Futimens: return "futimens";
        case SystemCall::Utimensat: return "utimensat";
        case SystemCall::Openat2: return "openat2";
        case SystemCall::Syncfs: return "syncfs";
        case SystemCall::Mkdirat: return "mkdirat";
        case SystemCall::Unlinkat: return "unlinkat";
        case SystemCall::Ficlonerange: return "FICLONERANGE";
        case SystemCall::Symlinkat: return "symlinkat";
        case SystemCall::Mknodat: return "mknodat";
        case SystemCall::Statx: return "statx";
        case SystemCall::Getdents64: return "getdents64";
        default: return "another call";
    }
}

enum class Item { File, Link, Fifo };

const char* ItemName(Item item) {
    return item == Item::File ? "file" : item == Item::Link ? "link" : "FIFO";
}
// New: nothing stands at the name; NewOnly: the same, with failIfExists;
// Replace: an old file stands there.
enum class Mode { New, NewOnly, Replace };
enum class Use { First, Last };

const std::string LinkTarget = "some/where/else";
const std::string OldData = "the old file, as it was";

// The source's data: a head and a tail with a hole between them, where the
// file system keeps holes (so that its data is copied in two pieces).
std::string SourceData() {
    std::string data(1 << 20, '\0');
    data.replace(0, 5, "head\n");
    data += "tail of the new file\n";
    return data;
}

// dir/src/f and dir/dst (with its old f for a replace). The source file
// has two user attributes, mode 0640 and its own times; as root it is
// another user's, so that the copy is given its owner.
void MakeTree(const TempDir& dir, Item item, Mode mode) {
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    std::string f = dir / "src/f";
    if (item == Item::File) {
        std::string data = SourceData();
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), 5, 0), 5);
        ASSERT_EQ(pwrite(fd, data.data() + (1 << 20), data.size() - (1 << 20), 1 << 20),
                  static_cast<ssize_t>(data.size() - (1 << 20)));
        close(fd);
        ASSERT_EQ(setxattr(f.c_str(), "user.one", "1", 1, 0), 0);
        ASSERT_EQ(setxattr(f.c_str(), "user.two", "22", 2, 0), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(f.c_str(), UnprivilegedId, UnprivilegedId), 0);
        }
    } else if (item == Item::Link) {
        ASSERT_EQ(symlink(LinkTarget.c_str(), f.c_str()), 0);
    } else {
        ASSERT_EQ(mkfifo(f.c_str(), 0640), 0);
        ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    }
    struct timespec times[2] = {{1100000000, 111}, {1200000000, 222}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    if (mode == Mode::Replace) {
        WriteFileBytes(dir / "dst/f", OldData);
        ASSERT_EQ(chmod((dir / "dst/f").c_str(), 0600), 0);
        ASSERT_EQ(setxattr((dir / "dst/f").c_str(), "user.old", "old", 3, 0), 0);
    }
}

// CopyFileW of src/f to dst/f as a run makes it, below its two held folders.
BOOL CopyInRun(const TempDir& dir, Mode mode) {
    OpenRunFolders((WinPath(dir / "src") + u"\\*.*").c_str(), (WinPath(dir / "dst") + u"\\").c_str());
    BOOL done = CopyFileW(WinPath(dir / "src/f").c_str(), WinPath(dir / "dst/f").c_str(), mode == Mode::NewOnly);
    DWORD code = GetLastError();
    CloseRunFolders();
    SetLastError(code);
    return done;
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const Entry& e : Entries(folder)) names.push_back(e.name);
    return names;
}

std::string Attribute(const std::string& path, const char* name) {
    char value[64];
    ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(n));
}

// What the run left in dst: the old file as it was, or nothing at all where
// nothing stood; never a temporary name, nor, as root, the folder's mark.
void ExpectOldSelf(const TempDir& dir, Mode mode, ino_t oldInode) {
    std::vector<std::string> names = NamesIn(dir / "dst");
    if (mode != Mode::Replace) {
        EXPECT_TRUE(names.empty()) << "left: " << names.front();
    } else {
        ASSERT_EQ(names, std::vector<std::string>{"f"});
        struct stat st;
        ASSERT_EQ(lstat((dir / "dst/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, oldInode) << "the old file itself";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFileBytes(dir / "dst/f"), OldData);
        EXPECT_EQ(Attribute(dir / "dst/f", "user.old"), "old");
    }
    EXPECT_EQ(Attribute(dir / "dst", "trusted.aclone.pending"), "<none>");
}

// The copy under its name, complete.
void ExpectComplete(const TempDir& dir, Item item) {
    EXPECT_EQ(NamesIn(dir / "dst"), std::vector<std::string>{"f"});
    std::string f = dir / "dst/f";
    struct stat st;
    ASSERT_EQ(lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222);
    if (item == Item::Link) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        char text[64];
        ssize_t n = readlink(f.c_str(), text, sizeof text);
        EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), LinkTarget);
        return;
    }
    if (item == Item::Fifo) {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        return;
    }
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_SAME_BYTES(ReadFileBytes(f), SourceData());
    EXPECT_EQ(Attribute(f, "user.one"), "1");
    EXPECT_EQ(Attribute(f, "user.two"), "22");
    EXPECT_EQ(Attribute(f, "user.old"), "<none>");
}

ino_t InodeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each row fails one use of one call. `code` is what CopyFileW then says
// (0: the copy is complete all the same). A row whose call this path never
// makes here (`mayBeUnused`: no owner to give as an ordinary user, data
// cloned rather than copied) says so and is passed by.
struct FailedCall {
    Item item;
    Mode mode;
    SystemCall call;
    Use use;
    int err;
    DWORD code;
    bool mayBeUnused = false;
};

constexpr DWORD Io = ERROR_IO_DEVICE;

const FailedCall failedCalls[] = {
    // A new file: its data, attributes, owner, mode and times, then its name.
    // Its data shares the source's extents first, where the file system can.
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Ficlonerange, .use = Use::First, .err = EIO,
     .code = Io},
    // Extents that cannot be shared between these two files: copied instead.
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Ficlonerange, .use = Use::First, .err = EXDEV,
     .code = 0},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::CopyFileRange, .use = Use::First, .err = EIO,
     .code = Io, .mayBeUnused = true},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::CopyFileRange, .use = Use::Last, .err = EIO,
     .code = Io, .mayBeUnused = true},
    // Not between these two files: read and written instead.
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::CopyFileRange, .use = Use::First, .err = EXDEV,
     .code = 0, .mayBeUnused = true},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Fsetxattr, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Fsetxattr, .use = Use::Last, .err = EIO, .code = Io},
    // No room for the value while the volume has room: it does not fit.
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Fsetxattr, .use = Use::First, .err = ENOSPC,
     .code = ERROR_EAS_DIDNT_FIT},
    // An owner the run may not give is left to the rights pass.
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Fchown, .use = Use::First, .err = EPERM, .code = 0,
     .mayBeUnused = true},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Fchmod, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Futimens, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Linkat, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Linkat, .use = Use::Last, .err = EIO, .code = Io},
    {.item = Item::File, .mode = Mode::New, .call = SystemCall::Linkat, .use = Use::First, .err = EMLINK,
     .code = 1142},
    {.item = Item::File, .mode = Mode::NewOnly, .call = SystemCall::Linkat, .use = Use::First, .err = EEXIST,
     .code = ERROR_FILE_EXISTS},
    // A file that replaces another: the same, then flushed, linked under a
    // temporary name (which is marked first) and renamed over the old one.
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::CopyFileRange, .use = Use::Last, .err = EIO,
     .code = Io, .mayBeUnused = true},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Ficlonerange, .use = Use::First, .err = ENOSPC,
     .code = ERROR_DISK_FULL},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Fsetxattr, .use = Use::First, .err = EIO,
     .code = Io},
    // The last is the temporary name's mark: a run that cannot mark goes on.
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Fsetxattr, .use = Use::Last, .err = EIO,
     .code = 0},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Fchown, .use = Use::First, .err = EPERM,
     .code = 0, .mayBeUnused = true},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Fchmod, .use = Use::First, .err = EIO,
     .code = Io},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Futimens, .use = Use::First, .err = EIO,
     .code = Io},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Fsync, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Fsync, .use = Use::First, .err = ENOSPC,
     .code = ERROR_DISK_FULL},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Linkat, .use = Use::First, .err = EIO,
     .code = Io},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Linkat, .use = Use::Last, .err = EIO, .code = Io},
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Renameat, .use = Use::First, .err = EIO,
     .code = Io},
    // An errno without a Win32 counterpart keeps its number.
    {.item = Item::File, .mode = Mode::Replace, .call = SystemCall::Renameat, .use = Use::First, .err = EOVERFLOW,
     .code = 600000000u + EOVERFLOW},
    // A link: made under a temporary name, given its times and renamed.
    {.item = Item::Link, .mode = Mode::New, .call = SystemCall::Symlinkat, .use = Use::First, .err = EIO, .code = Io},
    // A temporary name that is taken: another one.
    {.item = Item::Link, .mode = Mode::Replace, .call = SystemCall::Symlinkat, .use = Use::First, .err = EEXIST,
     .code = 0},
    {.item = Item::Link, .mode = Mode::New, .call = SystemCall::Utimensat, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::Link, .mode = Mode::New, .call = SystemCall::Renameat, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::Link, .mode = Mode::NewOnly, .call = SystemCall::Renameat2, .use = Use::First, .err = EIO,
     .code = Io},
    // A file system without the no-replace rename: a new hard link instead.
    {.item = Item::Link, .mode = Mode::NewOnly, .call = SystemCall::Renameat2, .use = Use::First, .err = EINVAL,
     .code = 0},
    {.item = Item::Link, .mode = Mode::Replace, .call = SystemCall::Renameat, .use = Use::First, .err = EIO,
     .code = Io},
    // A FIFO: made anew under a temporary name, given its mode and times and
    // renamed.
    {.item = Item::Fifo, .mode = Mode::New, .call = SystemCall::Mknodat, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::Fifo, .mode = Mode::Replace, .call = SystemCall::Mknodat, .use = Use::First, .err = EEXIST,
     .code = 0},
    {.item = Item::Fifo, .mode = Mode::New, .call = SystemCall::Fchmodat, .use = Use::First, .err = EIO, .code = Io},
    {.item = Item::Fifo, .mode = Mode::Replace, .call = SystemCall::Renameat, .use = Use::First, .err = EIO,
     .code = Io},
};

TEST(LayerSystemCalls, ACopyIsWholeOrItsOldSelfWhateverCallFails) {
    for (const FailedCall& c : failedCalls) {
        std::string row = std::string(ItemName(c.item)) +
                          (c.mode == Mode::New ? ", new" : c.mode == Mode::NewOnly ? ", new only" : ", replaced") +
                          ", " + CallName(c.call) + (c.use == Use::First ? " at its first use" : " at its last use") +
                          ", errno " + std::to_string(c.err);
        SCOPED_TRACE(row);
        // How many times the whole copy uses the call, on a tree of its own.
        unsigned uses = 0;
        {
            RunStateScope state;
            TempDir dir;
            MakeTree(dir, c.item, c.mode);
            SeamCountUses();
            ASSERT_TRUE(CopyInRun(dir, c.mode)) << GetLastError();
            uses = SeamSystemCallUses(c.call);
            ExpectComplete(dir, c.item);
        }
        if (uses == 0) {
            EXPECT_TRUE(c.mayBeUnused) << "the copy never uses this call";
            continue;
        }
        RunStateScope state;
        TempDir dir;
        MakeTree(dir, c.item, c.mode);
        ino_t oldInode = InodeOf(dir / "dst/f");
        SeamFailSystemCall(c.call, c.err, c.use == Use::First ? 1 : uses);
        SeamCountUses();
        SetLastError(4321);
        BOOL done = CopyInRun(dir, c.mode);
        DWORD code = GetLastError();
        EXPECT_GE(SeamSystemCallUses(c.call), c.use == Use::First ? 1 : uses) << "the failure was reached";
        if (c.code == 0) {
            EXPECT_TRUE(done) << code;
            EXPECT_EQ(code, 4321u) << "the last error stays as it was";
            ExpectComplete(dir, c.item);
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(code, c.code);
            ExpectOldSelf(dir, c.mode, oldInode);
        }
    }
}

// A replace ended by SIGTERM at one of its steps, in a child process: the
// signal removes the temporary name and the folder's mark before the run
// ends by it, and the old file is what stays.
struct Interrupted {
    Item item;
    SystemCall call;
    Use use;
};

const Interrupted interruptions[] = {
    {Item::File, SystemCall::Fsync, Use::First},      // flushed, before it has any name
    {Item::File, SystemCall::Linkat, Use::Last},      // about to take its temporary name
    {Item::File, SystemCall::Renameat, Use::First},   // under its temporary name, about to be renamed
    {Item::Link, SystemCall::Symlinkat, Use::First},  // about to make a link under its temporary name
    {Item::Link, SystemCall::Utimensat, Use::First},  // a link made under its temporary name
    {Item::Link, SystemCall::Renameat, Use::First},
};

TEST(LayerSystemCalls, AReplaceEndedByASignalLeavesTheOldFileAndNothingElse) {
    for (const Interrupted& c : interruptions) {
        SCOPED_TRACE(std::string(ItemName(c.item)) + ", " + CallName(c.call));
        unsigned uses = 0;
        {
            RunStateScope state;
            TempDir dir;
            MakeTree(dir, c.item, Mode::Replace);
            SeamCountUses();
            ASSERT_TRUE(CopyInRun(dir, Mode::Replace)) << GetLastError();
            uses = SeamSystemCallUses(c.call);
        }
        ASSERT_GT(uses, 0u) << "the replace never uses this call";
        RunStateScope state;
        TempDir dir;
        MakeTree(dir, c.item, Mode::Replace);
        ino_t oldInode = InodeOf(dir / "dst/f");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);
            SeamAtSystemCall(c.call, [] { raise(SIGTERM); }, c.use == Use::First ? 1 : uses);
            CopyInRun(dir, Mode::Replace);
            _exit(0);  // not ended by the signal: the test fails below
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        ExpectOldSelf(dir, Mode::Replace, oldInode);
    }
}

// The other Win32 calls that the table reaches inside: each fails with the
// code of its call's errno and changes nothing; an interrupted step is
// made again, and a kernel without openat2 takes the way of one name at a
// time. Below the run folders dir/src and dir/dst, which holds sub/f and
// the empty folder empty.
TEST(LayerSystemCalls, EachOtherCallFailsWithItsErrnoAndChangesNothing) {
    auto W = [](const TempDir& dir, const char* name) { return WinPath(dir / name); };
    struct Case {
        const char* what;
        SystemCall call;
        int err;
        std::function<BOOL(const TempDir&)> act;
        DWORD code;  // 0: it succeeds all the same
        std::function<void(const TempDir&)> check;
    } cases[] = {
        {.what = "the end of the run's flush", .call = SystemCall::Syncfs, .err = EIO,
         .act = [&](const TempDir& dir) {
             HANDLE h = CreateFileW((W(dir, "dst") + u"\\").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
             EXPECT_NE(h, INVALID_HANDLE_VALUE);
             BOOL done = FlushFileBuffers(h);
             DWORD code = GetLastError();
             CloseHandle(h);
             SetLastError(code);
             return done;
         },
         .code = ERROR_IO_DEVICE, .check = [](const TempDir&) {}},
        {.what = "a new folder, no quota left", .call = SystemCall::Mkdirat, .err = EDQUOT,
         .act = [&](const TempDir& dir) {
             return CreateDirectoryExW(nullptr, W(dir, "dst/sub/new").c_str(), nullptr);
         },
         .code = ERROR_DISK_QUOTA_EXCEEDED,
         .check = [](const TempDir& dir) { EXPECT_EQ(NamesIn(dir / "dst/sub"), std::vector<std::string>{"f"}); }},
        {.what = "a file in use", .call = SystemCall::Unlinkat, .err = EBUSY,
         .act = [&](const TempDir& dir) { return DeleteFileW(W(dir, "dst/sub/f").c_str()); },
         .code = ERROR_SHARING_VIOLATION,
         .check = [](const TempDir& dir) { EXPECT_EQ(ReadFileBytes(dir / "dst/sub/f"), "f"); }},
        {.what = "a folder that holds something, in a file system's own words", .call = SystemCall::Unlinkat,
         .err = EEXIST, .act = [&](const TempDir& dir) { return RemoveDirectoryW(W(dir, "dst/empty").c_str()); },
         .code = ERROR_DIR_NOT_EMPTY, .check = [](const TempDir& dir) { EXPECT_EQ(NamesIn(dir / "dst").size(), 2u); }},
        {.what = "a rename to another volume", .call = SystemCall::Renameat2, .err = EXDEV,
         .act = [&](const TempDir& dir) {
             return MoveFileExW(W(dir, "dst/sub/f").c_str(), W(dir, "dst/g").c_str(), 0);
         },
         .code = ERROR_NOT_SAME_DEVICE,
         .check = [](const TempDir& dir) { EXPECT_EQ(ReadFileBytes(dir / "dst/sub/f"), "f"); }},
        {.what = "a folder on the way denied", .call = SystemCall::Openat2, .err = EACCES,
         .act = [&](const TempDir& dir) { return DeleteFileW(W(dir, "dst/sub/f").c_str()); },
         .code = ERROR_ACCESS_DENIED,
         .check = [](const TempDir& dir) { EXPECT_EQ(ReadFileBytes(dir / "dst/sub/f"), "f"); }},
        {.what = "a folder on the way interrupted", .call = SystemCall::Openat2, .err = EINTR,
         .act = [&](const TempDir& dir) { return DeleteFileW(W(dir, "dst/sub/f").c_str()); }, .code = 0,
         .check = [](const TempDir& dir) { EXPECT_TRUE(NamesIn(dir / "dst/sub").empty()); }},
        {.what = "a kernel without openat2", .call = SystemCall::Openat2, .err = ENOSYS,
         .act = [&](const TempDir& dir) { return DeleteFileW(W(dir, "dst/sub/f").c_str()); }, .code = 0,
         .check = [](const TempDir& dir) { EXPECT_TRUE(NamesIn(dir / "dst/sub").empty()); }},
        {.what = "the status of an item unreadable", .call = SystemCall::Statx, .err = EIO,
         .act = [&](const TempDir& dir) {
             return GetFileAttributesW(W(dir, "dst/sub/f").c_str()) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
         },
         .code = ERROR_IO_DEVICE, .check = [](const TempDir&) {}},
        {.what = "a listing that breaks off", .call = SystemCall::Getdents64, .err = EIO,
         .act = [&](const TempDir& dir) {
             WIN32_FIND_DATAW data;
             HANDLE h = FindFirstFileW((W(dir, "dst/sub") + u"\\*.*").c_str(), &data);
             if (h == INVALID_HANDLE_VALUE) return FALSE;
             FindClose(h);
             return TRUE;
         },
         .code = ERROR_IO_DEVICE, .check = [](const TempDir&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + CallName(c.call) + ", errno " + std::to_string(c.err));
        RunStateScope state;
        TempDir dir;
        for (const char* folder : {"src", "dst", "dst/sub", "dst/empty"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
        WriteFileBytes(dir / "dst/sub/f", "f");
        OpenRunFolders((WinPath(dir / "src") + u"\\*.*").c_str(), (WinPath(dir / "dst") + u"\\").c_str());
        SeamFailSystemCall(c.call, c.err);
        SeamCountUses();
        SetLastError(4321);
        BOOL done = c.act(dir);
        DWORD code = GetLastError();
        EXPECT_GE(SeamSystemCallUses(c.call), 1u) << "the call was reached";
        if (c.code == 0) {
            EXPECT_TRUE(done) << code;
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(code, c.code);
        }
        CloseRunFolders();
        c.check(dir);
    }
}

// A fault armed once fails one use; a fault armed for good fails every use
// from its Nth on, of a system call of the table and of a Win32 call alike.
TEST(LayerSystemCalls, AFaultForGoodFailsEveryUseFromItsNthOn) {
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::vector<bool> fails;  // for each of four looks at four items
    } cases[] = {
        {"statx, once", [] { SeamFailSystemCall(SystemCall::Statx, EIO, 1); }, {true, false, false, false}},
        {"statx, for good", [] { SeamFailSystemCallFrom(SystemCall::Statx, EIO, 1); }, {true, true, true, true}},
        {"GetFileAttributesW, once from the second", [] { SeamFail(SeamCall::GetFileAttributesW, ERROR_IO_DEVICE, 2); },
         {false, true, false, false}},
        {"GetFileAttributesW, for good from the second",
         [] { SeamFailFrom(SeamCall::GetFileAttributesW, ERROR_IO_DEVICE, 2); }, {false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunStateScope state;
        TempDir dir;
        for (const char* folder : {"src", "dst", "dst/a", "dst/b", "dst/c", "dst/d"})
            ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
        OpenRunFolders((WinPath(dir / "src") + u"\\*.*").c_str(), (WinPath(dir / "dst") + u"\\").c_str());
        c.arm();
        std::vector<bool> failed;
        for (const char* item : {"dst/a", "dst/b", "dst/c", "dst/d"}) {
            DWORD attributes = GetFileAttributesW(WinPath(dir / item).c_str());
            DWORD code = GetLastError();
            failed.push_back(attributes == INVALID_FILE_ATTRIBUTES);
            EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES || code == ERROR_IO_DEVICE) << item << ": " << code;
        }
        EXPECT_EQ(failed, c.fails);
        SeamReset();
        CloseRunFolders();
    }
}

}  // namespace
}  // namespace aclone::test
