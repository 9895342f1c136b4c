// Many files copied at once are the run of one file after the other: for a
// table of trees and switch sets (conflicts, errors skipped and aborting,
// the overwrite question and error boxes answered on a terminal, Cancel,
// hard links, files that change while the run waits for an answer, wide and
// deep trees, update passes with and without -m and -c, items left out with
// -x, a folder an unprivileged run cannot list), the binary runs once with
// -t:1 and once with -t:8 on two trees made the same way, and the two runs
// must give the same exit code, the same log or terminal text byte for byte
// and the same destination tree (names, kinds, modes, owners, times, link
// counts, data, extended attributes).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

#include "main/run.h"
#include "state/settings.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"
#include "support/trace.h"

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
        std::vector<char> chunk(65536);  // (on the heap: the walk of a deep tree recurses)
        for (ssize_t n; fd >= 0 && (n = read(fd, chunk.data(), chunk.size())) > 0;)
            data.append(chunk.data(), static_cast<std::size_t>(n));
        if (fd >= 0) close(fd);
        std::size_t hash = std::hash<std::string>()(data);
        out += " size " + std::to_string(data.size()) + " data " + std::to_string(hash);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        out += " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    std::vector<char> names(65536);
    std::vector<char> value(65536);
    ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::string> attributes;
    for (ssize_t at = 0; at < listed;) {
        std::string name = names.data() + at;
        at += static_cast<ssize_t>(name.size()) + 1;
        ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        attributes.push_back(name + "=" + std::string(value.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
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
            if (folders && !S_ISDIR(std::stoul(text.substr(text.find(" mode ", line) + 6)))) continue;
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

// One folder of three thousand small files.
void Wide(const std::string& src, const std::string&) {
    for (int i = 0; i < 3000; ++i) Make(src + "/w" + std::to_string(i), Bytes(1 + i % 200, static_cast<char>(i)));
}

// Two hundred folders of three files each.
void ManyFolders(const std::string& src, const std::string&) {
    for (int i = 0; i < 200; ++i) {
        std::string folder = src + "/d" + std::to_string(i);
        Folder(folder);
        for (int j = 0; j < 3; ++j) Make(folder + "/f" + std::to_string(j), Bytes(50 + i + j, static_cast<char>(i + j)));
    }
}

// A chain of three hundred folders, a file on every level and two on every
// tenth, a link on every fiftieth.
void Deep(const std::string& src, const std::string&) {
    std::string folder = src;
    for (int level = 0; level < 300; ++level) {
        folder += "/l" + std::to_string(level);
        Folder(folder);
        Make(folder + "/f", Bytes(10 + level, static_cast<char>(level)));
        if (level % 10 == 0) Make(folder + "/g", Bytes(1000 + level, static_cast<char>(level + 1)));
        if (level % 50 == 0) {
            ASSERT_EQ(symlink("f", (folder + "/link").c_str()), 0);
        }
    }
}

// Many folders at a few levels, so that the copies made ahead span folders:
// leaf folders, folders with folders in them, empty ones, one with more
// files than are announced at once and one with more than the whole window.
void Forest(const std::string& src, const std::string&) {
    for (int i = 0; i < 5; ++i) Make(src + "/r" + std::to_string(i), Bytes(100 + i, static_cast<char>(i)));
    for (int i = 0; i < 24; ++i) {
        std::string folder = src + "/t" + std::to_string(i);
        Folder(folder);
        for (int j = 0; j < 4; ++j) Make(folder + "/f" + std::to_string(j), Bytes(60 + 7 * i + j, static_cast<char>(i * 5 + j)));
        if (i % 3 == 0)
            for (int k = 0; k < 2; ++k) {
                std::string below = folder + "/s" + std::to_string(k);
                Folder(below);
                for (int j = 0; j < 3; ++j) Make(below + "/g" + std::to_string(j), Bytes(90 + i + j + k, static_cast<char>(i + j + k)));
            }
        if (i % 7 == 0) Folder(folder + "/empty");
    }
    Folder(src + "/many");
    for (int j = 0; j < 60; ++j) Make(src + "/many/m" + std::to_string(j), Bytes(30 + j, static_cast<char>(j)));
    Folder(src + "/most");
    for (int j = 0; j < 260; ++j) Make(src + "/most/n" + std::to_string(j), Bytes(20 + j % 50, static_cast<char>(j)));
    Folder(src + "/t5/s9");
    Folder(src + "/t5/s9/deep");
    Make(src + "/t5/s9/deep/d", "deep");
}

// An old copy of the forest: half of its files hold other data, some of its
// folders are missing (made by the run) and it has names the source lacks.
void OldForest(const std::string& src, const std::string& dst) {
    Forest(src, dst);
    Forest(dst, dst);
    for (int i = 0; i < 24; i += 2) Make(dst + "/t" + std::to_string(i) + "/f1", "old");
    for (int i : {1, 4, 8, 13, 21}) ASSERT_EQ(RunProgram({"rm", "-r", dst + "/t" + std::to_string(i)}).status, 0);
    ASSERT_EQ(RunProgram({"rm", "-r", dst + "/many"}).status, 0);
    Make(dst + "/t2/stale", "stale");
    Folder(dst + "/t3/stale");
    Make(dst + "/t3/stale/inside", "stale");
    Folder(dst + "/gone");
    Make(dst + "/gone/x", "x");
}

// The forest copied, then changed at the source: new folders (made by the
// run), new files in old folders, files of new sizes.
void ChangedForest(const std::string& src, const std::string& dst) {
    Forest(src, dst);
    Forest(dst, dst);
    for (int i = 0; i < 4; ++i) {
        std::string folder = src + "/new" + std::to_string(i);
        Folder(folder);
        for (int j = 0; j < 5; ++j) Make(folder + "/n" + std::to_string(j), Bytes(40 + i + j, static_cast<char>(i + j)));
    }
    Make(src + "/t7/f2", Bytes(5000, 'c'));
    Make(src + "/t9/added", Bytes(77, 'a'));
    ASSERT_EQ(RunProgram({"rm", "-r", dst + "/t10", dst + "/t11"}).status, 0);
}

// The overwrite question for two files, and error boxes for what cannot be
// made in a folder of the destination (made immutable once the trees have
// their times).
void Boxes(const std::string& src, const std::string& dst) {
    Files(src, false);
    for (const char* name : {"/f7", "/f20"}) Make(dst + name, "old");
    Folder(src + "/locked");
    for (const char* name : {"/x", "/y"}) Make(src + "/locked" + name, name);
    Folder(dst + "/locked");
}

void FreezeLocked(const std::string&, const std::string& dst) {
    ASSERT_EQ(RunProgram({"chattr", "+i", dst + "/locked"}).status, 0);
}

// The tree of Files() at both ends, without the large file; the copy's
// files are current by size and time once the trees have their times.
void Copied(const std::string& src, const std::string& dst) {
    Files(src, false);
    Files(dst, false);
}

// A copy whose source changed since: files of new sizes, files removed and
// added, a folder added, kinds changed (a file that became a folder and one
// that became a link, a folder that became a file, a link that became a
// file), and (in TouchChanged) a file with a new time alone.
void ChangedCopy(const std::string& src, const std::string& dst) {
    Copied(src, dst);
    Make(src + "/f5", Bytes(4000, 'x'));
    Make(src + "/a/g6", "shorter");
    for (const char* name : {"/f8", "/f30", "/a/g2", "/a/b/c/g11"}) ASSERT_EQ(unlink((src + name).c_str()), 0);
    Make(src + "/new", Bytes(777, 'n'));
    Make(src + "/a/b/new", Bytes(778, 'n'));
    Folder(src + "/fresh");
    for (const char* name : {"/one", "/two"}) Make(src + "/fresh" + name, name);
    ASSERT_EQ(unlink((src + "/f9").c_str()), 0);
    Folder(src + "/f9");
    Make(src + "/f9/inside", "now a folder");
    ASSERT_EQ(unlink((src + "/f10").c_str()), 0);
    ASSERT_EQ(symlink("f11", (src + "/f10").c_str()), 0);
    ASSERT_EQ(RunProgram({"rm", "-r", src + "/a/b/c"}).status, 0);
    Make(src + "/a/b/c", "now a file");
    ASSERT_EQ(unlink((src + "/link").c_str()), 0);
    Make(src + "/link", "now a file");
}

void TouchChanged(const std::string& src, const std::string&) {
    struct timeval times[2] = {Ago(1), Ago(0)};
    ASSERT_EQ(lutimes((src + "/f12").c_str(), times), 0);
}

// A copy some of whose files differ from the source behind the same size
// and time, one of them left out by -x in the rows that have it.
void SameSizeAndTime(const std::string& src, const std::string& dst) {
    Copied(src, dst);
    for (const char* name : {"/f13", "/f17", "/f27", "/a/g4", "/a/b/c/g9", "/mega"}) {
        std::string data = ReadFileBytes(src + name);
        data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 1);
        Make(dst + name, data);
    }
}

// Several names of one file in different folders at both ends, where the
// copy has some of them: one current name, one current name that is a file
// of its own, and the rest missing; a second file whose copy lost a name.
void LinkedCopy(const std::string& src, const std::string& dst) {
    Copied(src, dst);
    for (const std::string& root : {src, dst}) {
        ASSERT_EQ(link((root + "/f1").c_str(), (root + "/a/f1-again").c_str()), 0);
        ASSERT_EQ(link((root + "/f2").c_str(), (root + "/a/b/f2-again").c_str()), 0);
    }
    for (const char* name : {"/a/b/f1-third", "/a/b/c/f1-fourth"})
        ASSERT_EQ(link((src + "/f1").c_str(), (src + name).c_str()), 0);
    ASSERT_EQ(link((src + "/f2").c_str(), (src + "/f2-again").c_str()), 0);
    Make(dst + "/a/b/f1-third", ReadFileBytes(src + "/f1"));
}

// A source tree of the unprivileged user's, with a folder it may pass but
// not list and one it may not enter, below others it may.
void Unlistable(const std::string& src, const std::string& dst) {
    for (const char* folder : {"/a", "/a/b", "/a/b/shut", "/a/b/shut/below", "/c", "/closed"}) Folder(src + folder);
    for (const char* file : {"/f", "/a/g", "/a/b/h", "/a/b/shut/s", "/a/b/shut/below/t", "/c/i", "/closed/j"})
        Make(src + file, Bytes(100 + std::strlen(file), file[1]));
    for (int i = 0; i < 20; ++i) Make(src + "/a/b/k" + std::to_string(i), Bytes(200 + i, static_cast<char>(i)));
    std::string user = std::to_string(UnprivilegedId);
    ASSERT_EQ(RunProgram({"chown", "-R", user + ":" + user, src, dst}).status, 0);
}

void Shut(const std::string& src, const std::string&) {
    ASSERT_EQ(chmod((src + "/a/b/shut").c_str(), 0311), 0);
    ASSERT_EQ(chmod((src + "/closed").c_str(), 0), 0);
}

struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> build;
    std::vector<std::string> switches;
    std::vector<std::string> answers;  // on a terminal: the answers to the questions, in order
    bool change = false;               // Change() the source at the first question
    bool freeze = false;               // Freeze() the destination
    bool stops = false;                // the run stops: the folders it was in keep the times of the run
    // Called once the trees have their times (a change of time, modes that
    // would keep the test out); may be empty.
    std::function<void(const std::string&, const std::string&)> settle = nullptr;
    bool unprivileged = false;  // the run is the unprivileged user's
    int openFiles = 0;          // the limit of open files of the run (0: the test's own)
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
    if (c.settle) c.settle(src, dst);
    // Settled for a moment, as a tree that was not just written: its files
    // are copied ahead of their turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> arguments = {"-l:e", workers};
    arguments.insert(arguments.end(), c.switches.begin(), c.switches.end());
    arguments.push_back(src);
    arguments.push_back(dst);
    if (c.answers.empty()) {
        arguments.push_back(LogArgument(dir));
        RunOptions options;
        options.openFiles = c.openFiles;
        if (c.unprivileged) {
            options.uid = options.gid = UnprivilegedId;
            EXPECT_EQ(chown(dir.path().c_str(), UnprivilegedId, UnprivilegedId), 0);
        }
        RunResult r = RunAclone(arguments, options);
        o.status = r.status;
        o.shown = ReadFileBytes(dir / "log") + r.out + r.err;
    } else {
        std::vector<PtyStep> steps;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // (The overwrite question and an error box, whichever comes.)
            PtyStep step{"Answer ", c.answers[i] + "\n"};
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
        // What the terminal shows at the end: a status line, drawn or not
        // as the clock has it, is erased before each line.
        std::string screen;
        for (const std::string& line : ScreenLines(r.transcript)) screen += line + "\n";
        o.shown = WithoutSummaryTime(screen);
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

// The runs of a case with one worker and with eight give the same.
void ExpectTheSame(const Case& c) {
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
        // The overwrite question for f7 and f20, the error boxes of the
        // files that cannot be made in the immutable folder: OK to the
        // first, Cancel to the second.
        {.name = "boxes answered", .build = Boxes, .switches = {}, .answers = {"y", "n", "o", "c"}, .change = false,
         .freeze = false, .stops = true, .settle = FreezeLocked},
        {.name = "hard links, update", .build = LinkedCopy, .switches = {"-o:u", "-b:c"}, .answers = {}},
        {.name = "hard links, update and mirror", .build = LinkedCopy, .switches = {"-o:u", "-m", "-b:c"},
         .answers = {}},
        {.name = "an update and mirror pass over a changed copy", .build = ChangedCopy,
         .switches = {"-o:u", "-m", "-b:c"}, .answers = {}, .change = false, .freeze = false, .stops = false,
         .settle = TouchChanged},
        {.name = "update with comparison, files that differ behind the same size and time", .build = SameSizeAndTime,
         .switches = {"-o:u", "-c", "-b:c"}, .answers = {}},
        {.name = "update with comparison and mirror, items left out", .build = SameSizeAndTime,
         .switches = {"-o:u", "-c", "-m", "-x:f1?", "-x:a\\b\\c", "-b:c"}, .answers = {}},
        {.name = "items left out of a mixed tree", .build = Mixed, .switches = {"-x:*1", "-x:a\\b", "-x:fifo", "-b:c"},
         .answers = {}},
    };
    for (const Case& c : cases) ExpectTheSame(c);
}

// Wide and deep trees: the order of the lines is the order of the walk,
// however many files are copied ahead.
TEST(Parallel, WideAndDeepTreesAreTheRunOfOneAfterTheOther) {
    SKIP_UNLESS_ROOT("the trees are given owners by root");
    const std::vector<Case> cases = {
        {.name = "one folder of three thousand files", .build = Wide, .switches = {"-b:c"}, .answers = {}},
        {.name = "many folders of few files", .build = ManyFolders, .switches = {"-b:c"}, .answers = {}},
        {.name = "a chain of three hundred folders", .build = Deep, .switches = {"-b:c"}, .answers = {}},
        {.name = "a chain of three hundred folders, rights carried, mirror", .build = Deep,
         .switches = {"-r", "-m", "-b:c"}, .answers = {}},
        {.name = "a forest of folders", .build = Forest, .switches = {"-b:c"}, .answers = {}},
        {.name = "a forest of folders, rights carried", .build = Forest, .switches = {"-r", "-b:c"}, .answers = {}},
        {.name = "a forest over an old copy, overwrite always", .build = OldForest, .switches = {"-o:y", "-b:c"},
         .answers = {}},
        {.name = "a forest over an old copy, overwrite always, mirror", .build = OldForest,
         .switches = {"-o:y", "-m", "-b:c"}, .answers = {}},
        {.name = "a changed forest, update", .build = ChangedForest, .switches = {"-o:u", "-b:c"}, .answers = {}},
        {.name = "a changed forest, update and mirror", .build = ChangedForest, .switches = {"-o:u", "-m", "-b:c"},
         .answers = {}},
        {.name = "a forest of folders, few open files", .build = Forest, .switches = {"-b:c"}, .answers = {},
         .change = false, .freeze = false, .stops = false, .settle = nullptr, .unprivileged = false,
         .openFiles = 256},
        {.name = "many folders of few files, few open files", .build = ManyFolders, .switches = {"-b:c"},
         .answers = {}, .change = false, .freeze = false, .stops = false, .settle = nullptr,
         .unprivileged = false, .openFiles = 256},
    };
    for (const Case& c : cases) ExpectTheSame(c);
}

// The forest of the unprivileged user's, but for one file in a folder that
// comes late, which she may not read: its error ends the run under -b:a
// while the folders after it are made ahead, and is skipped under -b:c.
void ForestWithASecret(const std::string& src, const std::string& dst) {
    Forest(src, dst);
    std::string user = std::to_string(UnprivilegedId);
    ASSERT_EQ(RunProgram({"chown", "-R", user + ":" + user, src, dst}).status, 0);
    Make(src + "/t14/secret", "not hers", 0600);
    ASSERT_EQ(chown((src + "/t14/secret").c_str(), 0, 0), 0);
}

// An error in a folder whose copy was made ahead of its turn: the folders
// made ahead after it are gone again when the run stops, and the tree is the
// one of the run of one file after the other.
TEST(Parallel, AnErrorInAFolderMadeAheadLeavesNoFolderMadeAhead) {
    SKIP_UNLESS_ROOT("the run changes to the unprivileged user");
    if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
    const std::vector<Case> cases = {
        {.name = "aborting", .build = ForestWithASecret, .switches = {"-b:a"}, .answers = {}, .change = false,
         .freeze = false, .stops = true, .settle = nullptr, .unprivileged = true},
        {.name = "skipped", .build = ForestWithASecret, .switches = {"-b:c"}, .answers = {}, .change = false,
         .freeze = false, .stops = false, .settle = nullptr, .unprivileged = true},
    };
    for (const Case& c : cases) ExpectTheSame(c);
}

// A folder that fails to list, for real: the run is the unprivileged
// user's (root passes every permission), and may pass one folder of its
// tree but not list it, and not enter another.
TEST(Parallel, AFolderThatCannotBeListedIsTheSameWithManyWorkers) {
    SKIP_UNLESS_ROOT("the run changes to the unprivileged user");
    if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
    const std::vector<Case> cases = {
        {.name = "skipped", .build = Unlistable, .switches = {"-b:c"}, .answers = {}, .change = false,
         .freeze = false, .stops = false, .settle = Shut, .unprivileged = true},
        {.name = "skipped, rights carried, mirror", .build = Unlistable, .switches = {"-r", "-m", "-b:c"},
         .answers = {}, .change = false, .freeze = false, .stops = false, .settle = Shut, .unprivileged = true},
        {.name = "aborting", .build = Unlistable, .switches = {"-b:a"}, .answers = {}, .change = false,
         .freeze = false, .stops = true, .settle = Shut, .unprivileged = true},
    };
    for (const Case& c : cases) ExpectTheSame(c);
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

// Forty folders of three files each, none with a folder in it: each is
// made ahead of its turn.
void Leaves(const std::string& src, const std::string&) {
    for (int i = 0; i < 3; ++i) Make(src + "/r" + std::to_string(i), Bytes(200 + i, static_cast<char>(i)));
    for (int i = 0; i < 40; ++i) {
        std::string folder = src + "/d" + std::to_string(i);
        Folder(folder);
        for (int j = 0; j < 3; ++j) Make(folder + "/f" + std::to_string(j), Bytes(70 + i + j, static_cast<char>(i + j)));
    }
}

// The folders of the destination that have no line of their own in `log`.
std::vector<std::string> FoldersWithoutLine(const std::string& dst, const std::string& log) {
    std::vector<std::string> without;
    std::function<void(const std::string&)> visit = [&](const std::string& rel) {
        for (const Entry& e : Entries(dst + rel)) {
            if (!e.folder) continue;
            std::string item = rel + "/" + e.name;
            if (log.find(" => " + Win(dst + item) + "\\") == std::string::npos) without.push_back(item);
            visit(item);
        }
    };
    visit("");
    return without;
}

// A run ended by a signal while folders are made ahead of their turn (held
// right after the third of them is made): none of them is left.
TEST(Parallel, ARunEndedByASignalLeavesNoFolderMadeAhead) {
    SKIP_UNLESS_ROOT("the trees are given owners by root");
    if (std::string why = WhyRunsCannotBeTraced(); !why.empty()) GTEST_SKIP() << why;
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        Leaves(src, dst);
        SetTreeTimes(src);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int made = 0;
        TracedRun r = RunAcloneTraced({"-l:e", "-t:8", "-b:c", src, dst, LogArgument(dir)}, [&](const TracedCall& c) {
            if (c.number != SYS_mkdirat || !c.returning || c.result != 0 || (c.args[2] & 07777) != 0700)
                return TraceStep::Go;
            if (++made < 3) return TraceStep::Go;
            kill(c.pid, signal);
            return TraceStep::Release;
        });
        ASSERT_TRUE(r.stopped) << "no folder was made";
        EXPECT_EQ(r.run.status, 128 + signal);
        std::string log = ReadFileBytes(dir / "log");
        std::vector<std::string> left = FoldersWithoutLine(dst, log);
        EXPECT_TRUE(left.empty()) << "a folder without its line: " << left.front() << "\n" << log;
    }
}

// The run of `arguments` in this process, its lines in `log`, with `act`
// done right before the walk's turn comes to the destination folder
// `folder` (its first look at it).
struct InProcess {
    DWORD status = 0;
    std::string log;
};

InProcess RunInProcessAt(std::vector<std::string> arguments, const std::string& log, const std::string& folder,
                         const std::function<void()>& act) {
    arguments.insert(arguments.begin(), "aclone");
    arguments.push_back(">" + log);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    InProcess ran;
    RunStateScope state(false);
    SlashSwitches = false;
    SeamAnswerBoxes({});
    SeamPause(SeamCall::GetFileAttributesW, WinPath(folder), act);
    ran.status = RunMain(static_cast<int>(arguments.size()), argv.data());
    SeamReset();
    SlashSwitches = true;
    ran.log = ReadFileBytes(log);
    return ran;
}

// A destination folder made ahead of its turn that a user replaces before
// that turn (by a folder of her own, a link to a folder outside, a file):
// the run meets what stands there then, as the run of one file after the
// other meets it, and writes nothing outside the destination.
TEST(Parallel, AFolderMadeAheadAndReplacedBeforeItsTurnIsWhatStandsThen) {
    SKIP_UNLESS_ROOT("the trees are given owners by root");
    struct Change {
        const char* name;
        std::function<void(const std::string& folder, const std::string& outside)> act;
    };
    const std::vector<Change> changes = {
        {"a folder of her own",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(RunProgram({"rm", "-rf", folder}).status, 0);
             Folder(folder);
             Make(folder + "/hers", "hers");
             ASSERT_EQ(RunProgram({"chown", "-R", std::to_string(UnprivilegedId), folder}).status, 0);
         }},
        {"a link to a folder outside",
         [](const std::string& folder, const std::string& outside) {
             ASSERT_EQ(RunProgram({"rm", "-rf", folder}).status, 0);
             ASSERT_EQ(symlink(outside.c_str(), folder.c_str()), 0);
         }},
        {"a file",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(RunProgram({"rm", "-rf", folder}).status, 0);
             Make(folder, "a file");
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        std::vector<std::string> shown;
        std::vector<std::string> trees;
        for (const char* workers : {"-t:1", "-t:8"}) {
            SCOPED_TRACE(workers);
            TempDir dir;
            auto [src, dst] = MakeRunFolders(dir);
            std::string outside = dir / "outside";
            Folder(outside);
            Leaves(src, dst);
            SetTreeTimes(src);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string folder = dst + "/d7";
            bool acted = false;
            bool many = std::string(workers) != "-t:1";
            InProcess ran = RunInProcessAt({"-l:e", workers, "-b:c", src, dst}, dir / "log", folder, [&] {
                acted = true;
                // With many workers the folder was made ahead, private to the run.
                struct stat st;
                bool there = lstat(folder.c_str(), &st) == 0;
                EXPECT_EQ(there, many);
                if (there) {
                    EXPECT_EQ(st.st_mode, S_IFDIR | 0700);
                }
                change.act(folder, outside);
            });
            EXPECT_TRUE(acted);
            EXPECT_TRUE(Entries(outside).empty()) << "written outside the destination";
            ASSERT_EQ(RunProgram({"rm", "-f", folder + "/hers"}).status, 0);  // (her file has the time of the test)
            shown.push_back(std::to_string(ran.status) + "\n" +
                            ReplaceAll(ReplaceAll(ran.log, Win(dir.path()), "<dir>"), dir.path(), "<dir>"));
            // (What the user made has her times.)
            trees.push_back(ReplaceAll(WithoutTimes(Describe(dst, true), false), dir.path(), "<dir>"));
        }
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1], shown[0]);
        EXPECT_TRUE(trees[1] == trees[0]) << FirstDifference(trees[1], trees[0]);
    }
}

