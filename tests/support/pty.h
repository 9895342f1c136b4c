// Running a program, or a function in a forked child, on a real
// pseudo-terminal that is its controlling terminal, driven by a script.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace aclone::test {

// One step of the script: wait until `waitFor` has been printed (after the
// place where the previous step's text was found; empty: do not wait), then
// send `send` to the terminal, then, when `endInput` is set, end the input
// (the terminal's end-of-file character at the start of a fresh line, as a
// user pressing Ctrl-D: the program's next read returns 0).
struct PtyStep {
    std::string waitFor;
    std::string send;
    bool endInput = false;
    // Called once the text has appeared, before the input is sent (the test
    // changes a tree while the program waits for an answer); may be empty.
    std::function<void()> atPrompt = nullptr;
};

struct PtyOptions {
    // Set ("NAME=value") or removed ("NAME") in the child before it runs.
    std::vector<std::string> environment;
    // The child is killed after this many seconds, and the test fails.
    int timeoutSeconds = 20;
};

struct PtyResult {
    int status = -1;         // the exit status; 128 + signal when killed
    bool signaled = false;   // ended by a signal
    bool timedOut = false;   // killed after the timeout
    std::size_t stepsDone = 0;  // steps whose text was found and whose input was sent
    std::string transcript;  // everything the terminal showed (output and echo)
};

// Runs `argv` (looked up in PATH when argv[0] holds no "/") on a new terminal.
PtyResult RunOnPty(const std::vector<std::string>& argv, const std::vector<PtyStep>& steps,
                   const PtyOptions& options = PtyOptions());

// Runs `body` in a forked child on a new terminal; its result (0..255) is the
// exit status. The child ends with _exit: nothing of the test process runs
// after it.
PtyResult RunFunctionOnPty(const std::function<int()>& body, const std::vector<PtyStep>& steps,
                           const PtyOptions& options = PtyOptions());

// The transcript without the carriage returns the terminal adds to each line.
std::string WithoutCarriageReturns(const std::string& text);
// The terminal's screen lines after `bytes`: a carriage return goes to the
// start of the line, ESC [ K clears to its end, a line feed goes down.
std::vector<std::string> ScreenLines(const std::string& bytes);
// The status lines drawn in a transcript: each "\r", its text, ESC [ K.
std::vector<std::string> Frames(const std::string& bytes);

}  // namespace aclone::test
