// Shared pieces of the fault tests: whole runs of the binary with a log
// file, the Win32 form of the paths the lines show, trees made from a list
// of items, snapshots of real trees to prove that nothing was lost,
// truncated or changed (down to the change times), folders mounted for a
// test, a run stopped at chosen system calls, and a run on a
// pseudo-terminal that lets the test change the file system while a box
// waits for its answer.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <ftw.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/run.h"
#include "state/settings.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace aclone::test::faults {

// The exit status Linux keeps of a run status.
inline int Exit(unsigned status) {
    return status < 0x100 ? static_cast<int>(status) : static_cast<int>((status & 0x7F) | 0x80);
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A run of the binary in batch form, its lines going to `log`.
struct Outcome {
    RunResult run;
    std::string log;
};

inline Outcome RunLogged(std::vector<std::string> args, const std::string& log, RunOptions options = RunOptions()) {
    args.push_back(">" + log);
    if (options.timeoutSeconds == 60) options.timeoutSeconds = 300;
    Outcome o;
    o.run = RunAclone(args, options);
    o.log = ReadFileBytes(log);
    return o;
}

// What a tree holds, item by item (relative path -> description): kind,
// permission bits, owner, size, content, modification time, extended
// attributes. Two equal snapshots mean nothing in the tree was changed.
struct Item {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    long long size = 0;
    long long mtimeNs = 0;
    dev_t rdev = 0;
    std::string content;  // a file's data or a link's target
    std::string xattrs;
    bool operator==(const Item& o) const {
        return mode == o.mode && uid == o.uid && gid == o.gid && size == o.size && mtimeNs == o.mtimeNs &&
               rdev == o.rdev && content == o.content && xattrs == o.xattrs;
    }
};
using Snapshot = std::map<std::string, Item>;

// An item as a failed comparison of snapshots shows it: of its content and
// attributes only their sizes and first bytes.
inline void PrintTo(const Item& item, std::ostream* os) {
    *os << "{mode " << std::oct << item.mode << std::dec << ", " << item.uid << ":" << item.gid << ", " << item.size
        << " bytes, mtime " << item.mtimeNs << " ns";
    if (item.rdev != 0) *os << ", device " << item.rdev;
    *os << ", content of " << item.content.size() << " bytes "
        << ::testing::PrintToString(item.content.substr(0, 24)) << (item.content.size() > 24 ? "..." : "");
    *os << ", attributes " << ::testing::PrintToString(item.xattrs.substr(0, 80))
        << (item.xattrs.size() > 80 ? "..." : "") << "}";
}

inline Item Describe(const std::string& path) {
    Item item;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return item;
    item.mode = st.st_mode;
    item.uid = st.st_uid;
    item.gid = st.st_gid;
    item.size = st.st_size;
    item.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    item.rdev = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    if (S_ISREG(st.st_mode)) item.content = ReadFileBytes(path);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n > 0) item.content.assign(target, static_cast<std::size_t>(n));
    }
    char names[8192];
    ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at > -1 && at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
        item.xattrs += names + at;
        item.xattrs += '=';
        if (n > 0) item.xattrs.append(value, static_cast<std::size_t>(n));
        item.xattrs += ';';
    }
    return item;
}

inline Snapshot Take(const std::string& root) {
    static Snapshot* current = nullptr;
    static std::size_t rootLength = 0;
    Snapshot snap;
    current = &snap;
    rootLength = root.size();
    nftw(
        root.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
            (*current)[std::string(path).substr(rootLength)] = Describe(path);
            return 0;
        },
        32, FTW_PHYS);
    current = nullptr;
    return snap;
}

