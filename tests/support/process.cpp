/*
 * Starts child processes for tests and collects how they ended, what they printed and how much
 * memory they held. RunAclone picks a path to the binary, through AcloneBinaryFor when a uid is
 * given, and hands over to RunProgram, which forks, prepares the child, drains two pipes until
 * both close or the deadline passes, and then reaps it. RunAsUser instead calls a function in the
 * forked child with no exec, and Reachable uses it to probe paths. Failures before the fork and
 * timeouts become gtest failures, while a preparation step failing in the child gives exit status
 * 127.
 */
#include "support/process.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace aclone::test {

namespace {

// In the child: reports what failed on its standard error and ends it.
[[noreturn]] void ChildFail(const char* what) {
    // errno is saved first because the calls below may change it. The message goes out through
    // write, not stdio, whose buffers were copied by the fork and may hold the test's own output.
    int err = errno;
    const char* reason = std::strerror(err);
    (void)!write(2, "process: ", 9);
    (void)!write(2, what, std::strlen(what));
    (void)!write(2, ": ", 2);
    (void)!write(2, reason, std::strlen(reason));
    (void)!write(2, "\n", 1);
    _exit(127);
}

// Applies the changes in order to a copy of this process's environment, so a later change of the
// same name wins. "A=1" drops an existing A and appends the new entry; a bare "A" has no "=", so
// the whole string is the name and nothing is appended.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        std::size_t eq = change.find('=');
        std::string name = change.substr(0, eq);
        for (std::size_t i = 0; i < env.size();) {
            // The "=" takes part in the comparison, so a change of "A" removes "A=1" but leaves
            // "AB=1" alone.
            if (env[i].compare(0, name.size() + 1, name + "=") == 0)
                env.erase(env.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        if (eq != std::string::npos) env.push_back(change);
    }
    return env;
}

// Builds the null-terminated array that exec expects. The pointers lead into `strings`, which must
// stay alive and unchanged for as long as the array is used.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// In a child: becomes `uid`:`gid` with no supplementary groups; the name of
// the call that failed, or null.
const char* ChangeUser(int uid, int gid) {
    // The order matters: once the uid is no longer root, the process has lost the right to change
    // its groups. Setting the real, effective and saved ids together leaves no root id to switch
    // back to.
    if (setgroups(0, nullptr) != 0) return "setgroups";
    if (setresgid(gid, gid, gid) != 0) return "setresgid";
    if (setresuid(uid, uid, uid) != 0) return "setresuid";
    return nullptr;
}

// In the child: becomes the given user and keeps only `caps`.
void BecomeUser(const RunOptions& options, const __user_cap_data_struct* data) {
    // Leaving uid 0 normally clears the permitted capabilities; this flag keeps them. The
    // effective set is cleared all the same, which is why capset follows the change of user.
    if (!options.capabilities.empty() && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ChildFail("keepcaps");
    if (const char* failed = ChangeUser(options.uid, options.gid)) ChildFail(failed);
    if (options.capabilities.empty()) return;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (syscall(SYS_capset, &header, data) != 0) ChildFail("capset");
    // A capability can be raised as ambient only when it is already both permitted and
    // inheritable, so this must come after capset. Ambient ones survive the exec of an ordinary
    // program file.
    for (int cap : options.capabilities)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) ChildFail("ambient capability");
}

// Whether `uid`:`gid` may run the program at `path` (every folder on the
// way searchable, the file executable).
bool Reachable(int uid, int gid, const std::string& path) {
    // access checks with the real ids, which RunAsUser has changed too, so the answer is that
    // user's and not root's. A child that failed to start or to change user also counts as not
    // reachable.
    return RunAsUser(uid, gid, [&path] { return access(path.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
}

// Copies the file `from` to the new file `to` with mode 0755.
bool CopyExecutable(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool ok = out >= 0;
    char chunk[65536];
    while (ok) {
        ssize_t got = read(in, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            // An interrupted read is tried again; another error clears `ok` and so ends the loop.
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t put = write(out, chunk + done, static_cast<std::size_t>(got - done));
            if (put > 0)
                done += put;
            else
                ok = put < 0 && errno == EINTR;
        }
    }
    // The mode given to open is cut by the umask, so it is set again here. The result of close
    // counts because a write error may show up only then.
    if (out >= 0 && (fchmod(out, 0755) != 0 || close(out) != 0)) ok = false;
    close(in);
    return ok;
}

// The copies of the binary this process made for other users, removed when
// the process that made them ends (never by a forked child).
struct BinaryCopies {
    pid_t owner = getpid();
    std::string folder;
    std::map<std::pair<int, int>, std::string> forUser;
    ~BinaryCopies() {
        // A forked child inherits this object, so comparing process ids keeps it from deleting
        // files its parent still uses.
        if (folder.empty() || getpid() != owner) return;
        unlink((folder + "/aclone").c_str());
        rmdir(folder.c_str());
    }
};

BinaryCopies& Copies() {
    static BinaryCopies copies;
    return copies;
}

}  // namespace

const char* AcloneBinary() {
    return ACLONE_BINARY;
}

std::string WhyNotRoot(const std::string& need) {
    return geteuid() == 0 ? std::string() : need;
}

std::string AcloneBinaryFor(int uid, int gid) {
    if (geteuid() != 0) return std::string();
    BinaryCopies& copies = Copies();
    auto known = copies.forUser.find({uid, gid});
    // Failures are remembered as well: an empty path stored for a user is returned again without
    // another attempt.
    if (known != copies.forUser.end()) return known->second;
    std::string path;
    if (Reachable(uid, gid, AcloneBinary())) {
        path = AcloneBinary();
    } else {
        if (copies.folder.empty()) {
            const char* tmp = std::getenv("TMPDIR");
            std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/aclone-binary-XXXXXX";
            if (mkdtemp(tmpl.data()) != nullptr) {
                std::string copy = tmpl + "/aclone";
                // mkdtemp makes the folder with mode 0700, which would keep the other user out, so
                // it is opened to 0755. The folder is recorded only after the copy succeeded;
                // otherwise both are removed and a lookup for another user can try again.
                if (chmod(tmpl.c_str(), 0755) == 0 && CopyExecutable(AcloneBinary(), copy)) {
                    copies.folder = tmpl;
                } else {
                    unlink(copy.c_str());
                    rmdir(tmpl.c_str());
                }
            }
        }
        // One copy serves all users, but each one is probed separately, since a folder above it
        // may still shut that user out.
        if (!copies.folder.empty() && Reachable(uid, gid, copies.folder + "/aclone")) path = copies.folder + "/aclone";
    }
    copies.forUser[{uid, gid}] = path;
    return path;
}

std::string WhyAcloneCannotRunAs(int uid, int gid) {
    // Asked first because AcloneBinaryFor returns an empty string both without root and for an
    // unreachable binary, and the two need different reasons.
    if (std::string why = WhyNotRoot("running the binary as another user needs root"); !why.empty()) return why;
    if (!AcloneBinaryFor(uid, gid).empty()) return std::string();
    return "user " + std::to_string(uid) + " can reach neither " + AcloneBinary() +
           " nor a copy of it in a folder of $TMPDIR or /tmp";
}

int RunAsUser(int uid, int gid, const std::function<int()>& body) {
    std::fflush(nullptr);  // nothing buffered here is written again by the child
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (ChangeUser(uid, gid) != nullptr) _exit(100);
        _exit(body() & 0xff);
    }
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) {
        ADD_FAILURE() << "RunProgram without a program";
        return result;
    }
    // Everything the child needs is made before the fork.
    std::vector<std::string> args = argv;
    std::vector<char*> argp = Pointers(args);
    std::vector<std::string> env = ChildEnvironment(options.environment);
    std::vector<char*> envp = Pointers(env);
    __user_cap_data_struct caps[2] = {};
    for (int cap : options.capabilities) {
        // Each array element holds 32 capabilities: number 38 lands in caps[1] as bit 6, because
        // 38 / 32 is 1 and 38 % 32 is 6.
        unsigned bit = 1u << (cap % 32);
        caps[cap / 32].effective |= bit;
        caps[cap / 32].permitted |= bit;
        caps[cap / 32].inheritable |= bit;
    }
    bool changeUser = options.uid >= 0 || options.gid >= 0;
    if (changeUser && (options.uid < 0 || options.gid < 0)) {
        ADD_FAILURE() << "RunProgram: give both uid and gid";
        return result;
    }

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the new program. The copies dup2 makes as
    // 1 and 2 do not carry that flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }

    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
        return result;
    }
    if (pid == 0) {
        if (options.newSession && setsid() < 0) ChildFail("setsid");
        // From here on a ChildFail message travels through the error pipe and ends up in
        // result.err.
        if (dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) ChildFail("dup2");
        if (options.nullInput) {
            int in = open("/dev/null", O_RDONLY);
            if (in < 0 || dup2(in, 0) < 0) ChildFail("/dev/null");
            if (in > 2) close(in);
        }
        // An ignored SIGPIPE would stay ignored across exec, so the program gets the default
        // action whatever the test process has set.
        signal(SIGPIPE, SIG_DFL);
        if (options.openFiles > 0) {
            rlimit files = {static_cast<rlim_t>(options.openFiles), static_cast<rlim_t>(options.openFiles)};
            // The limit and the folder are set before the change of user, while the child still
            // has the test's rights; an unprivileged user could not raise a hard limit.
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) ChildFail("setrlimit");
        }
        if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) ChildFail("chdir");
        if (changeUser) BecomeUser(options, caps);
        // The lookup uses the PATH of this process, not one given in options.environment, which
        // reaches only the new program.
        execvpe(argp[0], argp.data(), envp.data());
        ChildFail(argp[0]);
    }
    // While the parent held these write ends open, its reads would never see the end of the
    // output.
    close(outPipe[1]);
    close(errPipe[1]);

    long long deadline = NowMs() + static_cast<long long>(options.timeoutSeconds) * 1000;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int openPipes = 2;
    char chunk[65536];
    while (openPipes > 0) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        // Both pipes are watched together, so a child that fills one while the other is quiet does
        // not block. A descendant that inherited a pipe also keeps it open, and the loop then
        // lasts until it ends or the deadline passes.
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors and reports no events for them, so a finished
                // pipe drops out.
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    int status = 0;
    bool reaped = false;
    rusage usage = {};
    // Closed pipes do not prove that the child has ended, so it is checked every 2 ms up to the
    // same deadline.
    while (!result.timedOut) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid || (done < 0 && errno != EINTR)) {
            reaped = done == pid;
            break;
        }
        if (NowMs() >= deadline)
            result.timedOut = true;
        else
            usleep(2000);
    }
    if (result.timedOut) {
        // With setsid the child leads a group whose number is its pid, so the negative pid reaches
        // its descendants in that group too. The second kill covers a child without a group of its
        // own.
        if (options.newSession) kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    while (!reaped) {
        pid_t done = wait4(pid, &status, 0, &usage);
        if (done == pid) reaped = true;
        if (done == pid || (done < 0 && errno != EINTR)) break;
    }
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (reaped) result.peakKilobytes = usage.ru_maxrss;
    if (!reaped) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        // A child killed by SIGKILL, signal 9, gives 137.
        result.status = 128 + WTERMSIG(status);
    }
    if (result.timedOut) ADD_FAILURE() << argv[0] << " killed after " << options.timeoutSeconds << " s";
    return result;
}

