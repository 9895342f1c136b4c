// Every system call of a whole run that the Linux layer's table is to carry
// does go through it: a run of the program in this very process, under
// strace, with the table's hook counting each use. Between two markers in
// the trace (writes to descriptor -1, which no run makes), the calls the
// kernel saw are counted by name and compared with the uses the hook saw:
// a call the kernel saw more often than the hook was made around the table,
// and the test names it. Besides the table's own calls, the trace counts
// every other call that writes to a file system, which the layer must never
// make at all.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "platform/posix/posix.h"

namespace aclone::test::faults {
namespace {

using posix::SystemCall;

const char* const BeginMarker = "aclone traced run begins";
const char* const EndMarker = "aclone traced run ends";
const char* const RunVariable = "ACLONE_TRACED_RUN";
const char* const CountsVariable = "ACLONE_TRACED_COUNTS";
const char* const HelperTest = "TracedTable.DISABLED_RunInThisProcess";

// The name under which the kernel (and strace) knows the call an entry of
// the table makes. Every entry is named here: a new one without its name
// does not compile (-Wswitch).
const char* KernelName(SystemCall call) {
    switch (call) {
        case SystemCall::Openat: return "openat";
        case SystemCall::Openat2: return "openat2";
        case SystemCall::Fsync: return "fsync";
        case SystemCall::Syncfs: return "syncfs";
        case SystemCall::Renameat: return "renameat";
        case SystemCall::Renameat2: return "renameat2";
        case SystemCall::Linkat: return "linkat";
        case SystemCall::CopyFileRange: return "copy_file_range";
        case SystemCall::Pwrite: return "pwrite64";
        case SystemCall::Ficlone: return "ioctl";
        case SystemCall::Ficlonerange: return "ioctl";
        case SystemCall::Ftruncate: return "ftruncate";
        case SystemCall::Fsetxattr: return "fsetxattr";
        case SystemCall::Setxattr: return "setxattr";
        case SystemCall::Fremovexattr: return "fremovexattr";
        case SystemCall::Removexattr: return "removexattr";
        case SystemCall::Fchown: return "fchown";
        case SystemCall::Fchownat: return "fchownat";
        case SystemCall::Fchmod: return "fchmod";
        case SystemCall::Fchmodat: return "fchmodat";
        case SystemCall::Futimens: return "utimensat";  // futimens is utimensat of the descriptor
        case SystemCall::Utimensat: return "utimensat";
        case SystemCall::Mkdirat: return "mkdirat";
        case SystemCall::Unlinkat: return "unlinkat";
        case SystemCall::SyncFileRange: return "sync_file_range";
        case SystemCall::SyncFileRangeStart: return "sync_file_range";
        case SystemCall::Write: return "write";
        case SystemCall::Chmod: return "chmod";
        case SystemCall::Ioctl: return "ioctl";
        case SystemCall::GetFlags: return "ioctl";
        case SystemCall::Symlinkat: return "symlinkat";
        case SystemCall::Mknodat: return "mknodat";
        case SystemCall::Pread: return "pread64";
        case SystemCall::Read: return "read";
        case SystemCall::Getdents64: return "getdents64";
        case SystemCall::Statx: return "statx";
        case SystemCall::Fstatat: return "newfstatat";
        case SystemCall::Fstat: return "newfstatat";  // the C library's fstat
        case SystemCall::Getxattr: return "getxattr";
        case SystemCall::Lgetxattr: return "lgetxattr";
        case SystemCall::Fgetxattr: return "fgetxattr";
        case SystemCall::GetxattrAt: return "syscall_0x1d0";  // getxattrat, 464, which strace 6.1 does not name
        case SystemCall::Listxattr: return "listxattr";
        case SystemCall::Llistxattr: return "llistxattr";
        case SystemCall::Flistxattr: return "flistxattr";
        case SystemCall::ListxattrAt: return "syscall_0x1d1";  // listxattrat, 465
        case SystemCall::Readlinkat: return "readlinkat";
        case SystemCall::Count: break;
    }
    return "";
}

// The calls besides the table's that write to a file system or read what
// the table reads: the layer makes none of them (the hook counts none).
const char* const OtherCalls[] = {
    "open",      "creat",     "mkdir",     "rmdir",        "unlink",     "rename",     "link",     "symlink",
    "mknod",     "fchmodat2", "syscall_0x1c4", "chown",     "lchown",     "utime",    "utimes",
    "futimesat", "lsetxattr", "lremovexattr", "truncate",  "fallocate",  "sendfile",   "splice",   "fdatasync",
    "sync",      "writev",    "pwritev",   "pwritev2",     "readv",      "preadv",     "preadv2",  "readlink",
    "stat",      "lstat",     "getdents",     "name_to_handle_at", "open_by_handle_at",
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SanitizedBuild = true;
#else
constexpr bool SanitizedBuild = false;
#endif

// The calls that strace saw between the two markers, by name (strace -y:
// each descriptor with what it names). An ioctl
// that only asks about a terminal (whether a descriptor is one, its size)
// is left out: the layer's terminal questions stay outside the table.
std::map<std::string, unsigned> CallsBetweenMarkers(const std::string& trace, bool* begun, bool* ended) {
    std::map<std::string, unsigned> seen;
    *begun = *ended = false;
    std::size_t at = 0;
    while (at < trace.size() && !*ended) {
        std::size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(at, end - at);
        at = end + 1;
        // "PID name(arguments) = result", or "PID name(arguments <unfinished ...>"
        // and later "PID <... name resumed> ..." for the same call.
        // (strace pads the PID with spaces to a width of its own).
        std::size_t space = line.find(' ');
        std::size_t start = space == std::string::npos ? space : line.find_first_not_of(' ', space);
        if (start == std::string::npos) continue;
        std::string call = line.substr(start);
        if (call.empty() || call[0] == '<' || call[0] == '-' || call[0] == '+') continue;
        std::size_t paren = call.find('(');
        if (paren == std::string::npos) continue;
        std::string name = call.substr(0, paren);
        if (name == "write" && call.find("(-1, \"") == paren) {
            if (call.find(BeginMarker) != std::string::npos) *begun = true;
            if (call.find(EndMarker) != std::string::npos) *ended = true;
            continue;
        }
        if (!*begun) continue;
        // fstat reaches the kernel as newfstatat from the C library, as fstat
        // from a sanitizer's runtime: one call of the table either way.
        if (name == "fstat") name = "newfstatat";
        if (name == "ioctl" && (call.find(", TCGETS") != std::string::npos ||
                                call.find(", TIOCGWINSZ") != std::string::npos))
            continue;
        // A sanitizer's runtime probes memory by writing it to a pipe of its
        // own: no call of the layer, which writes to no pipe of its own.
        std::size_t fdEnd = call.find_first_of(",<", paren);
        if (SanitizedBuild && name == "write" && fdEnd != std::string::npos && call.compare(fdEnd, 7, "<pipe:[") == 0)
            continue;
        ++seen[name];
    }
    return seen;
}

// The hidden half of the test: the run itself, in the process that strace
// traces. Its arguments come one a line in ACLONE_TRACED_RUN; the uses the
// hook counted go, one a line in the order of the table, to the file that
// ACLONE_TRACED_COUNTS names.
TEST(TracedTable, DISABLED_RunInThisProcess) {
    const char* run = std::getenv(RunVariable);
    const char* counts = std::getenv(CountsVariable);
    if (run == nullptr || counts == nullptr) GTEST_SKIP() << "only the traced run test starts this";
    std::vector<std::string> args = {"aclone"};
    for (const char* p = run; *p != 0;) {
        const char* next = std::strchr(p, '\n');
        std::size_t n = next == nullptr ? std::strlen(p) : static_cast<std::size_t>(next - p);
        args.emplace_back(p, n);
        p += n + (next == nullptr ? 0 : 1);
    }
    std::string uses;
    DWORD status = RunCounted(
        args, [] { syscall(SYS_write, -1, BeginMarker, std::strlen(BeginMarker)); },
        [&] {
            syscall(SYS_write, -1, EndMarker, std::strlen(EndMarker));
            for (int call = 0; call < static_cast<int>(SystemCall::Count); ++call)
                uses += std::to_string(SeamSystemCallUses(static_cast<SystemCall>(call))) + "\n";
        });
    uses += "status " + std::to_string(status) + "\n";
    WriteFileBytes(counts, uses);
}

// Why strace cannot trace a run here; empty when it can.
std::string WhyStraceCannotRun() {
    if (RunProgram({"strace", "-V"}).status != 0) return "strace is not installed (Debian package strace)";
    return WhyRunsCannotBeTraced();
}

std::string ThisProgram() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A small tree of every kind the run copies: folders (one empty), files
// of several sizes, one with a user attribute, a link.
void MakeSource(const std::string& src) {
    Make(src, {"d:", "d:a", "d:a/b", "d:empty", "l:link>a/one"});
    WriteFileBytes(src + "/top", Pattern(70000, 1));
    WriteFileBytes(src + "/a/one", Pattern(5000, 2));
    WriteFileBytes(src + "/a/two", Pattern(300000, 3));
    WriteFileBytes(src + "/a/b/three", "three");
    setxattr((src + "/top").c_str(), "user.note", "kept", 4, 0);
}

// What the destination holds before the traced run.
enum class Before { Nothing, Copied, CopiedThenChanged };

struct TraceCase {
    const char* what;
    std::vector<std::string> switches;
    Before before;
};

TEST(TracedTable, EveryCallOfTheTableGoesThroughItsEntry) {
    if (std::string why = WhyStraceCannotRun(); !why.empty()) GTEST_SKIP() << why;
    const TraceCase cases[] = {
        {"a copy run with workers", {"-b:c", "-o:y", "-t:4"}, Before::Nothing},
        {"an update run that mirrors", {"-b:c", "-o:u", "-m", "-t:4"}, Before::CopiedThenChanged},
        {"a run of the rights only", {"-b:c", "-s"}, Before::Copied},
        {"a dry run", {"-b:c", "-o:y", "-n"}, Before::Nothing},
    };
    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        MakeSource(src);
        if (c.before == Before::Nothing) {
            ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        } else {
            ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
            std::string log = ">";
            log += dir / "first.log";
            RunResult first = RunAclone({"-b:c", "-o:y", src, dst, log});
            ASSERT_EQ(first.status, 0) << ReadFileBytes(dir / "first.log");
        }
        if (c.before == Before::CopiedThenChanged) {
            WriteFileBytes(src + "/a/one", Pattern(6000, 4));
            struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, (src + "/a/one").c_str(), later, 0), 0);
            Make(dst, {"d:stale", "f:stale/old", "f:gone"});
        }