// A source folder that is a folder of the destination, the first one the
// walk reuses, reached through a bind mount in the last folder of the
// listing: the walk refuses it in its turn, and what was made ahead for it
// is gone again.
TEST(Parallel, AFolderMadeAheadThatTheWalkRefusesVanishes) {
    SKIP_UNLESS_ROOT("mounting needs root");
    std::vector<std::string> shown;
    std::vector<std::string> trees;
    for (const char* workers : {"-t:1", "-t:8"}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        Leaves(src, dst);
        std::vector<std::string> folders;
        for (const Entry& e : Entries(src))
            if (e.folder) folders.push_back(e.name);
        ASSERT_GE(folders.size(), 2u);
        Folder(dst + "/" + folders.front());
        std::string inside = src + "/" + folders.back();
        ASSERT_EQ(RunProgram({"rm", "-rf", inside}).status, 0);
        Folder(inside);
        ASSERT_EQ(mount((dst + "/" + folders.front()).c_str(), inside.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        SetTreeTimes(src);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RunResult r = RunAclone({"-l:e", workers, "-b:c", src, dst, LogArgument(dir)});
        EXPECT_EQ(umount2(inside.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        std::string log = ReadFileBytes(dir / "log");
        EXPECT_NE(log.find("Access denied: " + Win(inside)), std::string::npos) << log;
        struct stat st;
        EXPECT_NE(lstat((dst + "/" + folders.back()).c_str(), &st), 0) << "the refused folder's copy is there";
        shown.push_back(std::to_string(r.status) + "\n" +
                        ReplaceAll(ReplaceAll(log, Win(dir.path()), "<dir>"), dir.path(), "<dir>"));
        trees.push_back(Describe(dst, true));
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], shown[0]);
    EXPECT_TRUE(trees[1] == trees[0]) << FirstDifference(trees[1], trees[0]);
}

}  // namespace
}  // namespace aclone::test
