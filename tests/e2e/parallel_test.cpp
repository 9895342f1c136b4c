// Many files copied at once are the run of one file after the other: for a
// table of trees and switch sets (conflicts, errors skipped and aborting,
// the overwrite question answered on a terminal, Cancel, hard links, files
// that change while the run waits for an answer), the binary runs once with
// -t:1 and once with -t:8 on two trees made the same way, and the two runs
// must give the same exit code, the same log or terminal text byte for byte
// and the same destination tree (names, kinds, modes, owners, times, link
// counts, data, extended attributes).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mounts.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// The argument that names the log of a run in `dir`.
std::string LogArgument(const TempDir& dir) {
    std::string argument(">");
    argument.append(dir.path()).append("/log");
    return argument;
}


std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The terminal's transcript without the time and rate of the run's summary
// (the last thing on the terminal), which one worker and many take as they
// go; the counts and the amount written stay.
std::string WithoutSummaryTime(std::string text) {
    std::size_t at = text.rfind(" written in ");
    if (at == std::string::npos) return text;
    std::size_t end = text.find('\n', at);
    return text.replace(at, (end == std::string::npos ? text.size() : end) - at, " written in <time>");
}

// The times every item of a tree is given: an hour ago read, two hours ago
// changed (so that reading it leaves its access time alone), the same for
// every tree of the test process.
struct timeval Ago(int hours) {
    static const time_t now = time(nullptr);
    struct timeval tv;
    tv.tv_sec = now - hours * 3600;
    tv.tv_usec = 123456;
    return tv;
}

void SetTimes(const std::string& path) {
    struct timeval times[2] = {Ago(1), Ago(2)};
    ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// Gives every item below `root` (deepest first) and `root` itself its times.
void SetTreeTimes(const std::string& root) {
    DIR* dir = opendir(root.c_str());
    ASSERT_NE(dir, nullptr) << root;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = root + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) SetTreeTimes(path);
        else SetTimes(path);
    }
    closedir(dir);
    SetTimes(root);
}

