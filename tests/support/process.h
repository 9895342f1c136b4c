// Running the built binary, or any program, as a child process of a test.
#pragma once

#include <string>
#include <vector>

namespace aclone::test {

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
    // groups; -1: as the test itself.
    int uid = -1;
    int gid = -1;
    // Capabilities (CAP_* numbers) the child keeps after the change of user:
    // permitted, inheritable and ambient, so that they survive exec and are
    // effective in the program. Only with uid/gid.
    std::vector<int> capabilities;
    // The child is killed after this many seconds, and the test fails.
    int timeoutSeconds = 60;
};

struct RunResult {
    int status = -1;        // the exit status; 128 + signal when killed
    bool signaled = false;  // ended by a signal
    bool timedOut = false;  // killed after the timeout
    std::string out;        // every byte of the standard output
    std::string err;        // every byte of the standard error
};

// Runs `argv` (argv[0] is looked up in PATH when it holds no "/"). The
// strings are passed as raw bytes.
RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = RunOptions());

// Runs the built binary with `arguments` (argv[0] is added).
RunResult RunAclone(const std::vector<std::string>& arguments, const RunOptions& options = RunOptions());

// The boxes that a run without a terminal wrote to its standard error, each
// as two lines: "Aclone: " and its text, then "Aclone: no terminal, " and
// the answer taken. -1 when the standard error holds anything else.
int BoxesOnStandardError(const std::string& err);

// The path of the built binary.
const char* AcloneBinary();

}  // namespace aclone::test
