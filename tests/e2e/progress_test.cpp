// The share of a long copy in the status line, on a real terminal. The slow file is
// real: it lies on a loop-mounted ext4 image whose reads the block I/O
// controller holds to a few MiB a second, for the run's processes alone, and
// its pages are dropped from the cache before each run, so that every byte
// of it is read from that device.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mounts.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

constexpr unsigned long long ReadBytesPerSecond = 4 << 20;
constexpr std::size_t SlowFileBytes = 12 << 20;  // some three seconds to read

bool WriteSmall(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.close();
    return static_cast<bool>(f);
}

bool Readable(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

// A control group whose processes read one block device at no more than
// `bytesPerSecond`: the block I/O controller of cgroup v1, or the io
// controller of cgroup v2.
struct ThrottledReads {
    std::string folder;
    std::string reason;

    ThrottledReads(const std::string& device, unsigned long long bytesPerSecond) {
        struct stat st;
        if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
            reason = "no block device " + device;
            return;
        }
        std::string id = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        std::string name = "aclone-progress-" + std::to_string(getpid()) + "-" + std::to_string(minor(st.st_rdev));
        if (Readable("/sys/fs/cgroup/blkio/blkio.throttle.read_bps_device")) {
            Make("/sys/fs/cgroup/blkio/" + name, "blkio.throttle.read_bps_device",
                 id + " " + std::to_string(bytesPerSecond));
        } else if (Readable("/sys/fs/cgroup/cgroup.controllers")) {
            WriteSmall("/sys/fs/cgroup/cgroup.subtree_control", "+io");
            Make("/sys/fs/cgroup/" + name, "io.max", id + " rbps=" + std::to_string(bytesPerSecond));
        } else {
            reason = "no block I/O controller of cgroups under /sys/fs/cgroup";
        }
    }
    ~ThrottledReads() {
        if (!folder.empty()) rmdir(folder.c_str());
    }
    ThrottledReads(const ThrottledReads&) = delete;
    ThrottledReads& operator=(const ThrottledReads&) = delete;

    bool ready() const { return reason.empty(); }
    // The file a process joins the group through (its pid written there).
    std::string procs() const { return folder + "/cgroup.procs"; }

   private:
    void Make(const std::string& path, const std::string& limitFile, const std::string& limit) {
        if (mkdir(path.c_str(), 0755) != 0) {
            reason = "cannot make the control group " + path;
            return;
        }
        folder = path;
        if (!WriteSmall(path + "/" + limitFile, limit)) reason = "the controller refuses the read limit " + limit;
    }
};

// Whether `text` holds anything of a status line.
bool HasTrace(const std::string& text) {
    return text.find('%') != std::string::npos || text.find('\033') != std::string::npos ||
           text.find(" done, ") != std::string::npos;
}

// Twenty letters of two bytes and one column each.
std::string Cyrillic() {
    std::string letters;
    for (int i = 0; i < 20; ++i) letters += "ж";
    return letters;
}

