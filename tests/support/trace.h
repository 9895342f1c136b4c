// Running the built binary stopped at one exact system call: the test
// traces the run (ptrace), and at the entry or the return of the call it
// chose it changes the file system as a user would at that very moment (a
// file the run has just opened, a name it is about to rename), then lets
// the run go on or kills it there. No hook in the program: the run is the
// real binary, only held still.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/process.h"

namespace aclone::test {

// One stop of a traced run: at the entry of a system call (its number and
// arguments) or at its return (the same, and its result: the value, or
// -errno).
struct TracedCall {
    pid_t pid = -1;
    long number = -1;
    unsigned long long args[6] = {};
    bool returning = false;
    long long result = 0;
};

// What the run does after a stop: goes on, still traced (Go); goes on
// untraced to its end (Release); or ends there by SIGKILL (Kill).
enum class TraceStep { Go, Release, Kill };

struct TracedRun {
    RunResult run;         // status, output (the standard input is /dev/null)
    bool stopped = false;  // `at` released or killed the run
};

// Runs the binary with `arguments` as the test's own user, calling `at` at
// the entry and the return of every system call the run makes until `at`
// releases or kills it. The run is killed after `timeoutSeconds`, and the
// test fails.
TracedRun RunAcloneTraced(const std::vector<std::string>& arguments,
                          const std::function<TraceStep(const TracedCall&)>& at, int timeoutSeconds = 120);

// Why a run cannot be traced here (ptrace refused, or a kernel without
// PTRACE_GET_SYSCALL_INFO); empty when it can.
std::string WhyRunsCannotBeTraced();

// A NUL-ended string of the traced process's memory (at most 4096 bytes).
std::string TracedText(pid_t pid, unsigned long long address);
// What the traced process's descriptor `fd` names ("/a/b" for a file).
std::string TracedDescriptor(pid_t pid, long long fd);
// The path by which the test reaches the item `name` in the folder the
// traced process holds as `folderFd` (AT_FDCWD: its current folder).
std::string TracedItemPath(pid_t pid, long long folderFd, const std::string& name);

}  // namespace aclone::test