RunResult RunAclone(const std::vector<std::string>& arguments, const RunOptions& options) {
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    if (options.uid >= 0) {
        std::string binary = AcloneBinaryFor(options.uid, options.gid);
        if (binary.empty()) {
            ADD_FAILURE() << WhyAcloneCannotRunAs(options.uid, options.gid)
                          << " (check WhyAcloneCannotRunAs before such a run)";
            return RunResult();
        }
        argv.push_back(binary);
    } else {
        argv.emplace_back(AcloneBinary());
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, options);
}

// Reads two lines per turn and moves on past the second. "Aclone: Stop?\nAclone: no terminal,
// yes\n" gives 1 and empty text gives 0; a missing final line feed or a box text of two lines
// gives -1.
int BoxesOnStandardError(const std::string& err) {
    int boxes = 0;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t textEnd = err.find('\n', at);
        if (textEnd == std::string::npos || err.compare(at, 8, "Aclone: ") != 0) return -1;
        std::size_t answerEnd = err.find('\n', textEnd + 1);
        if (answerEnd == std::string::npos) return -1;
        std::string answer = err.substr(textEnd + 1, answerEnd - textEnd - 1);
        if (answer.rfind("Aclone: no terminal, ", 0) != 0 && answer.rfind("Aclone: нет терминала, ", 0) != 0)
            return -1;
        ++boxes;
        at = answerEnd + 1;
    }
    return boxes;
}

}  // namespace aclone::test
