/*
 * Runs the program under ptrace and shows a test its system calls one by one, so that the test can
 * act at an exact point, kill the run there or let it go on untraced. The child asks to be traced
 * and executes the program; the parent then resumes it from stop to stop and hands each entry and
 * return to the callback. A watchdog thread bounds the whole run, and the output goes to temporary
 * files that are read after the child has ended. The Traced helpers look into the process during a
 * callback, and WhyRunsCannotBeTraced tells beforehand whether tracing works here.
 */
#include "support/trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace aclone::test {

namespace {

// Everything a file written by the child holds.
std::string ReadAll(FILE* file) {
    // Closes the file as well, so it can be called once per file. The child wrote through the same
    // open file and moved the shared offset to the end, hence the rewind.
    std::string text;
    if (file == nullptr) return text;
    std::fflush(file);
    std::rewind(file);
    char chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    std::fclose(file);
    return text;
}

// Kills the run once its time is over, so that a wait for it never lasts
// longer than that.
struct Watchdog {
    // Guards `over`, which tells a real end from a spurious wakeup, and also covers a destructor
    // that runs before the thread has begun to wait.
    std::mutex lock;
    std::condition_variable done;
    bool over = false;
    std::atomic<bool> fired{false};
    std::thread thread;

    Watchdog(pid_t pid, int seconds) {
        thread = std::thread([this, pid, seconds] {
            std::unique_lock<std::mutex> hold(lock);
            if (!done.wait_for(hold, std::chrono::seconds(seconds), [this] { return over; })) {
                // Set before the kill, so that whoever sees the child die from it also finds
                // `fired` set.
                fired = true;
                kill(pid, SIGKILL);
            }
        });
    }
    // Wakes the thread and joins it, so a run that ends early does not wait out its time and the
    // thread never outlives the members it uses.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(lock);
            over = true;
        }
        done.notify_all();
        thread.join();
    }
};

// Waits for a change of state of `pid`: true with *status.
bool WaitFor(pid_t pid, int* status) {
    // Only an interrupted wait is repeated; another error, such as no child left to wait for,
    // gives false.
    for (;;) {
        pid_t got = waitpid(pid, status, __WALL);
        if (got == pid) return true;
        if (got < 0 && errno != EINTR) return false;
    }
}

}  // namespace

// Probes once per process with a throwaway child and keeps the answer. An empty string means that
// no obstacle was found.
std::string WhyRunsCannotBeTraced() {
    static std::string why = [] {
        pid_t pid = fork();
        if (pid < 0) return std::string("fork: ") + std::strerror(errno);
        if (pid == 0) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
            // Stops the child so that the parent can set options and resume it; an exit instead of
            // this stop tells the parent that the request to be traced was refused.
            raise(SIGSTOP);
            _exit(0);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return std::string("waitpid failed");
        if (WIFEXITED(status)) return std::string("ptrace is refused here");
        std::string reason;
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD));
        // Resumes without passing on the SIGSTOP, up to the child's next system call, where the
        // kernel can be asked to describe it.
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) == 0 && waitpid(pid, &status, 0) == pid &&
            WIFSTOPPED(status)) {
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
                reason = "this kernel has no PTRACE_GET_SYSCALL_INFO";
        }
        kill(pid, SIGKILL);
        // Reaps the killed probe, so that no zombie stays behind.
        waitpid(pid, &status, 0);
        return reason;
    }();
    return why;
}

