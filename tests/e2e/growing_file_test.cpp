// A file that its owner makes huge and sparse, and keeps growing, once a
// root run has opened it to copy it: the copy is the file as it was when
// the run opened it, never more than its size then, with its holes kept as
// holes, and the run goes on with the rest of the tree. The destination is
// a small ext4 volume that the holes, written out as zeros, would fill, and
// a btrfs volume that holds the source too, where the data is shared. A
// file cut short while it is copied still gives a copy of its size then.
//
// The run is the real binary, traced: it is held at the return of the open
// of that file, or at the return of the first call it makes on the file
// once opened, while the owner (uid 65534) acts; then it goes on untraced.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/mounts.h"
#include "support/trace.h"

namespace aclone::test::faults {
namespace {

constexpr off_t GiB = off_t(1) << 30;
constexpr std::size_t Chunk = 1 << 20;

// The first `n` bytes of two files are the same: empty, else where they
// first differ.
std::string FirstDifference(const std::string& a, const std::string& b, off_t n) {
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::string where;
    std::string x(Chunk, '\0'), y(Chunk, '\0');
    for (off_t at = 0; fa >= 0 && fb >= 0 && at < n && where.empty(); at += static_cast<off_t>(Chunk)) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(n - at, static_cast<off_t>(Chunk)));
        if (pread(fa, x.data(), want, at) != static_cast<ssize_t>(want) ||
            pread(fb, y.data(), want, at) != static_cast<ssize_t>(want) || x.compare(0, want, y, 0, want) != 0)
            where = "the bytes from " + std::to_string(at) + " on";
    }
    if (fa < 0 || fb < 0) where = "a file that cannot be opened";
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return where;
}

// Her change: the empty file becomes a sparse file of 1 GiB with a few
// bytes of data, and then keeps growing (1 MiB more each millisecond, by a
// writer of hers that runs until it is stopped, at most 48 MiB). The
// writer's pid.
pid_t MakeItHugeAndGrowing(const std::string& file) {
    int made = RunAsUser(UnprivilegedId, UnprivilegedId, [&file] {
        int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        bool ok = pwrite(fd, "her head", 8, 0) == 8 && pwrite(fd, "her middle", 10, GiB / 2) == 10 &&
                  ftruncate(fd, GiB) == 0;
        close(fd);
        return ok ? 0 : 2;
    });
    EXPECT_EQ(made, 0) << "she could not change her file";
    std::fflush(nullptr);
    pid_t writer = fork();
    if (writer == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(UnprivilegedId, UnprivilegedId, UnprivilegedId) != 0 ||
            setresuid(UnprivilegedId, UnprivilegedId, UnprivilegedId) != 0)
            _exit(100);
        int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        std::string data = Pattern(Chunk, 3);
        for (int i = 0; fd >= 0 && i < 48; ++i) {
            if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) break;
            usleep(1000);
        }
        _exit(0);
    }
    return writer;
}