// The names of one folder (no "." or ".."), in the order it lists them.
inline std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// Every regular file under `copy` is whole: byte for byte the file of the
// same name under `source` (or, when `before` names it, the old content it
// had there before the run). No name is there that the source lacks (no
// temporary file left behind).
inline void ExpectWholeOrAbsent(const std::string& source, const std::string& copy, const Snapshot& before = {}) {
    Snapshot src = Take(source);
    Snapshot dst = Take(copy);
    for (const auto& [name, item] : dst) {
        if (name.empty()) continue;
        auto s = src.find(name);
        ASSERT_NE(s, src.end()) << "an item the source lacks: " << copy + name;
        if (!S_ISREG(item.mode)) continue;
        auto old = before.find(name);
        bool asOld = old != before.end() && old->second.content == item.content;
        EXPECT_TRUE(item.content == s->second.content || asOld)
            << copy + name << ": " << item.size << " bytes, neither the source's " << s->second.size
            << " nor the old content";
    }
}

// Creates `bytes` of data that tells every position apart.
inline std::string Pattern(std::size_t bytes, unsigned seed) {
    std::string data(bytes, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<char>(x >> 23);
    }
    return data;
}

// ---- Items of a tree, made and looked at --------------------------------------

// A Linux path as the lines show it: the Win32 form in UTF-8, with U+FFFD
// for each byte that is not text.
inline std::string Shown(const std::string& linuxPath) {
    std::u16string wide = WinPath(linuxPath);
    int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline bool IsFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the items of `items` below `root`, each "kind:path" (d folder, f
// file, p FIFO, l link: "l:path>target").
inline void Make(const std::string& root, const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        std::string path = root + "/" + item.substr(2);
        switch (item[0]) {
            case 'd': ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; break;
            case 'f': WriteFileBytes(path, "data of " + item.substr(2)); break;
            case 'p': ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path; break;
            case 'l': {
                std::size_t arrow = path.find('>');
                ASSERT_EQ(symlink(path.substr(arrow + 1).c_str(), path.substr(0, arrow).c_str()), 0) << path;
                break;
            }
            default: FAIL() << item;
        }
    }
}

// The line of a removed item (a folder ends with "/" here and with "\" in
// its line) in one language.
inline std::string RemovedLine(const std::string& dst, const std::string& item, bool russian = false) {
    bool folder = item.back() == '/';
    std::string path = Shown(dst + "/" + (folder ? item.substr(0, item.size() - 1) : item)) + (folder ? "\\" : "");
    return (russian ? "Удалено: " : "Removed: ") + path + "\r\n";
}

// Every item below `root` as "relative path:kind", sorted.
inline std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> items;
    for (const auto& [name, item] : Take(root))
        if (!name.empty())
            items.insert(name + ":" + (S_ISDIR(item.mode) ? "d" : S_ISLNK(item.mode) ? "l" : S_ISFIFO(item.mode) ? "p" : "f"));
    return items;
}

