// Whole runs in this process over failures of single system calls of the
// layer's table: a destination that stays full through every retry (and a
// real one that runs full), a listing that breaks off and a read of data
// that fails, each at the first and at the last such call of a small tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "platform/posix/posix.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

using posix::SystemCall;

// A run of the program in this process with `args` (the run folders last),
// its lines going to `log`, with the faults that `arm` sets. The uses of
// `counted` are counted meanwhile.
struct HereRun {
    DWORD status = 0;
    std::string log;
    unsigned uses = 0;
};

HereRun RunHere(std::vector<std::string> args, const std::string& log, const std::function<void()>& arm,
                SystemCall counted = SystemCall::Count) {
    args.insert(args.begin(), "aclone");
    args.push_back(">" + log);
    HereRun run;
    run.status = RunCounted(args, arm, [&] {
        if (counted != SystemCall::Count) run.uses = SeamSystemCallUses(counted);
    });
    run.log = ReadFileBytes(log);
    return run;
}

// The lines of a log (without their line ends).
std::vector<std::string> Lines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The path that the one line beginning with `lead` ("System error
// 000112", "Access denied") names, and how many such lines the log holds.
std::string FailedPath(const std::string& log, const std::string& lead, std::size_t* lines) {
    std::string path;
    *lines = 0;
    for (const std::string& line : Lines(log)) {
        if (line.rfind(lead, 0) != 0) continue;
        ++*lines;
        std::size_t from = line.find(": ", lead.size());
        std::size_t end = line.rfind(" - ");
        if (from == std::string::npos || end == std::string::npos || end < from) continue;
        path = line.substr(from + 2, end - from - 2);
    }
    return path;
}

// Whether the log says that `path` was copied (a line "from => to" with it
// on either side).
bool ShownAsCopied(const std::string& log, const std::string& path) {
    for (const std::string& line : Lines(log)) {
        std::size_t arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        if (line.substr(0, arrow) == path || line.substr(arrow + 4) == path) return true;
    }
    return false;
}

// A source of a few folders whose files need `bytes` together.
void MakeFiles(const std::string& src, std::size_t bytes) {
    mkdir(src.c_str(), 0755);
    unsigned seed = 1;
    for (const char* folder : {"a", "b", "b/deep"}) {
        mkdir((src + "/" + folder).c_str(), 0755);
        for (int i = 0; i < 3; ++i)
            WriteFileBytes(src + "/" + folder + "/f" + std::to_string(i), Pattern(bytes / 10, seed++));
    }
    WriteFileBytes(src + "/top", Pattern(bytes / 10, seed++));
}

// A destination that stays full: from a data write on, every one fails
// with ENOSPC, the retry after the room of the copies made ahead was given
// back too. The run stops at the file it could not write, as a system
// error, and says so once; that file is never shown as copied, and nothing
// under a final name is half written (nor is any temporary name left). A
// real ext4 volume too small for the tree ends the same way.
TEST(FaultsTable, ADestinationThatStaysFull) {
    struct Case {
        const char* what;
        unsigned nth;  // 0: a real full volume
        const char* workers;
    } cases[] = {
        {"full from the first data write on, with workers", 1, "-t:4"},
        {"full from the fourth data write on, one file at a time", 4, "-t:1"},
        {"full from the fourth data write on, with workers", 4, "-t:4"},
        {"a real ext4 volume that runs full, with workers", 0, "-t:4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        std::unique_ptr<ScratchMount> volume;
        if (c.nth == 0) {
            volume = std::make_unique<ScratchMount>(MountKind::Ext4, 4 << 20);
            // The last case: the others have run.
            if (!volume->ready()) GTEST_SKIP() << volume->skipReason();
            dst = *volume / "dst";
            MakeFiles(src, 3 << 20);
        } else {
            MakeFiles(src, 1 << 20);
        }
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        // Settled for a moment, as a tree that was not just written: the
        // workers copy its files ahead of their turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        HereRun run = RunHere({"-b:c", "-o:y", c.workers, src, dst}, dir / "run.log", [&c] {
            if (c.nth == 0) return;
            SeamFailSystemCallFrom(SystemCall::Pwrite, ENOSPC, c.nth);
            SeamFailSystemCallFrom(SystemCall::CopyFileRange, ENOSPC, c.nth);
        });
        EXPECT_EQ(run.status, 0x800u) << run.log;
        std::size_t errors = 0;
        std::string failed = FailedPath(run.log, "System error 000112", &errors);
        EXPECT_EQ(errors, 1u) << "one failure stops the run:\n" << run.log;
        EXPECT_TRUE(Contains(run.log, " - operation aborted\r\n")) << run.log;
        ASSERT_FALSE(failed.empty()) << run.log;
        EXPECT_FALSE(ShownAsCopied(run.log, failed)) << failed << "\n" << run.log;
        EXPECT_FALSE(Contains(run.log, "Copying user access rights:")) << run.log;
        ExpectWholeOrAbsent(src, dst);
    }
}