// The run copies the tree `src`, which holds her folder pub/ with the file
// grow, to `dst`, once for each way she changes grow under the run.
void CopiesOfAChangingFile(const std::string& src, const std::string& dst, const std::string& log) {
    std::string pub = src + "/pub";
    std::string grow = pub + "/grow";
    mkdir(src.c_str(), 0755);
    mkdir(pub.c_str(), 0755);
    WriteFileBytes(grow, "");
    ASSERT_EQ(chown(pub.c_str(), UnprivilegedId, UnprivilegedId), 0);
    ASSERT_EQ(chown(grow.c_str(), UnprivilegedId, UnprivilegedId), 0);
    // The rest of the tree: folders of a few files each, around hers.
    for (int f = 0; f < 40; ++f) {
        std::string folder = src + "/d" + std::to_string(f);
        mkdir(folder.c_str(), 0750);
        for (int i = 0; i < 5; ++i) WriteFileBytes(folder + "/f" + std::to_string(i), Pattern(4096 + i, f * 5 + i));
    }
    for (int i = 0; i < 5; ++i) WriteFileBytes(pub + "/other" + std::to_string(i), Pattern(3000, 900 + i));

    const std::string before = Pattern(3 << 20, 17);  // what the shrinking file holds when opened
    struct Case {
        const char* what;
        bool shrinks;            // she cuts the file to 1 MiB; else she makes it huge and growing
        bool afterTheFirstCall;  // she acts once the run has made its first call on the opened file; else
                                 // right at the open's return
    } cases[] = {
        {"made huge and growing right as the open returns", false, false},
        {"made huge and growing once the run has looked at the opened file", false, true},
        {"cut short once the run has looked at the opened file", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(grow, c.shrinks ? before : "");
        RunProgram({"rm", "-rf", dst});
        mkdir(dst.c_str(), 0755);

        long long opened = -1;
        pid_t writer = -1;
        TracedRun r = RunAcloneTraced({"-t:1", "-b:c", "-o:y", src, dst, ">" + log}, [&](const TracedCall& call) {
            if (!call.returning) return TraceStep::Go;
            if (opened < 0) {
                bool open = call.number == SYS_openat && (call.args[2] & O_PATH) == 0 && call.result >= 0;
                if (!open || TracedDescriptor(call.pid, call.result) != grow) return TraceStep::Go;
                opened = call.result;
                if (c.afterTheFirstCall) return TraceStep::Go;
            } else if (static_cast<long long>(call.args[0]) != opened) {
                return TraceStep::Go;
            }
            if (c.shrinks)
                EXPECT_EQ(RunAsUser(UnprivilegedId, UnprivilegedId,
                                    [&grow] { return truncate(grow.c_str(), 1 << 20) == 0 ? 0 : 1; }),
                          0);
            else
                writer = MakeItHugeAndGrowing(grow);
            return TraceStep::Release;
        });
        if (writer > 0) {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        }
        std::string text = ReadFileBytes(log);
        ASSERT_TRUE(r.stopped) << "the run never opened her file\n" << text;
        EXPECT_EQ(r.run.status, 0) << text;

        struct stat copy;
        ASSERT_EQ(lstat((dst + "/pub/grow").c_str(), &copy), 0) << text;
        struct stat now;
        ASSERT_EQ(lstat(grow.c_str(), &now), 0);
        if (c.shrinks) {
            EXPECT_EQ(copy.st_size, static_cast<off_t>(before.size())) << "the size when opened";
            std::string data = ReadFileBytes(dst + "/pub/grow");
            EXPECT_SAME_BYTES(data.substr(0, 1 << 20), before.substr(0, 1 << 20));
            EXPECT_EQ(data.find_first_not_of('\0', 1 << 20), std::string::npos) << "past what is left: zeros";
        } else if (c.afterTheFirstCall) {
            EXPECT_EQ(copy.st_size, 0) << "empty when opened, the copy stays empty";
        } else {
            EXPECT_GE(copy.st_size, GiB) << "the size when opened";
            EXPECT_LE(copy.st_size, now.st_size);
            EXPECT_LT(copy.st_blocks * 512, 16 << 20) << "the holes stay holes";
            EXPECT_EQ(FirstDifference(dst + "/pub/grow", grow, copy.st_size), "");
        }
        struct statvfs space;
        ASSERT_EQ(statvfs(dst.c_str(), &space), 0);
        EXPECT_GT(space.f_bavail * space.f_frsize, 32ull << 20) << "the destination was filled";

        // The rest of the tree arrived, with its owners and modes.
        for (int f = 0; f < 40; ++f) {
            std::string folder = "/d" + std::to_string(f);
            struct stat st;
            ASSERT_EQ(lstat((dst + folder).c_str(), &st), 0) << folder << "\n" << text;
            EXPECT_EQ(st.st_mode & 07777, 0750u) << folder;
            for (int i = 0; i < 5; ++i) {
                std::string file = folder + "/f" + std::to_string(i);
                EXPECT_SAME_BYTES(ReadFileBytes(dst + file), ReadFileBytes(src + file)) << file;
            }
        }
        for (int i = 0; i < 5; ++i) {
            std::string file = "/pub/other" + std::to_string(i);
            EXPECT_SAME_BYTES(ReadFileBytes(dst + file), ReadFileBytes(src + file)) << file;
        }
        struct stat mine;
        ASSERT_EQ(lstat((dst + "/pub").c_str(), &mine), 0);
        EXPECT_EQ(mine.st_uid, static_cast<uid_t>(UnprivilegedId)) << "her folder got its rights";
    }
}


TEST(GrowingFile, IsCopiedAsItWasWhenTheRunOpenedIt) {
    SKIP_UNLESS_ROOT("the file's owner is another user, and the destination a loop volume");
    if (std::string why = WhyRunsCannotBeTraced(); !why.empty()) GTEST_SKIP() << why;
    ScratchMount ext4(MountKind::Ext4, 64 << 20);
    if (!ext4.ready()) GTEST_SKIP() << ext4.skipReason();
    ScratchMount btrfs(MountKind::Btrfs);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // she reaches her folder
    struct Place {
        const char* what;
        std::string src;
        std::string dst;
        bool ready;
    } places[] = {
        {"from the disk to a small ext4 volume", dir / "src", ext4 / "dst", true},
        {"within one btrfs volume, by shared extents", btrfs / "src", btrfs / "dst", btrfs.ready()},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.what);
        if (!place.ready) {
            std::cout << "[ skipped  ] " << place.what << ": " << btrfs.skipReason() << "\n";
            continue;
        }
        CopiesOfAChangingFile(place.src, place.dst, dir / "run.log");
    }
}

}  // namespace
}  // namespace aclone::test::faults