// A tmpfs mounted on a folder for the test (or, with `bound`, that folder
// mounted there again), unmounted at the end.
struct Mounted {
    std::string path;
    bool mounted = false;
    Mounted(const std::string& p, const std::string& bound) : path(p) {
        if (path.empty()) return;
        if (bound.empty())
            mounted = RunProgram({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", path}).status == 0;
        else
            mounted = RunProgram({"mount", "--bind", bound, path}).status == 0;
    }
    ~Mounted() {
        if (mounted) RunProgram({"umount", path});
    }
};

// ---- The state of a tree, down to the change time -----------------------------

// Everything an item is, read without changing any of it (O_NOATIME for
// its data and for a folder's listing; a link's text is its inode and size,
// since no link's text changes in place, and reading it would change its
// access time): a difference of one field shows in the text. A link's access
// time is left out: the update rule reads the texts of two links to compare
// them, as the run does, and no system call reads a link without its access
// time.
inline std::string StateOf(int folder, const char* name, const struct stat& st) {
    std::string text = "mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " inode " + std::to_string(st.st_ino) + " links " +
                       std::to_string(st.st_nlink) + " size " + std::to_string(st.st_size);
    const struct timespec* times[] = {S_ISLNK(st.st_mode) ? nullptr : &st.st_atim, &st.st_mtim, &st.st_ctim};
    for (const struct timespec* t : times)
        if (t != nullptr) text += " time " + std::to_string(t->tv_sec) + "." + std::to_string(t->tv_nsec);
    int fd = openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        char names[16384];
        ssize_t listed = S_ISLNK(st.st_mode) ? llistxattr(proc.c_str(), names, sizeof names)
                                               : listxattr(proc.c_str(), names, sizeof names);
        for (ssize_t at = 0; at >= 0 && at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
            char value[16384];
            ssize_t n = S_ISLNK(st.st_mode) ? lgetxattr(proc.c_str(), names + at, value, sizeof value)
                                              : getxattr(proc.c_str(), names + at, value, sizeof value);
            text += std::string(" ") + (names + at) + "=" + std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        close(fd);
    }
    if (S_ISREG(st.st_mode)) {
        int data = openat(folder, name, O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(data, 0) << name << ": " << std::strerror(errno);
        char buffer[65536];
        text += " data ";
        for (ssize_t n; data >= 0 && (n = read(data, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        if (data >= 0) close(data);
    }
    return text;
}

inline void AddState(int folder, const std::string& relative, std::map<std::string, std::string>& state) {
    int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC);
    ASSERT_GE(listing, 0) << relative << ": " << std::strerror(errno);
    DIR* dir = fdopendir(listing);
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        ASSERT_EQ(fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << relative + "/" + name;
        state[relative + "/" + name] = StateOf(folder, name.c_str(), st);
        if (S_ISDIR(st.st_mode)) {
            int inner = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(inner, 0) << relative + "/" + name;
            AddState(inner, relative + "/" + name, state);
            close(inner);
        }
    }
    closedir(dir);
}

// The state of `root` and of everything below it, by relative path ("."
// for `root`, "./a/b" below it). It goes into folders where other file
// systems are mounted, never through a link.
inline std::map<std::string, std::string> TreeState(const std::string& root) {
    std::map<std::string, std::string> state;
    int folder = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(folder, 0) << root;
    if (folder < 0) return state;
    struct stat st;
    EXPECT_EQ(fstat(folder, &st), 0);
    state["."] = StateOf(AT_FDCWD, root.c_str(), st);
    AddState(folder, ".", state);
    close(folder);
    return state;
}

// The boxes of a dry run's standard error as a run without a terminal
// writes them: its answer lines say "no terminal" where it says "dry run".
inline std::string AsWithoutTerminal(std::string err) {
    for (auto [dry, unattended] : {std::pair<std::string, std::string>{"dry run, ", "no terminal, "},
                                   {"пробный запуск, ", "нет терминала, "}})
        for (std::size_t at; (at = err.find(dry)) != std::string::npos;) err.replace(at, dry.size(), unattended);
    return err;
}

// What differs between two states of a tree: each path that one of them
// lacks or holds otherwise, with both states; empty when they are equal.
inline std::string StateDifferences(const std::map<std::string, std::string>& before,
                                    const std::map<std::string, std::string>& after) {
    std::string shown;
    std::size_t listed = 0;
    auto show = [&](const std::string& path, const std::string* was, const std::string* is) {
        if (++listed > 20) return;
        shown += path + "\n  before: " + (was ? *was : "(absent)") + "\n  after:  " + (is ? *is : "(absent)") + "\n";
    };
    for (const auto& [path, state] : before) {
        auto now = after.find(path);
        if (now == after.end())
            show(path, &state, nullptr);
        else if (now->second != state)
            show(path, &state, &now->second);
    }
    for (const auto& [path, state] : after)
        if (before.find(path) == before.end()) show(path, nullptr, &state);
    if (listed > 20) shown += std::to_string(listed - 20) + " more\n";
    return shown;
}

// ---- A run stopped at system calls ------------------------------------------

// The entry of a system call the run is to meet on its way: `call` (a SYS_
// number) on `name` (its second argument) in the folder `folder` (its first,
// a descriptor), the `nth` such call since the pause before; with `flags`,
// only a call whose third argument has all of them (openat). There the test
// runs `act` before the kernel carries the call out.
struct CallPause {
    long call;
    std::string folder;
    std::string name;
    unsigned nth;
    long flags;
    std::function<void()> act;
};

// Runs the binary with `args` (no terminal, standard input from /dev/null),
// stopping at each pause in its order; released once the last is met. How
// many pauses were met.
inline std::size_t RunPausingAtCalls(const std::vector<std::string>& args, const std::vector<CallPause>& pauses,
                                     RunResult* run) {
    std::size_t met = 0;
    unsigned seen = 0;
    TracedRun r = RunAcloneTraced(args, [&](const TracedCall& call) {
        if (met == pauses.size()) return TraceStep::Release;
        const CallPause& next = pauses[met];
        if (call.returning || call.number != next.call) return TraceStep::Go;
        if (next.flags != 0 && (static_cast<long>(call.args[2]) & next.flags) != next.flags) return TraceStep::Go;
        if (TracedText(call.pid, call.args[1]) != next.name) return TraceStep::Go;
        if (TracedDescriptor(call.pid, static_cast<int>(call.args[0])) != next.folder) return TraceStep::Go;
        if (++seen < next.nth) return TraceStep::Go;
        seen = 0;
        ++met;
        if (next.act) next.act();
        return met == pauses.size() ? TraceStep::Release : TraceStep::Go;
    });
    *run = r.run;
    return met;
}

// ---- A run on a pseudo-terminal, driven step by step -----------------------

// Wait until `waitFor` was shown (after the previous step's text), then run
// `act` (the test changes the file system while the box waits), then type
// `send`.
struct BoxStep {
    std::string waitFor;
    std::function<void()> act;
    std::string send;
};

// Starts the binary with `args` in `folder` on a new terminal of 50 lines
// of 200 columns, in the C.UTF-8 locale: its pid, and the terminal's master
// side in *master; -1 after a failure of the test.
inline pid_t StartOnTerminal(const std::string& folder, const std::vector<std::string>& args, int* master) {
    std::vector<std::string> argv = {AcloneBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    struct winsize size = {};
    size.ws_row = 50;
    size.ws_col = 200;
    std::fflush(nullptr);  // nothing buffered here is written again by the child
    pid_t pid = forkpty(master, nullptr, nullptr, &size);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        setenv("LC_ALL", "C.UTF-8", 1);
        execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

struct TerminalRun {
    int status = -1;
    bool timedOut = false;
    std::size_t stepsDone = 0;
    std::string shown;  // the transcript, carriage returns removed
};

inline TerminalRun RunOnTerminal(const std::string& folder, const std::vector<std::string>& args,
                                 const std::vector<BoxStep>& steps, int timeoutSeconds = 120) {
    TerminalRun result;
    int master = -1;
    pid_t pid = StartOnTerminal(folder, args, &master);
    if (pid < 0) return result;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::string transcript;
    std::size_t searchFrom = 0;
    std::size_t step = 0;
    bool ended = false;
    while (!ended) {
        // Act on every step whose text is there.
        while (step < steps.size()) {
            std::string clean;
            for (char c : transcript)
                if (c != '\r') clean += c;
            std::size_t at = clean.find(steps[step].waitFor, searchFrom);
            if (at == std::string::npos) break;
            searchFrom = at + steps[step].waitFor.size();
            if (steps[step].act) steps[step].act();
            if (!steps[step].send.empty() &&
                write(master, steps[step].send.data(), steps[step].send.size()) < 0)
                ADD_FAILURE() << "write to the terminal: " << std::strerror(errno);
            ++step;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd p = {master, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (ready <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            transcript.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            ended = true;  // EIO: the program has ended and the terminal closed
    }
    if (result.timedOut) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the run was killed after " << timeoutSeconds << " s";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.stepsDone = step;
    for (char c : transcript)
        if (c != '\r') result.shown += c;
    return result;
}

// ---- A run on a pseudo-terminal whose every box is answered ----------------

// A box the run is to meet on its way: when a box shows `text`, `act` runs
// (the test changes or looks at the file system while the box waits), then
// the box gets `answer`, or, with `kill`, the run is killed right there.
struct Pause {
    std::string text;
    std::function<void()> act;
    std::string answer;
    bool kill = false;
};

struct AnsweredRun {
    int status = -1;  // the exit status; 128 + signal when killed
    bool timedOut = false;
    std::size_t pausesMet = 0;
    std::vector<std::string> otherBoxes;  // every box answered with Enter, as shown
    std::string shown;                    // the transcript, carriage returns removed
};

// Runs the binary with `args` on a terminal, in `folder`. The pauses are met
// in their order: a box whose text holds the next pause's text gets that
// pause; every other box is answered with Enter, its default button (OK, or
// No to the overwrite question), so that no box the test did not foresee can
// hold the run.
inline AnsweredRun RunAnsweringBoxes(const std::string& folder, const std::vector<std::string>& args,
                                     const std::vector<Pause>& pauses, int timeoutSeconds = 60) {
    AnsweredRun result;
    int master = -1;
    pid_t pid = StartOnTerminal(folder, args, &master);
    if (pid < 0) return result;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::string& shown = result.shown;
    std::size_t answeredUpTo = 0;  // no prompt before this point is left unanswered
    bool killed = false;
    for (bool ended = false; !ended;) {
        // Every prompt shown in full ("... Enter for OK: ") gets its answer.
        while (!killed) {
            std::size_t at = shown.find("Enter for ", answeredUpTo);
            std::size_t colon = at == std::string::npos ? at : shown.find(": ", at);
            if (colon == std::string::npos) break;
            std::size_t header = shown.rfind("\n== Aclone", at);
            std::size_t from = header == std::string::npos || header < answeredUpTo ? answeredUpTo : header;
            std::string box = shown.substr(from, colon + 2 - from);
            answeredUpTo = colon + 2;
            std::string answer = "\n";
            if (result.pausesMet < pauses.size() && box.find(pauses[result.pausesMet].text) != std::string::npos) {
                const Pause& pause = pauses[result.pausesMet++];
                if (pause.act) pause.act();
                if (pause.kill) {
                    kill(pid, SIGKILL);
                    killed = true;
                    break;
                }
                answer = pause.answer;
            } else {
                result.otherBoxes.push_back(box);
            }
            if (write(master, answer.data(), answer.size()) < 0)
                ADD_FAILURE() << "write to the terminal: " << std::strerror(errno);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != '\r') shown += buf[i];
        } else if (n == 0 || errno != EINTR) {
            ended = true;  // EIO: the program has ended and the terminal closed
        }
    }
    if (result.timedOut) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the run was killed after " << timeoutSeconds << " s; transcript:\n" << shown;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A run of the program in this process (its arguments as the shell gives
// them, "aclone" first), held where its copy passes end, at the flush of
// the destination: there `atFlush` acts, and from then on the uses of each
// call are counted. Whether it was held, its status, and how many times the
// rights passes read a descriptor (GetFileSecurityW).
struct HeldRun {
    bool held = false;
    DWORD status = 0;
    unsigned rightsReads = 0;
};

inline HeldRun RunHeldAtTheFlush(std::vector<std::string> args, const std::function<void()>& atFlush) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    HeldRun run;
    RunStateScope state(false);
    SlashSwitches = false;
    SeamPause(SeamCall::FlushFileBuffers, u"", [&] {
        run.held = true;
        if (atFlush) atFlush();
        SeamCountUses();
    });
    run.status = RunMain(static_cast<int>(args.size()), argv.data());
    run.rightsReads = SeamUses(SeamCall::GetFileSecurityW);
    SeamReset();
    SlashSwitches = true;
    return run;
}

}  // namespace aclone::test::faults