        std::string args;
        for (const std::string& s : c.switches) args += s + "\n";
        args += src + "\n" + dst + "\n>";
        args += dir / "run.log";
        RunOptions options;
        // The leak check of an address-sanitized build cannot run under a
        // tracer; the run is the same without it.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
        options.environment = {std::string(RunVariable) + "=" + args,
                               std::string(CountsVariable) + "=" + (dir / "counts"), asanOptions};
        options.timeoutSeconds = 300;
        RunResult traced = RunProgram({"strace", "-f", "-qq", "-y", "-o", dir / "trace", ThisProgram(),
                                       "--gtest_also_run_disabled_tests", std::string("--gtest_filter=") + HelperTest},
                                      options);
        ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
        std::string counted = ReadFileBytes(dir / "counts");
        ASSERT_FALSE(counted.empty()) << traced.out;
        EXPECT_TRUE(Contains(counted, "status 0\n")) << counted << ReadFileBytes(dir / "run.log");

        // The uses the hook counted, by the kernel's name of each call.
        std::map<std::string, unsigned> hooked;
        std::size_t at = 0;
        for (int call = 0; call < static_cast<int>(SystemCall::Count); ++call) {
            std::size_t end = counted.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            hooked[KernelName(static_cast<SystemCall>(call))] += std::stoul(counted.substr(at, end - at));
            at = end + 1;
        }
        for (const char* other : OtherCalls) hooked.emplace(other, 0);

        bool begun = false;
        bool ended = false;
        std::string trace = ReadFileBytes(dir / "trace");
        std::map<std::string, unsigned> seen = CallsBetweenMarkers(trace, &begun, &ended);
        ASSERT_TRUE(begun && ended) << "the markers are not in the trace:\n" << trace.substr(0, 4000);
        // The run did its work under the trace: it listed folders and wrote its log.
        EXPECT_GT(seen["getdents64"], 0u);
        EXPECT_GT(seen["write"], 0u);
        for (const auto& [name, hook] : hooked) {
            unsigned kernel = seen.count(name) != 0 ? seen[name] : 0;
            EXPECT_LE(kernel, hook) << name << ": made " << kernel << " times, " << kernel - hook
                                    << " of them around the system-call table";
        }
    }
}

}  // namespace
}  // namespace aclone::test::faults