void Attribute(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

void Make(const std::string& path, const std::string& data, mode_t mode = 0644) {
    WriteFileBytes(path, data);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void Folder(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

std::string Bytes(std::size_t n, char seed) {
    std::string s(n, 0);
    unsigned x = static_cast<unsigned char>(seed) * 2654435761u;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Everything of a tree that a copy carries, one line per item in the order
// of the sorted names: kind, mode, owner, times, link count and the first
// name of the same file, size, data and extended attributes. The access
// time only of files, and with `accessTimes` (listing a folder, reading a
// link and reading a source change theirs).
void Describe(const std::string& root, const std::string& rel, bool accessTimes, std::map<ino_t, std::string>& inodes,
              std::string& out) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        out += rel + " missing\n";
        return;
    }
    out += (rel.empty() ? "." : rel) + " mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) +
           ":" + std::to_string(st.st_gid);
    // (The destination folder itself keeps the times of the run.)
    if (!rel.empty()) out += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (accessTimes && S_ISREG(st.st_mode))
        out += " atime " + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
        out += " links " + std::to_string(st.st_nlink);
        auto [it, fresh] = inodes.emplace(st.st_ino, rel);
        if (!fresh) out += " same as " + it->second;
        int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW);
        std::string data;
        char chunk[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;) data.append(chunk, static_cast<std::size_t>(n));
        if (fd >= 0) close(fd);
        std::size_t hash = std::hash<std::string>()(data);
        out += " size " + std::to_string(data.size()) + " data " + std::to_string(hash);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        out += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    char names[65536];
    ssize_t listed = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    for (ssize_t at = 0; at < listed;) {
        std::string name = names + at;
        at += static_cast<ssize_t>(name.size()) + 1;
        char value[65536];
        ssize_t n = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        attributes.push_back(name + "=" + std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    std::sort(attributes.begin(), attributes.end());
    for (const std::string& a : attributes) out += " [" + a + "]";
    out += "\n";
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> children;
    for (const Entry& e : Entries(path)) children.push_back(e.name);
    std::sort(children.begin(), children.end());
    for (const std::string& child : children)
        Describe(root, rel.empty() ? child : rel + "/" + child, accessTimes, inodes, out);
}

std::string Describe(const std::string& root, bool accessTimes) {
    std::map<ino_t, std::string> inodes;
    std::string out;
    Describe(root, "", accessTimes, inodes, out);
    return out;
}

// A description without its times (`folders`: only those of folders).
std::string WithoutTimes(std::string text, bool folders) {
    for (const char* field : {" mtime ", " atime "})
        for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
            std::size_t line = text.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            if (folders && text.find(" mode 16877 ", line) != text.find(" mode ", line)) continue;
            std::size_t end = text.find_first_of(" \n", at + std::strlen(field));
            text.erase(at, end - at);
        }
    return text;
}

// The first line where two descriptions differ, for the failure message.
std::string FirstDifference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    std::size_t start = a.rfind('\n', at == 0 ? 0 : at - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return "first difference:\n  " + a.substr(start, a.find('\n', at) - start) + "\n  " +
           b.substr(start, b.find('\n', at) - start);
}

// Clears the immutable flag of every folder below `root`, so that the tree
// can be removed.
void Unfreeze(const std::string& root) {
    std::vector<std::string> argv = {"chattr", "-R", "-i", root};
    RunProgram(argv);
}

// ---- The trees ---------------------------------------------------------------

// Files of every size the run handles (none, small, a megabyte, and with
// `large` one larger than a copy made ahead), a link, a FIFO, attributes, an
// ACL, owners and modes, folders three deep.
void Files(const std::string& src, bool large) {
    Make(src + "/empty", "");
    for (int i = 0; i < 40; ++i) Make(src + "/f" + std::to_string(i), Bytes(1 + 97 * i, static_cast<char>(i)));
    Make(src + "/mega", Bytes(1 << 20, 'm'));
    if (large) Make(src + "/large", Bytes(9 << 20, 'l'));
    Make(src + "/private", "p", 0600);
    Make(src + "/program", "#!/bin/sh\n", 04755);
    Make(src + "/theirs", "t", 0640);
    ASSERT_EQ(chown((src + "/theirs").c_str(), UnprivilegedId, UnprivilegedId), 0);
    Attribute(src + "/f3", "user.note", "three");
    Attribute(src + "/f4", "user.DOSATTRIB", "0x21");
    Make(src + "/acl", "acl");
    ASSERT_EQ(RunProgram({"setfacl", "-m", "u:65534:rw", src + "/acl"}).status, 0);
    ASSERT_EQ(symlink("f1", (src + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
    Folder(src + "/a");
    Folder(src + "/a/b");
    Folder(src + "/a/b/c");
    for (const char* sub : {"/a", "/a/b", "/a/b/c"})
        for (int i = 0; i < 12; ++i) Make(src + sub + "/g" + std::to_string(i), Bytes(300 + i, static_cast<char>(i + 50)));
}

void Mixed(const std::string& src, const std::string&) {
    Files(src, true);
}

// One file with three names in three folders, one with two in one folder.
void Linked(const std::string& src, const std::string& dst) {
    Mixed(src, dst);
    ASSERT_EQ(link((src + "/f1").c_str(), (src + "/a/f1-again").c_str()), 0);
    ASSERT_EQ(link((src + "/f1").c_str(), (src + "/a/b/f1-third").c_str()), 0);
    ASSERT_EQ(link((src + "/f2").c_str(), (src + "/f2-again").c_str()), 0);
}

// What stands at the destination already: half of the files (other data), a
// folder where the source has a file and a file where it has a folder.
void Occupied(const std::string& src, const std::string& dst) {
    Mixed(src, dst);
    for (int i = 0; i < 40; i += 2) Make(dst + "/f" + std::to_string(i), "old");
    Folder(dst + "/f5");
    Make(dst + "/f5/inside", "in the way");
    Folder(dst + "/a");
    Make(dst + "/a/b", "a file in the way");
}

// A destination folder into which nothing can be copied (made immutable
// once the trees have their times).
void Frozen(const std::string& src, const std::string& dst) {
    Mixed(src, dst);
    Folder(dst + "/a");
    Folder(dst + "/a/b");
    Make(dst + "/a/b/g3", "old");
}

void Freeze(const std::string& dst) {
    ASSERT_EQ(RunProgram({"chattr", "+i", dst + "/a/b"}).status, 0);
}

// Three files that stand at the destination, so that the question is asked
// three times, in the source's listing order.
void Questions(const std::string& src, const std::string& dst) {
    Files(src, false);  // (a long copy would show its progress on the terminal)
    for (const char* name : {"/f7", "/f20", "/f33"}) Make(dst + name, "old");
}

// The first file of the listing stands at the destination: while its
// question waits for an answer, the files after it change.
void Changing(const std::string& src, const std::string& dst) {
    for (int i = 0; i < 30; ++i) Make(src + "/c" + std::to_string(i), Bytes(2000, static_cast<char>(i)));
    Make(dst + "/" + Entries(src).front().name, "old");
}

// The changes made while the question waits: new data of the same size, more
// data, new permission bits, a new attribute, another file renamed over it,
// and a file that became a folder.
void Change(const std::string& src) {
    std::vector<Entry> entries = Entries(src);
    for (std::size_t i = 1; i + 1 < entries.size() && i <= 12; ++i) {
        std::string path = src + "/" + entries[i].name;
        switch (i % 6) {
            case 0: Make(path, Bytes(2000, 'n')); break;
            case 1: {
                int fd = open(path.c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(write(fd, "more", 4), 4);
                close(fd);
                break;
            }
            case 2: ASSERT_EQ(chmod(path.c_str(), 0604), 0); break;
            case 3: Attribute(path, "user.late", "yes"); break;
            case 4:
                Make(src + "/replacement", "renamed over it");
                ASSERT_EQ(rename((src + "/replacement").c_str(), path.c_str()), 0);
                break;
            case 5:
                ASSERT_EQ(unlink(path.c_str()), 0);
                Folder(path);
                break;
        }
    }
}

struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> build;
    std::vector<std::string> switches;
    std::vector<std::string> answers;  // on a terminal: the answers to the questions, in order
    bool change = false;               // Change() the source at the first question
    bool freeze = false;               // Freeze() the destination
    bool stops = false;                // the run stops: the folders it was in keep the times of the run
};

// One run of a case with `workers`, in a tree of its own; every path is
// shown as <dir>.
struct Outcome {
    int status = -1;
    std::string shown;  // the log, or what the terminal showed
    std::string tree;
    std::string source;
    std::string stale;  // files whose copy is not what the source holds at the end
};

// The regular files of `src` whose copy in `dst` differs from them in data,
// permission bits or attributes.
std::string Stale(const std::string& src, const std::string& dst) {
    std::string stale;
    for (const Entry& e : Entries(src)) {
        struct stat a;
        struct stat b;
        std::string from = src + "/" + e.name;
        std::string to = dst + "/" + e.name;
        if (lstat(from.c_str(), &a) != 0 || !S_ISREG(a.st_mode)) continue;
        char value[16] = {};
        bool late = lgetxattr(from.c_str(), "user.late", value, sizeof value) > 0;
        bool copiedLate = lgetxattr(to.c_str(), "user.late", value, sizeof value) > 0;
        if (lstat(to.c_str(), &b) != 0 || (a.st_mode & 07777) != (b.st_mode & 07777) || late != copiedLate ||
            ReadFileBytes(from) != ReadFileBytes(to))
            stale += e.name + " ";
    }
    return stale;
}

Outcome RunCase(const Case& c, const char* workers) {
    Outcome o;
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    c.build(src, dst);
    SetTreeTimes(src);
    SetTreeTimes(dst);
    if (c.freeze) Freeze(dst);
    // Settled for a moment, as a tree that was not just written: its files
    // are copied ahead of their turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> arguments = {"-l:e", workers};
    arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
    arguments.push_back(src);
    arguments.push_back(dst);
    if (c.answers.empty()) {
        arguments.push_back(LogArgument(dir));
        RunResult r = RunAclone(arguments);
        o.status = r.status;
        o.shown = ReadFileBytes(dir / "log") + r.out + r.err;
    } else {
        std::vector<PtyStep> steps;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            PtyStep step{"Answer Y, N or C, Enter for No: ", c.answers[i] + "\n"};
            if (i == 0 && c.change)
                step.atPrompt = [&src] {
                    // The files after the first one are copied ahead meanwhile.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    Change(src);
                };
            steps.push_back(step);
        }
        arguments.insert(arguments.begin(), AcloneBinary());
        PtyOptions options;
        options.environment = {"LC_ALL=C.UTF-8"};
        PtyResult r = RunOnPty(arguments, steps, options);
        EXPECT_FALSE(r.timedOut) << c.name << " " << workers;
        EXPECT_EQ(r.stepsDone, steps.size()) << c.name << " " << workers << "\n" << r.transcript;
        o.status = r.status;
        o.shown = WithoutSummaryTime(WithoutCarriageReturns(r.transcript));
    }
    Unfreeze(dst);
    o.tree = Describe(dst, true);
    o.source = Describe(src, false);
    if (c.change) {
        o.stale = Stale(src, dst);
        o.tree = WithoutTimes(o.tree, false);
    }
    if (c.stops) o.tree = WithoutTimes(o.tree, true);
    o.shown = ReplaceAll(ReplaceAll(o.shown, Win(dir.path()), "<dir>"), dir.path(), "<dir>");
    return o;
}

TEST(Parallel, ManyFilesAtOnceAreTheRunOfOneAfterTheOther) {
    SKIP_UNLESS_ROOT("owners, ACLs and immutable folders need root");
    const std::vector<Case> cases = {
        {.name = "a mixed tree", .build = Mixed, .switches = {"-b:c"}, .answers = {}},
        {.name = "a mixed tree, rights carried", .build = Mixed, .switches = {"-b:c", "-r"}, .answers = {}},
        {.name = "hard links", .build = Linked, .switches = {"-b:c"}, .answers = {}},
        {.name = "conflicts, overwrite always", .build = Occupied, .switches = {"-o:y", "-b:c"}, .answers = {}},
        {.name = "conflicts, overwrite never", .build = Occupied, .switches = {"-o:n", "-b:c"}, .answers = {}},
        {.name = "conflicts that abort", .build = Occupied, .switches = {"-o:y", "-b:a"}, .answers = {},
         .change = false, .freeze = false, .stops = true},
        {.name = "errors skipped", .build = Frozen, .switches = {"-o:y", "-b:c"}, .answers = {}, .change = false,
         .freeze = true},
        {.name = "errors that abort", .build = Frozen, .switches = {"-o:y", "-b:a"}, .answers = {}, .change = false,
         .freeze = true, .stops = true},
        {.name = "questions answered", .build = Questions, .switches = {"-b:c"}, .answers = {"y", "n", "y"}},
        {.name = "Cancel at the second question", .build = Questions, .switches = {"-b:c"}, .answers = {"y", "c"},
         .change = false, .freeze = false, .stops = true},
        // (The changes take the time they are made: the trees are compared
        // for what the copies hold.)
        {.name = "files that change while a question waits", .build = Changing, .switches = {"-b:c"}, .answers = {"y"},
         .change = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome one = RunCase(c, "-t:1");
        Outcome many = RunCase(c, "-t:8");
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.shown, one.shown);
        EXPECT_TRUE(many.tree == one.tree) << FirstDifference(many.tree, one.tree);
        if (!c.change) {
            EXPECT_TRUE(many.source == one.source) << FirstDifference(many.source, one.source);
        }
        EXPECT_EQ(one.stale, "");
        EXPECT_EQ(many.stale, "");
        // Not a run that did nothing: the log names copies.
        EXPECT_NE(one.shown.find(" => "), std::string::npos) << one.shown;
    }
}

// A run that stops at an item leaves on disk what its lines name, and
// nothing of what comes after it, with one worker or many.
TEST(Parallel, AnAbortLeavesNothingAfterItsItem) {
    SKIP_UNLESS_ROOT("immutable folders need root");
    for (const char* workers : {"-t:1", "-t:8"}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        Frozen(src, dst);
        SetTreeTimes(src);
        Freeze(dst);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RunResult r = RunAclone({"-l:e", workers, "-o:y", "-b:a", src, dst, LogArgument(dir)});
        std::string log = ReadFileBytes(dir / "log");
        EXPECT_NE(r.status, 0) << log;
        ASSERT_NE(log.find("operation aborted"), std::string::npos) << log;
        Unfreeze(dst);
        // Every item at the destination was there before or has its line.
        std::vector<std::string> missing;
        std::function<void(const std::string&)> visit = [&](const std::string& rel) {
            for (const Entry& e : Entries(dst + rel)) {
                std::string item = rel;
                item.append("/").append(e.name);
                bool before = item == "/a" || item == "/a/b" || item == "/a/b/g3";
                std::string named(" => ");
                named.append(Win(dst + item));
                if (!before && log.find(named) == std::string::npos) missing.push_back(item);
                if (e.folder) visit(item);
            }
        };
        visit("");
        EXPECT_TRUE(missing.empty()) << "on disk without a line: " << missing.front() << "\n" << log;
    }
}

// A destination volume that runs full: the copies made ahead hold room that
// a file copied in its turn then needs; the run gives it back and ends as
// it ends with one file after the other, at the same file.
TEST(Parallel, AVolumeRunsFullAtTheSameFile) {
    SKIP_UNLESS_ROOT("mounting needs root");
    std::vector<std::string> shown;
    std::vector<std::string> trees;
    for (const char* workers : {"-t:1", "-t:8"}) {
        SCOPED_TRACE(workers);
        ScratchMount volume(MountKind::Ext4, 24 << 20);
        if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
        TempDir dir;
        std::string src = dir / "src";
        std::string dst = volume / "dst";
        Folder(src);
        Folder(dst);
        for (int i = 0; i < 40; ++i) Make(src + "/m" + std::to_string(i), Bytes((1 << 20) - 4096 * i, static_cast<char>(i)));
        SetTreeTimes(src);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RunResult r = RunAclone({"-l:e", workers, "-b:c", src, dst, LogArgument(dir)});
        std::string log = ReadFileBytes(dir / "log");
        EXPECT_NE(log.find("System error 000112 while processing "), std::string::npos) << log;
        shown.push_back(std::to_string(r.status) + "\n" +
                        ReplaceAll(ReplaceAll(log, Win(dir.path()), "<dir>"), Win(volume.path()), "<volume>"));
        trees.push_back(Describe(dst, true));
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], shown[0]);
    EXPECT_TRUE(trees[1] == trees[0]) << FirstDifference(trees[1], trees[0]);
}

}  // namespace
}  // namespace aclone::test