TracedRun RunAcloneTraced(const std::vector<std::string>& arguments,
                          const std::function<TraceStep(const TracedCall&)>& at, int timeoutSeconds) {
    TracedRun traced;
    std::vector<std::string> argv = {AcloneBinary()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argp;
    // Points into the strings of argv, so argv must not grow after this.
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return traced;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return traced;
    }
    if (pid == 0) {
        // A new session has no controlling terminal, so the run cannot reach the one the tests
        // were started from.
        setsid();
        int in = open("/dev/null", O_RDONLY);
        // Setup failures end with 127 before any traced stop, so the parent sees an exit and skips
        // the tracing loop.
        if (in < 0 || dup2(in, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0) _exit(127);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(127);
        execv(argp[0], argp.data());  // stops here, traced, before its first instruction
        _exit(127);
    }

    int status = 0;
    bool ended = false;
    {
        Watchdog watchdog(pid, timeoutSeconds);
        // The first stop is the SIGTRAP that a successful exec raises in a traced process.
        bool tracing = WaitFor(pid, &status) && WIFSTOPPED(status);
        ended = !tracing;
        // TRACESYSGOOD marks system call stops with 0x80, which sets them apart from real
        // SIGTRAPs; EXITKILL ends the child if the test process dies.
        if (tracing)
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
        // Lives outside the loop because the kernel's report of a return holds only the result:
        // number and arguments are still those of the entry before it.
        TracedCall call;
        call.pid = pid;
        long deliver = 0;  // a signal the run received, passed on when it resumes
        while (tracing) {
            if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(deliver)) != 0) break;
            deliver = 0;
            if (!WaitFor(pid, &status) || WIFEXITED(status) || WIFSIGNALED(status)) {
                ended = true;
                break;
            }
            // Any other stop is a signal on its way to the program. It is passed on at the next
            // resume, except a plain SIGTRAP, which is dropped.
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
                continue;
            }
            __ptrace_syscall_info info = {};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0) break;
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                call.number = static_cast<long>(info.entry.nr);
                for (int i = 0; i < 6; ++i) call.args[i] = info.entry.args[i];
                call.returning = false;
                call.result = 0;
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                call.returning = true;
                call.result = info.exit.rval;
            } else {
                continue;
            }
            // Called twice for an ordinary system call, before the kernel carries it out and
            // after; the run stands still meanwhile, so the test can change files or read its
            // memory.
            TraceStep step = at(call);
            if (step == TraceStep::Kill) {
                traced.stopped = true;
                kill(pid, SIGKILL);
                break;
            }
            // Detaching lets the program run on at full speed to its own end, which is awaited
            // below.
            if (step == TraceStep::Release) {
                traced.stopped = true;
                ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                break;
            }
        }
        // After Kill or Release the child has yet to be reaped. The watchdog is still active, so a
        // released run that hangs ends as well.
        if (!ended) WaitFor(pid, &status);
        while (WIFSTOPPED(status)) {
            // Still traced (the loop ended on a failed request): let it go.
            kill(pid, SIGKILL);
            if (!WaitFor(pid, &status)) break;
        }
        traced.run.timedOut = watchdog.fired;
    }
    if (WIFEXITED(status)) {
        traced.run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        traced.run.signaled = true;
        // Follows the shell's convention: SIGKILL, signal 9, gives 137.
        traced.run.status = 128 + WTERMSIG(status);
    }
    // Read only now that the child has been waited for, so its output is complete.
    traced.run.out = ReadAll(out);
    traced.run.err = ReadAll(err);
    if (traced.run.timedOut) ADD_FAILURE() << "the traced run was killed after " << timeoutSeconds << " s";
    return traced;
}

// Reads a zero-terminated string from the traced process in pieces of 256 bytes. A string of 300
// bytes takes two: the first has no terminator, the second has it at index 44. Stops once 4096
// bytes are gathered, and returns what it has, perhaps nothing, when the memory cannot be read.
std::string TracedText(pid_t pid, unsigned long long address) {
    std::string text;
    char chunk[256];
    while (text.size() < 4096) {
        struct iovec local = {chunk, sizeof chunk};
        struct iovec remote = {reinterpret_cast<void*>(address + text.size()), sizeof chunk};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) {
            // The piece may cross into an unmapped page: byte by byte then.
            remote.iov_len = local.iov_len = 1;
            n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
            if (n <= 0) break;
        }
        const char* end = static_cast<const char*>(std::memchr(chunk, 0, static_cast<std::size_t>(n)));
        if (end != nullptr) return text.append(chunk, static_cast<std::size_t>(end - chunk));
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

std::string TracedDescriptor(pid_t pid, long long fd) {
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminator, so the length comes from its result; a descriptor that is not
    // open gives "".
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Gives a path the test itself can open for a name relative to a folder of the traced process:
// descriptor 5 of process 42 and "a" give "/proc/42/fd/5/a". It works only while that process
// exists and keeps the descriptor open.
std::string TracedItemPath(pid_t pid, long long folderFd, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    std::string proc = "/proc/" + std::to_string(pid);
    // The argument comes from a 64-bit register, where AT_FDCWD (-100) may appear as 4294967196;
    // the cast to int makes it -100 again.
    if (static_cast<int>(folderFd) == AT_FDCWD) return proc + "/cwd/" + name;
    return proc + "/fd/" + std::to_string(folderFd) + "/" + name;
}

}  // namespace aclone::test