// A listing that breaks off (getdents64) and a read of a file's data that
// fails (pread, in the comparison of -c), each at the first and at the last
// use of the call in a run over a small tree. Refused (EACCES): the run
// names the item once, skips it and goes on to its end, with the bit of a
// denied access. Failed (EIO): the run names the item once and stops there,
// as a system error. The uses are counted in a first run over the same
// tree.
TEST(FaultsTable, AListingOrAReadThatFailsAtTheFirstOrTheLastCall) {
    enum class At { First, Last };
    struct Case {
        const char* what;
        SystemCall call;
        std::vector<std::string> switches;
        bool copiedBefore;  // the destination holds a copy of the source already
        At at;
        int err;
    };
    const std::vector<std::string> copy = {"-b:c", "-o:y"};
    const std::vector<std::string> compare = {"-b:c", "-o:u", "-c"};
    const Case cases[] = {
        {"the first listing, refused", SystemCall::Getdents64, copy, false, At::First, EACCES},
        {"the last listing, refused", SystemCall::Getdents64, copy, false, At::Last, EACCES},
        {"the first listing, failed", SystemCall::Getdents64, copy, false, At::First, EIO},
        {"the last listing, failed", SystemCall::Getdents64, copy, false, At::Last, EIO},
        {"the first read of data, refused", SystemCall::Pread, compare, true, At::First, EACCES},
        {"the last read of data, refused", SystemCall::Pread, compare, true, At::Last, EACCES},
        {"the first read of data, failed", SystemCall::Pread, compare, true, At::First, EIO},
        {"the last read of data, failed", SystemCall::Pread, compare, true, At::Last, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same tree for the run that counts and for the run that fails.
        auto prepare = [&c](const TempDir& dir) {
            std::string src = dir / "src";
            std::string dst = dir / "dst";
            MakeFiles(src, 200000);
            mkdir(dst.c_str(), 0755);
            if (c.copiedBefore) {
                std::string log = ">";
                log += dir / "first.log";
                RunResult first = RunAclone({"-b:c", "-o:y", src, dst, log});
                ASSERT_EQ(first.status, 0) << ReadFileBytes(dir / "first.log");
            }
        };
        unsigned uses = 0;
        {
            TempDir dir;
            prepare(dir);
            std::vector<std::string> args = c.switches;
            args.push_back(dir / "src");
            args.push_back(dir / "dst");
            HereRun counting = RunHere(args, dir / "run.log", nullptr, c.call);
            ASSERT_EQ(counting.status, 0u) << counting.log;
            uses = counting.uses;
        }
        ASSERT_GT(uses, 1u);
        TempDir dir;
        prepare(dir);
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        std::vector<std::string> args = c.switches;
        args.push_back(src);
        args.push_back(dst);
        unsigned nth = c.at == At::First ? 1 : uses;
        HereRun run = RunHere(args, dir / "run.log", [&c, nth] { SeamFailSystemCall(c.call, c.err, nth); });

        bool refused = c.err == EACCES;
        EXPECT_EQ(run.status, refused ? 0x002u : 0x800u) << run.log;
        std::size_t errors = 0;
        std::string failed = FailedPath(run.log, refused ? "Access denied" : "System error 001117", &errors);
        EXPECT_EQ(errors, 1u) << run.log;
        EXPECT_TRUE(failed.rfind(Shown(src), 0) == 0 || failed.rfind(Shown(dst), 0) == 0) << failed << "\n" << run.log;
        EXPECT_EQ(Contains(run.log, " - operation aborted"), !refused) << run.log;
        if (refused) {
            // Skipped, and the run goes on to its end: the rights of the
            // tree are copied as well.
            EXPECT_TRUE(Contains(run.log, "Copying user access rights:")) << run.log;
        } else {
            // The run stops right there: its two lines are the last.
            std::vector<std::string> lines = Lines(run.log);
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2].rfind("System error 001117", 0), 0u) << run.log;
        }
        ExpectWholeOrAbsent(src, dst);
    }
}

}  // namespace
}  // namespace aclone::test::faults