// The columns a UTF-8 text takes on the terminal, where each of its
// characters takes one.
std::size_t Columns(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A slow file on a throttled loop device, and a destination on another
// file system.
struct SlowCopy {
    ScratchMount volume{MountKind::Ext4, 64 << 20};
    ThrottledReads* throttle = nullptr;
    TempDir dir;
    std::string name;    // of the slow file in src/<folder>
    std::string folder;  // a long one, so that the path must be shortened on the terminal
    std::string reason;

    explicit SlowCopy(const std::string& fileName) : name(fileName), folder(std::string(40, 'f') + Cyrillic()) {
        if (geteuid() != 0) {
            reason = "throttling reads and mounting an image need root";
            return;
        }
        if (!volume.ready()) {
            reason = volume.skipReason();
            return;
        }
        throttle = new ThrottledReads(volume.device(), ReadBytesPerSecond);
        if (!throttle->ready()) {
            reason = throttle->reason;
            return;
        }
        mkdir((volume / "src").c_str(), 0755);
        mkdir((volume / ("src/" + folder)).c_str(), 0755);
        std::string data(SlowFileBytes, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 8);
        WriteFileBytes(file(), data);
        reason = ThrottleHolds();
    }
    ~SlowCopy() { delete throttle; }

    // Where the group cannot be joined, or its limit does not hold the reads
    // of this device back (a controller that leaves a loop device alone),
    // the copy could not be slow: why, or empty when a cold read of the file
    // takes well over a second.
    std::string ThrottleHolds() {
        Cool();
        if (::testing::Test::HasFatalFailure()) return "the file's pages cannot be dropped from the cache";
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        RunResult r = RunProgram({"sh", "-c", "echo $$ >\"$0\" && exec cat \"$1\" >/dev/null", throttle->procs(), file()});
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (r.status != 0) return "cannot read through the control group " + throttle->procs() + ": " + r.err;
        double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
        if (seconds < 1.5) return "the read limit of the control group does not hold back reads of " + volume.device();
        return std::string();
    }

    std::string file() const { return volume / ("src/" + folder + "/" + name); }

    // The file's pages out of the cache: the next copy reads it from the
    // device, as slowly as the group allows.
    void Cool() {
        int fd = open(file().c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fdatasync(fd), 0);
        ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        close(fd);
    }

    // The shell words that put the run in the group, go to the work folder
    // and run the binary on the two trees, as `how` says ("$@": the run).
    std::vector<std::string> Command(const std::string& how, const std::vector<std::string>& extra) const {
        std::vector<std::string> argv = {"sh", "-c", "echo $$ >\"$0\" && cd \"$1\" && shift && " + how,
                                         throttle->procs(), dir.path(), AcloneBinary(),
                                         volume / "src", dir / "dst"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // A fresh destination folder and a cold source for the next run.
    void Prepare() {
        RemoveTree(dir / "dst");
        ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
        Cool();
    }

    PtyResult OnTerminal(const std::string& how, const std::vector<std::string>& extra = {},
                         const std::vector<PtyStep>& steps = {}) {
        PtyOptions o;
        o.environment = {"LC_ALL=C.UTF-8"};
        o.timeoutSeconds = 60;
        return RunOnPty(Command(how, extra), steps, o);
    }
};

TEST(Progress, ALongCopyShowsItsLineAndLeavesNoTraceOfIt) {
    // Escape, a screen clear and a tab in the name: shown as '?', as in the
    // file's own line.
    SlowCopy copy("slow\033[2J\t.bin");
    if (!copy.reason.empty()) GTEST_SKIP() << copy.reason;
    copy.Prepare();
    PtyResult r = copy.OnTerminal("exec \"$@\"");
    ASSERT_EQ(r.status, 0) << r.transcript;
    EXPECT_EQ(ReadFileBytes(copy.dir / ("dst/" + copy.folder + "/" + copy.name)), ReadFileBytes(copy.file()));
    const std::string masked = "slow?[2J?.bin";

    // The line while the file is copied: the pass, the items done, the
    // bytes written and their rate in decimal units, the share of the file
    // and its size, then its path shortened from the left to fill the
    // terminal's 80 columns but the last (counted in characters, not bytes).
    std::vector<std::string> frames = Frames(r.transcript);
    std::size_t copying = 0;
    for (const std::string& frame : frames) {
        EXPECT_LE(Columns(frame), 79u) << frame;
        if (frame.find('%') == std::string::npos) continue;
        ++copying;
        EXPECT_EQ(frame.compare(0, 14, "copy: 1 done, "), 0) << frame;
        EXPECT_NE(frame.find(" MB written, "), std::string::npos) << frame;
        EXPECT_NE(frame.find(" MB/s, "), std::string::npos) << frame;
        EXPECT_NE(frame.find("% of 12.6 MB: ..."), std::string::npos) << frame;
        EXPECT_EQ(Columns(frame), 79u) << frame;
        std::string tail = Cyrillic().substr(0, 6) + "\\" + masked;
        EXPECT_EQ(frame.compare(frame.size() - tail.size(), tail.size(), tail), 0) << frame;
        EXPECT_EQ(frame.find("iB"), std::string::npos) << frame;
    }
    EXPECT_GT(copying, 0u) << r.transcript;
    // The only escape sequence on the terminal is the clearing of the line.
    for (std::size_t at = r.transcript.find('\033'); at != std::string::npos; at = r.transcript.find('\033', at + 1))
        EXPECT_EQ(r.transcript.compare(at, 3, "\033[K"), 0) << r.transcript.substr(at, 16);

    // The file's own line comes right after the erasing of the status
    // line, and on the screen that line holds nothing else.
    std::vector<std::string> screen = ScreenLines(r.transcript);
    std::string itemLine;
    for (const std::string& line : screen) {
        EXPECT_FALSE(HasTrace(line)) << line;
        if (line.find(" => ") != std::string::npos && line.find(masked) != std::string::npos) itemLine = line;
    }
    ASSERT_FALSE(itemLine.empty()) << r.transcript;
    EXPECT_NE(r.transcript.find("\r\033[K" + itemLine + "\r\n"), std::string::npos) << r.transcript;
    EXPECT_EQ(r.transcript.find("%", r.transcript.find(itemLine)), std::string::npos);
}

// Where the line must not go: a log named on the command line, a pipe, a
// file, and a standard error that is no terminal. The terminal, where the
// standard error still is one, shows that the copy took long enough to
// draw the line.
TEST(Progress, NothingOfItGoesToALogAPipeOrAFile) {
    SlowCopy copy("slow.bin");
    if (!copy.reason.empty()) GTEST_SKIP() << copy.reason;
    struct Case {
        const char* what;
        const char* how;                // runs "$@" in the work folder
        std::vector<std::string> extra;  // more arguments of the run
        std::string lines;               // the file in the work folder that gets the run's lines, if any
        std::string errors;              // the file that gets the standard error, if any: empty
        bool terminalShowsIt;            // the standard error stays on the terminal
    } cases[] = {
        {.what = "a log file", .how = "exec \"$@\"", .extra = {">run.log"}, .lines = "run.log", .errors = "",
         .terminalShowsIt = true},
        {.what = "the standard output into a pipe", .how = "\"$@\" | cat >out.txt", .extra = {}, .lines = "out.txt",
         .errors = "", .terminalShowsIt = true},
        {.what = "the standard error into a file", .how = "exec \"$@\" 2>err.txt", .extra = {}, .lines = "",
         .errors = "err.txt", .terminalShowsIt = false},
        {.what = "the standard error into a pipe", .how = "\"$@\" 2>&1 >/dev/tty | cat >err.txt", .extra = {},
         .lines = "", .errors = "err.txt", .terminalShowsIt = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        copy.Prepare();
        PtyResult r = copy.OnTerminal(c.how, c.extra);
        EXPECT_EQ(r.status, 0) << r.transcript;
        EXPECT_EQ(ReadFileBytes(copy.dir / ("dst/" + copy.folder + "/slow.bin")).size(), SlowFileBytes);
        if (!c.lines.empty()) {
            std::string text = ReadFileBytes(copy.dir / c.lines);
            EXPECT_NE(text.find("slow.bin"), std::string::npos) << c.lines << ":\n" << text;
            EXPECT_FALSE(HasTrace(text)) << c.lines << ":\n" << text;
        }
        if (!c.errors.empty()) {
            struct stat st;
            ASSERT_EQ(stat((copy.dir / c.errors).c_str(), &st), 0);
            EXPECT_EQ(ReadFileBytes(copy.dir / c.errors), "");
        }
        if (c.terminalShowsIt)
            EXPECT_FALSE(Frames(r.transcript).empty()) << r.transcript;
        else
            EXPECT_FALSE(HasTrace(r.transcript)) << r.transcript;
    }

    // No terminal at all: both standard outputs are pipes.
    copy.Prepare();
    RunOptions o;
    o.workingFolder = copy.dir.path();
    o.environment = {"LC_ALL=C.UTF-8"};
    std::vector<std::string> argv = copy.Command("exec \"$@\"", {});
    RunResult r = RunProgram(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("slow.bin"), std::string::npos) << r.out;
    EXPECT_FALSE(HasTrace(r.out)) << r.out;
}

// A signal that ends the run in the middle of the copy leaves the terminal
// on a clean line: the last thing shown is the erasing of the line.
TEST(Progress, ARunEndedBySignalLeavesACleanLine) {
    SlowCopy copy("slow.bin");
    if (!copy.reason.empty()) GTEST_SKIP() << copy.reason;
    copy.Prepare();
    // Ctrl-C on the terminal once the line is there: SIGINT to the run.
    const std::string shownText = "% of 12.6 MB: ";
    PtyResult r = copy.OnTerminal("exec \"$@\"", {}, {PtyStep{shownText, "\003"}});
    EXPECT_TRUE(r.signaled) << r.transcript;
    EXPECT_EQ(r.status, 128 + SIGINT);
    std::size_t last = r.transcript.rfind(shownText);
    ASSERT_NE(last, std::string::npos) << r.transcript;
    last = r.transcript.find("\033[K", last);
    ASSERT_NE(last, std::string::npos) << r.transcript;
    std::string after = r.transcript.substr(last + 3);
    // What the terminal echoes of Ctrl-C may come before the erasing.
    std::size_t erased = after.find("\r\033[K");
    ASSERT_NE(erased, std::string::npos) << after;
    EXPECT_FALSE(HasTrace(after.substr(erased + 4))) << after;
    EXPECT_FALSE(HasTrace(ScreenLines(r.transcript).back())) << r.transcript;
}

// A run that is over at once shows nothing: no line is drawn before half a
// second has passed.
TEST(Progress, AFastCopyShowsNoLine) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0755);
    WriteFileBytes(dir / "src/quick.bin", std::string(2 << 20, 'q'));
    WriteFileBytes(dir / "src/small.txt", "s");
    mkdir((dir / "dst").c_str(), 0755);
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path(), AcloneBinary(), "src", "dst"};
    PtyOptions o;
    o.environment = {"LC_ALL=C.UTF-8"};
    PtyResult r = RunOnPty(argv, {}, o);
    EXPECT_EQ(r.status, 0) << r.transcript;
    EXPECT_EQ(ReadFileBytes(dir / "dst/quick.bin").size(), std::size_t(2) << 20);
    EXPECT_NE(r.transcript.find("quick.bin"), std::string::npos) << r.transcript;
    EXPECT_FALSE(HasTrace(r.transcript)) << r.transcript;
}

}  // namespace
}  // namespace aclone::test
