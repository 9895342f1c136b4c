// Whole runs over sources that fight back: a subtree an unprivileged user
// cannot read, files that vanish or grow while the run goes, FIFOs and
// device nodes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

TEST(FaultsSource, ASubtreeTheUserCannotReadIsReportedAndTheRestCopied) {
    if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    for (const char* folder : {"", "/open", "/open/inner", "/secret", "/secret/below"}) mkdir((src + folder).c_str(), 0755);
    mkdir(dst.c_str(), 0755);
    for (const char* file : {"/top", "/open/a", "/open/inner/b", "/secret/s", "/secret/below/t", "/locked"})
        WriteFileBytes(src + file, Pattern(3000, 9) + file);
    // The user's own tree, but for a folder and a file of root's that it may
    // not read.
    std::string user = std::to_string(UnprivilegedId);
    RunProgram({"chown", "-R", user + ":" + user, src, dst});
    chown((src + "/secret").c_str(), 0, 0);
    chmod((src + "/secret").c_str(), 0700);
    chown((src + "/locked").c_str(), 0, 0);
    chmod((src + "/locked").c_str(), 0600);

    RunOptions asNobody;
    asNobody.uid = UnprivilegedId;
    asNobody.gid = UnprivilegedId;
    asNobody.timeoutSeconds = 120;
    RunResult r = RunAclone({"-b:c", "-o:y", "-l:e", src, dst}, asNobody);
    EXPECT_EQ(r.status, 0x002) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Access denied: " + Win(src + "/secret/") + " - directory skipped\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Access denied: " + Win(src + "/locked") + " - file skipped\n")) << r.out;
    // Everything readable arrived whole; of the rest nothing.
    for (const char* file : {"/top", "/open/a", "/open/inner/b"})
        EXPECT_SAME_BYTES(ReadFileBytes(dst + file), ReadFileBytes(src + file)) << file;
    EXPECT_TRUE(Listing(dst + "/secret").empty());
    EXPECT_EQ(access((dst + "/locked").c_str(), F_OK), -1);
    ExpectWholeOrAbsent(src, dst);
}

// The run waits at the overwrite question for the first file it lists; the
// test then removes the next file listed, grows the one after, removes a
// folder, and answers. The removed items are reported as not found, the
// grown file arrives with all it holds at the time of its copy.
TEST(FaultsSource, FilesThatVanishOrGrowWhileTheRunWaits) {
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    for (const char* name : {"f1", "f2", "f3", "f4"}) WriteFileBytes(src + "/" + name, Pattern(70000, 1) + name);
    for (const char* name : {"d1", "d2"}) {
        mkdir((src + "/" + name).c_str(), 0755);
        WriteFileBytes(src + "/" + name + "/inside", "inside");
    }
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (const std::string& name : Listing(src)) (name[0] == 'f' ? files : folders).push_back(name);
    const std::string asked = files[0], gone = files[1], grown = files[2], kept = files[3];
    const std::string wayFolder = folders[0], goneFolder = folders[1];
    WriteFileBytes(dst + "/" + asked, "older");
    WriteFileBytes(dst + "/" + wayFolder, "a file where a folder goes");
    std::string grownData = Pattern(3 << 20, 5);
    Snapshot before = Take(dst);

    TerminalRun r = RunOnTerminal(
        dir.path(), {"-l:e", "src", "dst"},
        {BoxStep{"File already exists:\n" + Win(dst + "/" + asked), nullptr, ""},
         BoxStep{"Enter for No: ",
                 [&] {
                     unlink((src + "/" + gone).c_str());
                     WriteFileBytes(src + "/" + grown, grownData);
                 },
                 "y\n"},
         BoxStep{"File, directory or path not found:\n" + Win(src + "/" + gone), nullptr, "o\n"},
         BoxStep{"File already exists, directory cannot be created:\n" + Win(dst + "/" + wayFolder),
                 [&] { RunProgram({"rm", "-rf", src + "/" + goneFolder}); }, "o\n"},
         BoxStep{"File, directory or path not found:\n", nullptr, "o\n"}});
    EXPECT_EQ(r.stepsDone, 5u) << r.shown;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, Exit(0x004 | 0x001 | 0x008)) << r.shown;
    EXPECT_TRUE(Contains(r.shown, "File, directory or path not found: " + Win(src + "/" + gone) + " - file skipped"))
        << r.shown;
    EXPECT_SAME_BYTES(ReadFileBytes(dst + "/" + asked), ReadFileBytes(src + "/" + asked));
    EXPECT_SAME_BYTES(ReadFileBytes(dst + "/" + grown), grownData);
    EXPECT_SAME_BYTES(ReadFileBytes(dst + "/" + kept), ReadFileBytes(src + "/" + kept));
    EXPECT_EQ(access((dst + "/" + gone).c_str(), F_OK), -1);
    EXPECT_EQ(access((dst + "/" + goneFolder + "/inside").c_str(), F_OK), -1);
    ExpectWholeOrAbsent(src, dst, before);
}

