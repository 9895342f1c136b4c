/*
 * Runs a program or a function on a new pseudo-terminal and plays a script of prompts and answers
 * against it. RunOnPty and RunFunctionOnPty both fork through ForkOnPty, apply the environment
 * changes in the child only, and leave the parent to Drive. Drive collects the transcript, runs
 * the steps whose text has appeared, and reaps the child under one deadline. The text functions at
 * the end work on plain strings and turn a transcript into lines or status frames for comparison.
 */
#include "support/pty.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace aclone::test {

namespace {

// Changes the calling process's own environment, so it belongs in the child after the fork. The
// split is at the first "=": "A=b=c" sets A to "b=c".
void ApplyEnvironment(const std::vector<std::string>& changes) {
    for (const std::string& change : changes) {
        std::size_t eq = change.find('=');
        if (eq == std::string::npos)
            unsetenv(change.c_str());
        else
            setenv(change.substr(0, eq).c_str(), change.c_str() + eq + 1, 1);
    }
}

// write may take only part of the bytes, so it is repeated from where it stopped.
bool SendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Drives the terminal of `pid` through `steps` until the child has closed it
// (or the time is up), then reaps the child.
PtyResult Drive(pid_t pid, int master, const std::vector<PtyStep>& steps, const PtyOptions& options) {
    PtyResult result;
    char eof = 4;  // Ctrl-D, unless the terminal says otherwise
    termios tio;
    if (tcgetattr(master, &tio) == 0) eof = static_cast<char>(tio.c_cc[VEOF]);

    long long deadline = NowMs() + static_cast<long long>(options.timeoutSeconds) * 1000;
    std::size_t searchFrom = 0;
    bool open = true;
    char chunk[4096];
    while (true) {
        // Send every step whose text has appeared.
        while (result.stepsDone < steps.size()) {
            const PtyStep& step = steps[result.stepsDone];
            if (!step.waitFor.empty()) {
                // The whole transcript is searched, so a prompt split over two reads is still
                // found. searchFrom lies behind the previous match: two steps waiting for the same
                // prompt need it printed twice.
                std::size_t at = result.transcript.find(step.waitFor, searchFrom);
                if (at == std::string::npos) break;
                searchFrom = at + step.waitFor.size();
            }
            if (step.atPrompt) step.atPrompt();
            // With endInput, "yes" is followed by two end-of-file characters: the first hands over
            // "yes", the second makes the next read return 0. After "yes\n" one is enough.
            std::string input = step.send;
            // The end-of-file character ends input only at the start of a
            // line; a first one would merely hand over a pending partial line.
            if (step.endInput) input += std::string(input.empty() || input.back() == '\n' ? 1 : 2, eof);
            if (open && !input.empty()) SendAll(master, input);
            ++result.stepsDone;
        }
        if (!open) break;
        long long left = deadline - NowMs();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd pfd = {master, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        // When poll runs out of time, control returns to the top, where the deadline check sets
        // timedOut.
        if (n <= 0) continue;
        ssize_t got = read(master, chunk, sizeof chunk);
        if (got > 0) {
            result.transcript.append(chunk, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            open = false;  // EIO: every descriptor of the terminal's other side is closed
        }
    }
    if (result.timedOut) kill(pid, SIGKILL);
    int status = 0;
    // After the terminal closed the child is ending; wait for it within the time left.
    while (true) {
        // After a kill the wait may block, since the child is sure to end; otherwise it only
        // looks, so that the deadline still holds for a child that closed its terminal but runs
        // on.
        pid_t done = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            close(master);
            return result;
        }
        if (done == 0) {
            if (NowMs() >= deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
            } else {
                usleep(2000);
            }
        }
    }
    // The master is closed only after the child was reaped, so the hangup this causes cannot be
    // what ended it.
    close(master);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.status = 128 + WTERMSIG(status);
    }
    if (result.timedOut)
        ADD_FAILURE() << "terminal child killed after " << options.timeoutSeconds << " s at step " << result.stepsDone
                      << " of " << steps.size() << "; transcript:\n"
                      << result.transcript;
    return result;
}

// Returns twice, as fork does: 0 in the child, whose standard streams are the terminal, and the
// pid in the parent, which gets `master`. The size is fixed at 24 by 80, so output that depends on
// the width is the same on each run.
pid_t ForkOnPty(int* master) {
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 80;
    // What the test process has buffered is written now, so that the child
    // never writes it again where its own output goes.
    std::fflush(nullptr);
    pid_t pid = forkpty(master, nullptr, nullptr, &size);
    if (pid < 0) ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return pid;
}

}  // namespace

PtyResult RunOnPty(const std::vector<std::string>& argv, const std::vector<PtyStep>& steps, const PtyOptions& options) {
    if (argv.empty()) {
        ADD_FAILURE() << "RunOnPty without a program";
        return PtyResult();
    }
    // The argument array is built before the fork, which leaves the child little to do before
    // exec.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    int master = -1;
    pid_t pid = ForkOnPty(&master);
    if (pid < 0) return PtyResult();
    if (pid == 0) {
        // This comes before execvp, so a PATH changed in the options also decides where the
        // program is found.
        ApplyEnvironment(options.environment);
        signal(SIGPIPE, SIG_DFL);
        execvp(argp[0], argp.data());
        // The reason is written to the terminal and so appears in the transcript, next to status
        // 127.
        const char* reason = std::strerror(errno);
        (void)!write(2, reason, std::strlen(reason));
        _exit(127);
    }
    return Drive(pid, master, steps, options);
}

PtyResult RunFunctionOnPty(const std::function<int()>& body, const std::vector<PtyStep>& steps,
                           const PtyOptions& options) {
    int master = -1;
    pid_t pid = ForkOnPty(&master);
    if (pid < 0) return PtyResult();
    if (pid == 0) {
        ApplyEnvironment(options.environment);
        int status = body();
        // _exit does not flush stdio, so without this, output of `body` still in the buffers would
        // be lost.
        std::fflush(nullptr);
        _exit(status & 0xFF);
    }
    return Drive(pid, master, steps, options);
}

std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// Replays the bytes on lines that grow as needed, one column per byte, so a two-byte UTF-8 letter
// takes two. "ab\rc" gives "cb", since a return erases nothing. Text ending in a line feed leaves
// one more line at the end.
std::vector<std::string> ScreenLines(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        std::string& line = lines.back();
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            // A line feed alone keeps the column, so the new line is padded up to it: "ab\ncd"
            // gives "ab" and "  cd".
            lines.emplace_back(column, ' ');
        } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
            if (line.size() > column) line.resize(column);
            // Together with the loop's own step this passes the three bytes of the sequence.
            i += 2;
        } else {
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    return lines;
}

std::vector<std::string> Frames(const std::string& bytes) {
    std::vector<std::string> frames;
    for (std::size_t at = bytes.find('\r'); at != std::string::npos; at = bytes.find('\r', at + 1)) {
        std::size_t end = bytes.find("\033[K", at);
        std::size_t next = bytes.find('\r', at + 1);
        // A return counts only when ESC [ K follows before the next return and there is text
        // between them. "\rA\033[K\rB\033[K" gives "A" and "B", while "\r\033[K", which only
        // clears the line, gives nothing.
        if (end == std::string::npos || (next != std::string::npos && next < end) || end == at + 1) continue;
        frames.push_back(bytes.substr(at + 1, end - at - 1));
    }
    return frames;
}

}  // namespace aclone::test
