// Runs killed for good (SIGKILL) while they replace an old copy: every file
// is whole or its old self after each kill, and the next complete run
// leaves none of the temporary names the killed runs left, removing only
// what it can prove is a run's own. A user's names of that form, and what
// they lead to, stay as they are.
//
// The kills come at random moments of whole runs over 2,000 files and a
// few links, and at the exact points that leave something behind: a traced
// run (the real binary, held by ptrace) is killed there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/trace.h"

extern char** environ;

namespace aclone::test::faults {
namespace {

constexpr int Folders = 20;
constexpr int FilesPerFolder = 100;
constexpr int LinksPerFolder = 3;

bool LooksTemporary(const std::string& name) {
    return name.compare(0, 8, ".aclone-") == 0;
}

std::string LastName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// The source tree in its `version`: the same names, other data and link
// targets. The folder `her` is hers (uid 65534).
void WriteSource(const std::string& src, int version, const std::string& her) {
    mkdir(src.c_str(), 0755);
    for (int f = 0; f < Folders; ++f) {
        std::string folder = src + "/d" + std::to_string(f);
        mkdir(folder.c_str(), 0755);
        for (int i = 0; i < FilesPerFolder; ++i) {
            unsigned seed = static_cast<unsigned>(version * 100000 + f * 1000 + i);
            WriteFileBytes(folder + "/f" + std::to_string(i), Pattern(1 + (seed * 7919u) % 20000, seed));
        }
        for (int i = 0; i < LinksPerFolder; ++i) {
            std::string link = folder + "/l" + std::to_string(i);
            unlink(link.c_str());
            char target[64];
            std::snprintf(target, sizeof target, "v%d-target-%d", version, i);
            EXPECT_EQ(symlink(target, link.c_str()), 0);
        }
        if ("d" + std::to_string(f) == her)
            RunProgram({"chown", "-R", std::to_string(UnprivilegedId) + ":" + std::to_string(UnprivilegedId), folder});
    }
}

// Every item of `dst` is its source's (`src`) or its old self (`old`),
// apart from `planted`; the temporary names found, as relative paths.
std::vector<std::string> WholeOrOld(const Snapshot& src, const std::string& dst, const Snapshot& old,
                                    const std::set<std::string>& planted = {}) {
    std::vector<std::string> temporary;
    for (const auto& [name, item] : Take(dst)) {
        if (name.empty() || planted.count(name) != 0) continue;
        if (LooksTemporary(LastName(name))) {
            temporary.push_back(name);
            continue;
        }
        bool inPlanted = false;
        for (const std::string& p : planted) inPlanted = inPlanted || name.compare(0, p.size() + 1, p + "/") == 0;
        if (inPlanted) continue;
        auto s = src.find(name);
        EXPECT_NE(s, src.end()) << "an item the source lacks: " << name;
        if (s == src.end() || S_ISDIR(item.mode)) continue;
        auto o = old.find(name);
        bool asOld = o != old.end() && o->second.content == item.content && o->second.mode == item.mode;
        bool asNew = s->second.content == item.content && s->second.mode == item.mode;
        EXPECT_TRUE(asNew || asOld) << name << ": " << item.size << " bytes, neither the source's nor its old self";
    }
    return temporary;
}

// The names of the marks of temporary items left on anything in `dst`.
std::vector<std::string> MarksLeft(const std::string& dst) {
    std::vector<std::string> left;
    for (const auto& [name, item] : Take(dst)) {
        char names[8192];
        ssize_t n = llistxattr((dst + name).c_str(), names, sizeof names);
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
            if (std::strncmp(names + at, "trusted.aclone.", 15) == 0) left.push_back(name + ": " + (names + at));
    }
    return left;
}

// Starts a run of the binary, kills it after `micros`, and waits for it.
void RunAndKill(const std::vector<std::string>& args, long micros) {
    std::vector<std::string> argv = {AcloneBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    usleep(static_cast<useconds_t>(micros));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The traced run's old name of a rename it is entering, and the folder it
// is in; empty when the call is no rename.
std::string RenamedFrom(const TracedCall& call, std::string* folder) {
    if (call.returning || (call.number != SYS_renameat && call.number != SYS_renameat2)) return std::string();
    *folder = TracedDescriptor(call.pid, static_cast<long long>(call.args[0]));
    return TracedText(call.pid, call.args[1]);
}

TEST(Kills, TheNextRunLeavesNoTemporaryNameAndRemovesOnlyItsOwn) {
    SKIP_UNLESS_ROOT("the run's marks are privileged attributes, and one folder is another user's");
    if (std::string why = WhyRunsCannotBeTraced(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // she reaches her folder
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string outside = dir / "outside";
    mkdir(dst.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    WriteFileBytes(outside + "/victim", "not the run's");
    Item victim = Describe(outside + "/victim");

    // The old copy, then a new version of every file and link. Her folder
    // is the one the walk reaches first, the leftover link goes into the
    // one it reaches last: the runs killed in one never reach the other.
    mkdir(src.c_str(), 0755);
    for (int f = 0; f < Folders; ++f) mkdir((src + "/d" + std::to_string(f)).c_str(), 0755);
    std::vector<std::string> folders = Listing(src);
    const std::string her = "/" + folders.front();
    const std::string last = "/" + folders.back();
    WriteSource(src, 1, folders.front());
    RunResult first = RunAclone({"-b:c", "-o:y", src, dst});
    ASSERT_EQ(first.status, 0) << first.out;
    WriteSource(src, 2, folders.front());
    Snapshot old = Take(dst);
    Snapshot now = Take(src);
    const std::string herFolder = dst + her;
    const std::string lastFolder = dst + last;

    // How long a whole replacing run takes: the span of the random kills.
    long long began = NowMs();
    RunResult whole = RunAclone({"-b:c", "-o:y", src, dst});
    ASSERT_EQ(whole.status, 0) << whole.out;
    long span = static_cast<long>(std::max<long long>(NowMs() - began, 50)) * 1000;
    WriteSource(src, 3, folders.front());  // and a version to replace it with again
    old = Take(dst);
    now = Take(src);

    unsigned seed = std::random_device()();
    SCOPED_TRACE("random kills from seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::size_t leftBehind = 0;
    for (int kill = 0; kill < 30; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        RunAndKill({"-b:c", "-o:y", src, dst}, static_cast<long>(random() % static_cast<unsigned>(span)));
        leftBehind += WholeOrOld(now, dst, old).size();
        for (const auto& [name, item] : Take(dst))
            if (!name.empty() && !LooksTemporary(LastName(name))) old[name] = item;  // what is there now is old
    }

    // Kills at the points that leave a temporary name. The last two leave
    // theirs in folders that no later run of this part reaches first.
    struct Point {
        const char* what;
        std::function<bool(const TracedCall&)> here;
    } points[] = {
        {"a file renamed into place, its mark not yet removed",
         [](const TracedCall& c) {
             return !c.returning && c.number == SYS_fremovexattr &&
                    TracedText(c.pid, c.args[1]) == "trusted.aclone.temporary";
         }},
        {"the folder marked, the link not made yet",
         [](const TracedCall& c) {
             return !c.returning && c.number == SYS_symlinkat && LooksTemporary(TracedText(c.pid, c.args[2]));
         }},
        {"a link under its temporary name, in the last folder",
         [&lastFolder](const TracedCall& c) {
             std::string folder;
             std::string from = RenamedFrom(c, &folder);
             struct stat st;
             return LooksTemporary(from) && folder == lastFolder &&
                    lstat(TracedItemPath(c.pid, static_cast<long long>(c.args[0]), from).c_str(), &st) == 0 &&
                    S_ISLNK(st.st_mode);
         }},
        {"a file under its temporary name, in her folder",
         [&herFolder](const TracedCall& c) {
             std::string folder;
             std::string from = RenamedFrom(c, &folder);
             struct stat st;
             return LooksTemporary(from) && folder == herFolder &&
                    lstat(TracedItemPath(c.pid, static_cast<long long>(c.args[0]), from).c_str(), &st) == 0 &&
                    S_ISREG(st.st_mode);
         }},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.what);
        TracedRun r = RunAcloneTraced({"-t:1", "-b:c", "-o:y", src, dst}, [&point](const TracedCall& c) {
            return point.here(c) ? TraceStep::Kill : TraceStep::Go;
        });
        ASSERT_TRUE(r.stopped) << "the run never came there";
        WholeOrOld(now, dst, old);
    }
    std::vector<std::string> left = WholeOrOld(now, dst, old);
    auto leftIn = [&left](const std::string& folder) {
        return std::count_if(left.begin(), left.end(), [&folder](const std::string& name) {
            return name.compare(0, folder.size(), folder) == 0;
        });
    };
    ASSERT_GE(leftIn(her + "/"), 1) << "the kills left no file under a temporary name in her folder";
    ASSERT_GE(leftIn(last + "/"), 1) << "the kills left no link under a temporary name";
    std::cout << "[ info     ] " << leftBehind << " temporary names seen after the random kills, " << left.size()
              << " left before the complete run\n";

    // Names of that form that are not the run's: hers, in her folder (a
    // file, a link to a file outside the trees, a folder), and root's own
    // file in a folder that holds a leftover link. She cannot mark hers.
    std::set<std::string> planted = {her + "/.aclone-0123456789abcdef.tmp", her + "/.aclone-fedcba9876543210.tmp",
                                     her + "/.aclone-00000000deadbeef.tmp",
                                     last + "/.aclone-1111111111111111.tmp"};
    int made = RunAsUser(UnprivilegedId, UnprivilegedId, [&] {
        std::string file = dst + her + "/.aclone-0123456789abcdef.tmp";
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0 || write(fd, "hers", 4) != 4) return 1;
        close(fd);
        if (setxattr(file.c_str(), "trusted.aclone.temporary", ".aclone-0123456789abcdef.tmp", 28, 0) == 0) return 2;
        std::string link = dst + her + "/.aclone-fedcba9876543210.tmp";
        if (symlink((outside + "/victim").c_str(), link.c_str()) != 0) return 3;
        std::string folder = dst + her + "/.aclone-00000000deadbeef.tmp";
        if (mkdir(folder.c_str(), 0755) != 0) return 4;
        fd = open((folder + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return 5;
        close(fd);
        return 0;
    });
    ASSERT_EQ(made, 0) << "her names could not be made as they should (2: she could mark one)";
    WriteFileBytes(dst + last + "/.aclone-1111111111111111.tmp", "root's own");
    Snapshot plantedBefore;
    for (const std::string& p : planted) plantedBefore[p] = Describe(dst + p);

    // One complete run.
    RunResult complete = RunAclone({"-b:c", "-o:y", src, dst});
    EXPECT_EQ(complete.status, 0) << complete.out;
    EXPECT_EQ(WholeOrOld(now, dst, now, planted), std::vector<std::string>{}) << "temporary names left";
    for (const auto& [name, item] : now) {
        if (name.empty()) continue;
        Item copy = Describe(dst + name);
        EXPECT_TRUE(copy.content == item.content && (copy.mode & S_IFMT) == (item.mode & S_IFMT)) << name;
    }
    for (const std::string& p : planted) {
        Item after = Describe(dst + p);
        EXPECT_TRUE(after.mode != 0 && after == plantedBefore[p]) << p << " was changed or removed";
    }
    struct stat inside;
    EXPECT_EQ(lstat((dst + her + "/.aclone-00000000deadbeef.tmp/inside").c_str(), &inside), 0);
    EXPECT_EQ(Describe(outside + "/victim"), victim);
    EXPECT_EQ(MarksLeft(dst), std::vector<std::string>{});
}

}  // namespace
}  // namespace aclone::test::faults
