// Running the built binary, or any program, as a child process of a test,
// as the test's own user or as another one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aclone::test {

// The unprivileged user and group the tests act as (nobody and nogroup on
// Debian): owner of the trees of unprivileged runs, the user of those runs.
constexpr int UnprivilegedId = 65534;

// Why the test process is not root (`need` says what for); empty when it
// is.
std::string WhyNotRoot(const std::string& need);

// Skips the current test with `reason` unless it runs as root:
//     SKIP_UNLESS_ROOT("mounting needs root");
#define SKIP_UNLESS_ROOT(reason)                                                     \
    do {                                                                             \
        if (std::string aclone_not_root_ = ::aclone::test::WhyNotRoot(reason);      \
            !aclone_not_root_.empty())                                               \
            GTEST_SKIP() << aclone_not_root_;                                        \
    } while (0)

struct RunOptions {
    // The child's current folder; empty: the test's own.
    std::string workingFolder;
    // Added to (or replacing in) the inherited environment: "NAME=value".
    // A bare "NAME" removes that variable.
    std::vector<std::string> environment;
    // Standard input from /dev/null; false: the test's own standard input.
    bool nullInput = true;
    // A new session: the child has no controlling terminal.
    bool newSession = true;
    // Run as this user and group (both or neither), with no supplementary
    // groups; -1: as the test itself. RunAclone then runs the binary from
    // where that user can reach it (see AcloneBinaryFor).
    int uid = -1;
    int gid = -1;
    // Capabilities (CAP_* numbers) the child keeps after the change of user:
    // permitted, inheritable and ambient, so that they survive exec and are
    // effective in the program. Only with uid/gid.
    std::vector<int> capabilities;
    // The child is killed after this many seconds, and the test fails.
    int timeoutSeconds = 60;
    // The limit of open files (soft and hard) the child starts with; 0: the
    // test's own.
    int openFiles = 0;
};

struct RunResult {
    int status = -1;        // the exit status; 128 + signal when killed
    bool signaled = false;  // ended by a signal
    bool timedOut = false;  // killed after the timeout
    std::string out;        // every byte of the standard output
    std::string err;        // every byte of the standard error
    long peakKilobytes = 0; // the most memory the child held at once (its maximum resident set)
};

// Runs `argv` (argv[0] is looked up in PATH when it holds no "/"). The
// strings are passed as raw bytes.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// Runs the built binary with `arguments` (argv[0] is added).
RunResult RunAclone(const std::vector<std::string>& arguments, const RunOptions& options = RunOptions());

// The boxes that a run without a terminal wrote to its standard error, each
// as two lines: "Aclone: " and its text, then "Aclone: no terminal, " (or
// its Russian form) and the answer taken. -1 when the standard error holds
// anything else.
int BoxesOnStandardError(const std::string& err);

// A Linux path as the run's lines show a plain one (of ASCII names): "Z:"
// and the path with "\" separators.
inline std::string Win(const std::string& linuxPath) {
    std::string shown = "Z:" + linuxPath;
    for (char& c : shown)
        if (c == '/') c = '\\';
    return shown;
}

// The path of the built binary.
const char* AcloneBinary();

// The built binary as `uid`:`gid` may run it: the binary itself when that
// user can reach it, else a copy (mode 0755) in a scratch folder (0755) of
// $TMPDIR or /tmp, made once per test process and removed when it ends.
// Empty when neither can be reached, or when this process is not root.
std::string AcloneBinaryFor(int uid, int gid);

// Why the built binary cannot be run as `uid`:`gid` here; empty when it
// can. Used as
//     if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty())
//         GTEST_SKIP() << why;
std::string WhyAcloneCannotRunAs(int uid, int gid);

// Runs `body` in a forked child as `uid`:`gid` (no supplementary groups, no
// capabilities) and returns what it returned (0..255); 100 when the child
// could not become that user, -1 when it did not end normally. Needs root.
int RunAsUser(int uid, int gid, const std::function<int()>& body);

}  // namespace aclone::test
