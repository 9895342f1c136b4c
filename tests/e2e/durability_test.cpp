// Nothing lost and nothing left behind: a run stopped by a signal in the
// middle of a large file, a folder that keeps its names, a destination whose
// disk fails its writes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/mounts.h"

extern char** environ;

namespace aclone::test::faults {
namespace {

// Whether process `pid` has a descriptor open on a file below `folder`.
bool HasFileOpenBelow(pid_t pid, const std::string& folder) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        std::string t = target;
        if (t.compare(0, folder.size() + 1, folder + "/") == 0) found = true;
    }
    closedir(dir);
    return found;
}

// Starts the binary, waits until it writes into `watched` (and `ready`
// says so, when given), sends `signal`, and returns the exit status (128 +
// signal when it ended by one); -1 when the run ended before that.
int RunAndStop(const std::vector<std::string>& args, const std::string& watched, int signal,
               const std::function<bool()>& ready = nullptr) {
    std::vector<std::string> argv = {AcloneBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) return -2;
    posix_spawn_file_actions_destroy(&actions);
    bool seen = false;
    long long until = NowMs() + 60000;
    int status = 0;
    while (NowMs() < until) {
        if (waitpid(pid, &status, WNOHANG) == pid) return -1;
        if ((ready == nullptr || ready()) && HasFileOpenBelow(pid, watched)) {
            seen = true;
            break;
        }
        usleep(200);
    }
    kill(pid, seen ? signal : SIGKILL);
    waitpid(pid, &status, 0);
    if (!seen) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void WriteLargeFile(const std::string& path, std::size_t mib) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk = Pattern(1 << 20, 7);
    for (std::size_t i = 0; i < mib; ++i) {
        chunk[0] = static_cast<char>(i);
        ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    close(fd);
}

TEST(Durability, ARunStoppedInTheMiddleOfAFileLeavesOnlyWholeFiles) {
    SKIP_UNLESS_ROOT("the copy gives the file its owner: needs root");
    TempDir dir;
    std::string src = dir / "src";
    mkdir(src.c_str(), 0755);
    WriteLargeFile(src + "/big", 384);
    struct Case {
        const char* what;
        int signal;
        bool replacing;
    } cases[] = {
        {"SIGINT, a new file", SIGINT, false},          {"SIGTERM, a new file", SIGTERM, false},
        {"SIGKILL, a new file", SIGKILL, false},        {"SIGINT, replacing a file", SIGINT, true},
        {"SIGTERM, replacing a file", SIGTERM, true},   {"SIGKILL, replacing a file", SIGKILL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dst = dir / "dst";
        RunProgram({"rm", "-rf", dst});
        mkdir(dst.c_str(), 0755);
        if (c.replacing) WriteFileBytes(dst + "/big", "the old content");
        int status = RunAndStop({"-b:c", "-o:y", src, dst}, dst, c.signal);
        if (status == -1) GTEST_SKIP() << "the copy ended before it could be stopped";
        EXPECT_EQ(status, 128 + c.signal);
        std::vector<std::string> left = Listing(dst);
        if (c.replacing) {
            EXPECT_EQ(left, std::vector<std::string>{"big"});
            EXPECT_EQ(ReadFileBytes(dst + "/big"), "the old content") << "the old file is kept whole";
        } else {
            EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
        }
        // A second run completes.
        RunResult again = RunAclone({"-b:c", "-o:y", src, dst});
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(Listing(dst), std::vector<std::string>{"big"});
        EXPECT_SAME_BYTES(ReadFileBytes(dst + "/big"), ReadFileBytes(src + "/big"));
    }
}

// The log is written through a buffer: a run ended by a signal in the middle
// of a stream of small files still has the line of every file it finished.
TEST(Durability, ASignalLeavesTheLineOfEveryFinishedItemInTheLog) {
    SKIP_UNLESS_ROOT("the copy gives the files their owner: needs root");
    TempDir dir;
    std::string src = dir / "src";
    mkdir(src.c_str(), 0755);
    for (int i = 0; i < 3000; ++i) WriteFileBytes(src + "/f" + std::to_string(i), "x");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        std::string dst = dir / "dst", log = dir / "run.log";
        RunProgram({"rm", "-rf", dst, log});
        mkdir(dst.c_str(), 0755);
        // Stopped once a good part of the files is there, in the middle of one.
        int status = RunAndStop({"-b:c", "-o:y", "-l:e", src, dst, ">" + log}, dst, signal,
                                [&dst] { return Listing(dst).size() >= 1000; });
        if (status == -1) GTEST_SKIP() << "the run ended before it could be stopped";
        EXPECT_EQ(status, 128 + signal);
        std::string text = ReadFileBytes(log);
        std::size_t lines = 0, missing = 0;
        for (const std::string& name : Listing(dst)) {
            if (Contains(text, Win(src + "/" + name) + " => " + Win(dst + "/" + name) + "\r\n"))
                ++lines;
            else
                ++missing;
        }
        EXPECT_GT(lines, 0u) << "no line of the files copied reached the log";
        EXPECT_LE(missing, 1u) << "only the file under way may lack its line";
    }
}

// While a box waits for its answer, the log already holds every line
// written before it.
TEST(Durability, TheLogHoldsEveryLineWrittenBeforeABox) {
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    std::string log = dir / "run.log";
    for (int i = 0; i < 50; ++i) WriteFileBytes(src + "/f" + std::to_string(i), "x");
    std::vector<std::string> names = Listing(src);
    std::string last = names.back();  // the last file the walk reaches
    WriteFileBytes(dst + "/" + last, "old");
    std::string atTheBox;
    AnsweredRun r = RunAnsweringBoxes(dir.path(), {"-l:e", "src", "dst", ">run.log"},
                                      {Pause{"File already exists:\n" + Win(dst + "/" + last),
                                             [&] { atTheBox = ReadFileBytes(log); }, "n\n"}});
    EXPECT_EQ(r.pausesMet, 1u) << r.shown;
    EXPECT_EQ(r.status, 0);
    for (const std::string& name : names) {
        if (name == last) continue;
        EXPECT_TRUE(Contains(atTheBox, Win(src + "/" + name) + " => " + Win(dst + "/" + name) + "\r\n")) << name;
    }
}

// A folder that lets no name be replaced (append-only): new files arrive,
// an existing one cannot be replaced and is reported, and nothing else is
// left there.
TEST(Durability, AnAppendOnlyFolderStaysClean) {
    SKIP_UNLESS_ROOT("chattr +a needs root");
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    WriteFileBytes(src + "/old", "new content");
    WriteFileBytes(src + "/new", "a new file");
    WriteFileBytes(dst + "/old", "old content");
    if (RunProgram({"chattr", "+a", dst}).status != 0) GTEST_SKIP() << "this file system has no append-only flag";
    Outcome o = RunLogged({"-b:c", "-o:y", "-l:e", src, dst}, dir / "run.log");
    RunProgram({"chattr", "-a", dst});
    EXPECT_EQ(o.run.status, Exit(0x002)) << o.log;
    EXPECT_TRUE(Contains(o.log, "Access denied: " + Win(src + "/old") + " - file skipped")) << o.log;
    std::vector<std::string> left = Listing(dst);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(ReadFileBytes(dst + "/old"), "old content");
    EXPECT_EQ(ReadFileBytes(dst + "/new"), "a new file");
}

// The destination's disk fails its writes after they were taken into the
// page cache (an ext4 image on a tmpfs too small for it): the run does not
// end as a success.
TEST(Durability, WriteBackErrorsStopTheRun) {
    ScratchMount backing(MountKind::Tmpfs, 24u << 20);
    if (!backing.ready()) GTEST_SKIP() << backing.skipReason();
    const char* saved = std::getenv("TMPDIR");
    std::string savedValue = saved != nullptr ? saved : "";
    setenv("TMPDIR", backing.path().c_str(), 1);
    ScratchMount disk(MountKind::Ext4, 256u << 20);
    if (saved != nullptr)
        setenv("TMPDIR", savedValue.c_str(), 1);
    else
        unsetenv("TMPDIR");
    if (!disk.ready()) GTEST_SKIP() << disk.skipReason();

    TempDir dir;
    std::string src = dir / "src", dst = disk / "dst";
    mkdir(src.c_str(), 0755);
    mkdir(dst.c_str(), 0755);
    for (const char* name : {"a", "b", "c"}) WriteLargeFile(src + "/" + name, 24);
    Outcome o = RunLogged({"-b:c", "-o:y", "-l:e", src, dst}, dir / "run.log");
    EXPECT_EQ(o.run.status, Exit(0x800)) << o.log;
    EXPECT_TRUE(Contains(o.log, "System error ")) << o.log;
    EXPECT_TRUE(Contains(o.log, " - operation aborted\r\n")) << o.log;
    EXPECT_FALSE(Contains(o.log, "Copying user access rights:")) << "the run stops there:\n" << o.log;
}

}  // namespace
}  // namespace aclone::test::faults