// A file that a writer keeps appending to while it is copied: the copy is
// a true prefix of the file (never a byte that was not there), at least as
// long as the file was when its copy began, and the copy ends instead of
// following the writer. The source is on an ext4 image of its own and the
// destination on the disk, so no data can be shared between them.
TEST(FaultsSource, AFileGrowingWhileItIsCopied) {
    ScratchMount volume(MountKind::Ext4, 200 << 20);
    if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
    TempDir dir;
    std::string src = volume / "src";
    std::string dst = dir / "dst";
    mkdir(src.c_str(), 0755);
    mkdir(dst.c_str(), 0755);
    const std::size_t initial = 16 << 20;
    const std::size_t cap = 128 << 20;
    WriteFileBytes(src + "/log", Pattern(initial, 11));

    // The writer stays ahead of whatever the copy has written so far, up to
    // `cap` bytes more than the file had at the start.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = open((src + "/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        std::string chunk = Pattern(1 << 20, 12);
        std::size_t appended = 0;
        while (!stop && appended < cap) {
            long long copied = 0;
            for (const std::string& name : Listing(dst)) {
                struct stat st;
                if (lstat((dst + "/" + name).c_str(), &st) == 0) copied = std::max<long long>(copied, st.st_size);
            }
            if (static_cast<std::size_t>(copied) + (8 << 20) > initial + appended) {
                if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
                appended += chunk.size();
            } else {
                usleep(200);
            }
        }
        close(fd);
    });
    Outcome o = RunLogged({"-b:c", "-o:y", src, dst}, dir / "run.log");
    stop = true;
    writer.join();

    EXPECT_EQ(o.run.status, 0) << o.log;
    std::string copy = ReadFileBytes(dst + "/log");
    std::string now = ReadFileBytes(src + "/log");
    EXPECT_GE(copy.size(), initial);
    ASSERT_LE(copy.size(), now.size());
    EXPECT_TRUE(now.compare(0, copy.size(), copy) == 0) << "the copy is no prefix of the file";
    EXPECT_LT(copy.size(), initial + cap / 2) << "the copy followed the writer instead of ending";
}

TEST(FaultsSource, FifosAndDeviceNodesAreMadeAnewNeverOpened) {
    SKIP_UNLESS_ROOT("making device nodes needs root");
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    mkdir((src + "/sub").c_str(), 0755);
    mkdir((dst + "/sub").c_str(), 0755);
    // A FIFO nobody writes to (opening it to read would wait for ever), a
    // character device of a number no driver has (opening it would fail),
    // a block device, a socket, and FIFOs at the destination where a file
    // and a FIFO arrive.
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mkfifo((src + "/sub/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mknod((src + "/char").c_str(), S_IFCHR | 0620, makedev(240, 77)), 0);
    ASSERT_EQ(mknod((src + "/sub/block").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    ASSERT_EQ(mknod((src + "/socket").c_str(), S_IFSOCK | 0644, 0), 0);
    WriteFileBytes(src + "/plain", "plain");
    ASSERT_EQ(mkfifo((dst + "/plain").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dst + "/sub/fifo").c_str(), 0644), 0);

    RunOptions quick;
    quick.timeoutSeconds = 60;
    Outcome o = RunLogged({"-b:c", "-o:y", src, dst}, dir / "run.log", quick);
    EXPECT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.status, 0) << o.log;
    struct Expect {
        const char* name;
        mode_t type;
        dev_t device;
    } expected[] = {{"/fifo", S_IFIFO, 0}, {"/sub/fifo", S_IFIFO, 0}, {"/char", S_IFCHR, makedev(240, 77)},
                    {"/sub/block", S_IFBLK, makedev(7, 250)}, {"/socket", S_IFSOCK, 0}, {"/plain", S_IFREG, 0}};
    for (const Expect& e : expected) {
        struct stat s, d;
        ASSERT_EQ(lstat((dst + e.name).c_str(), &d), 0) << e.name;
        ASSERT_EQ(lstat((src + e.name).c_str(), &s), 0) << e.name;
        EXPECT_EQ(d.st_mode & S_IFMT, e.type) << e.name;
        EXPECT_EQ(d.st_mode & 07777, s.st_mode & 07777) << e.name;
        if (e.type == S_IFCHR || e.type == S_IFBLK) {
            EXPECT_EQ(d.st_rdev, e.device) << e.name;
        }
        EXPECT_TRUE(Contains(o.log, Win(src + e.name) + " => " + Win(dst + e.name) + "\r\n")) << o.log;
    }
    EXPECT_EQ(ReadFileBytes(dst + "/plain"), "plain");
    ExpectWholeOrAbsent(src, dst);
}

}  // namespace
}  // namespace aclone::test::faults
