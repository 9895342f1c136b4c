// A user who races a root run over her own folders: while `-b:c -o:y` goes
// over the old copy, she renames her destination folders aside and back, or
// puts a file or a link of hers where one of them is being made. Whatever
// she wins, her items are skipped or reused and the run goes on: no abort,
// the rights pass runs to its end, and everything else arrives with its
// rights. Nor does the run ever open what her link to a FIFO or a device
// node names, even where the link takes her file's place as it is opened.
//
// Each row is one real run of the binary, made deterministic by stopping it
// at the entry of chosen system calls (ptrace), where the test plays her:
// she acts as the unprivileged user she is, before the kernel carries the
// call out.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "security/item_rights.h"
#include "support/trace.h"

namespace aclone::test::faults {
namespace {

constexpr uid_t Her = UnprivilegedId;  // owns src/pub, and so its copy dst/pub

// ---- The scene ------------------------------------------------------------------

// The names of `names` in the order `folder` lists them (the order of the walk).
std::vector<std::string> InListingOrder(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> ordered;
    for (const std::string& name : Listing(folder))
        if (std::find(names.begin(), names.end(), name) != names.end()) ordered.push_back(name);
    return ordered;
}

// src/  top (root's), pub/ (Her's): note, one/ and two/ (Her's, each with
//       f and g), then last/ (root's, with z)
// dst/  the copy of src by an earlier run, whose rights drifted since, and
//       in dst/pub her own file `mine` and her link `mylink`
// outside/  what her link points to
//
// The roles that depend on the order of the walk come from the listings:
// first is walked before second.
struct Scene {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string outside = dir / "outside";
    std::string first, second;

    Scene() {
        chmod(dir.path().c_str(), 0755);
        for (const std::string& folder : {src, dst, outside, src + "/pub", src + "/pub/one", src + "/pub/two",
                                          src + "/last"})
            mkdir(folder.c_str(), 0755);
        WriteFileBytes(src + "/top", "top");
        WriteFileBytes(src + "/last/z", "last");
        WriteFileBytes(outside + "/secret", "outside");
        WriteFileBytes(src + "/pub/note", "her note");
        for (const char* folder : {"one", "two"})
            for (const char* file : {"f", "g"}) WriteFileBytes(src + "/pub/" + folder + "/" + file, "old");
        std::vector<std::string> folders = InListingOrder(src + "/pub", {"one", "two"});
        if (folders.size() == 2) {
            first = folders[0];
            second = folders[1];
        }
        // Hers, with rights of her own on each item.
        Shell("chown -R " + std::to_string(Her) + ":" + std::to_string(Her) + " " + Quoted(src + "/pub"));
        Shell("chmod 0750 " + Quoted(src + "/pub/one") + " && chmod 0710 " + Quoted(src + "/pub/two") +
              " && chmod 0640 " + Quoted(src + "/pub/one/f") + " && chmod 0604 " + Quoted(src + "/pub/two/g"));

        Outcome copy = RunLogged({"-b:c", "-l:e", src, dst}, dir / "first.log");
        EXPECT_EQ(copy.run.status, 0) << copy.log;
        // New data to copy over the old, and rights that drifted on every
        // item of the copy (owners stay: a copy whose rights drifted, not
        // another's file), so that the run has to carry both again.
        for (const char* folder : {"one", "two"})
            for (const char* file : {"f", "g"}) WriteFileBytes(src + "/pub/" + folder + "/" + file, "new");
        WriteFileBytes(src + "/last/z", "new last");
        Shell("find " + Quoted(dst) + " -mindepth 1 -exec chmod 0700 {} +");
        RunAsUser(Her, Her, [this] {
            int fd = open((dst + "/pub/mine").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && close(fd) == 0 && symlink(outside.c_str(), (dst + "/pub/mylink").c_str()) == 0 ? 0 : 1;
        });
    }

    std::string D(const std::string& rel) const { return dst + "/" + rel; }
    std::string S(const std::string& rel) const { return src + "/" + rel; }

    // She renames one of her names in dst/pub, as herself.
    void Rename(const std::string& from, const std::string& to) const {
        std::string a = D("pub/" + from), b = D("pub/" + to);
        EXPECT_EQ(RunAsUser(Her, Her, [&a, &b] { return rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; }), 0)
            << "her rename of " << a << " to " << b;
    }
    void Aside(const std::string& folder) const { Rename(folder, folder + ".aside"); }
    void Back(const std::string& folder) const { Rename(folder + ".aside", folder); }
};

// What the rights pass carries, as text: owner, group and mode.
std::string Rights(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "(missing)";
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
}

// ---- The table ----------------------------------------------------------------

struct Row {
    const char* name;
    std::function<std::vector<CallPause>(const Scene&)> pauses;
    unsigned status;  // the run status the exit code stands for
    std::function<std::vector<std::string>(const Scene&)> lines;  // each in the log
    std::vector<std::string> raced;  // items (below dst/pub) the row leaves with their drifted rights
    std::function<void(const Scene&)> check;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The paths of dst/pub's folder `f` (and its files) as the rows name them.
std::vector<std::string> FolderAndFiles(const std::string& f) {
    return {f, f + "/f", f + "/g"};
}

const Row Rows[] = {
    // She puts her folder back between the probe that found nothing and the
    // making of the folder: it is the folder the probe would have found.
    {.name = "HerFolderBackBetweenTheProbeAndItsMaking",
     .pauses = [](const Scene& s) {
         std::string pub = s.D("pub");
         return std::vector<CallPause>{{SYS_statx, pub, s.first, 1, 0, [&s] { s.Aside(s.first); }},
                                       {SYS_mkdirat, pub, s.first, 1, 0, [&s] { s.Back(s.first); }}};
     },
     .status = 0,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{Win(s.S("pub/" + s.first)) + "\\ == " + Win(s.D("pub/" + s.first)) + "\\\r\n",
                                         Win(s.S("pub/" + s.first)) + "\\ => " + Win(s.D("pub/" + s.first)) + "\\\r\n"};
     },
     .raced = {},
     .check = [](const Scene& s) {
         EXPECT_EQ(ReadFileBytes(s.D("pub/" + s.first + "/f")), "new") << "its files were copied into it";
         EXPECT_EQ(access(s.D("pub/" + s.first + ".aside").c_str(), F_OK), -1);
     }},
    // A file of hers, or her link, where the folder is being made: the type
    // conflict, as the probe would have found it.
    {.name = "HerFileWhereTheFolderIsBeingMade",
     .pauses = [](const Scene& s) {
         std::string pub = s.D("pub");
         return std::vector<CallPause>{{SYS_statx, pub, s.first, 1, 0, [&s] { s.Aside(s.first); }},
                                       {SYS_mkdirat, pub, s.first, 1, 0, [&s] { s.Rename("mine", s.first); }}};
     },
     .status = 0x008,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"File already exists, directory cannot be created: " +
                                         Win(s.D("pub/" + s.first)) + " - skipped\r\n"};
     },
     .raced = {},
     .check = [](const Scene& s) {
         EXPECT_EQ(ReadFileBytes(s.D("pub/" + s.first)), "") << "her file stays hers, untouched";
         EXPECT_EQ(ReadFileBytes(s.D("pub/" + s.first + ".aside/f")), "old") << "nothing of the folder was copied";
     }},
    {.name = "HerLinkWhereTheFolderIsBeingMade",
     .pauses = [](const Scene& s) {
         std::string pub = s.D("pub");
         return std::vector<CallPause>{{SYS_statx, pub, s.first, 1, 0, [&s] { s.Aside(s.first); }},
                                       {SYS_mkdirat, pub, s.first, 1, 0, [&s] { s.Rename("mylink", s.first); }}};
     },
     // A link is never followed: the folder is not found there, in the copy
     // passes and in the rights passes alike.
     .status = 0x001,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"File, directory or path not found: " + Win(s.D("pub/" + s.first)) +
                                         " - directory skipped\r\n"};
     },
     .raced = {},
     .check = [](const Scene& s) {
         EXPECT_EQ(Listing(s.outside), std::vector<std::string>{"secret"}) << "nothing arrived where her link leads";
         EXPECT_EQ(Rights(s.outside), "0:0 493");
     }},
    // Aside while the walk goes into it for its files, back at the next
    // folder: its files are not found, the rest goes on, and by the rights
    // pass it is back and gets its rights.
    {.name = "HerFolderAsideWhileItsFilesAreCopied",
     .pauses = [](const Scene& s) {
         std::string pub = s.D("pub");
         return std::vector<CallPause>{{SYS_openat2, pub, s.first, 1, 0, [&s] { s.Aside(s.first); }},
                                       {SYS_statx, pub, s.second, 1, 0, [&s] { s.Back(s.first); }}};
     },
     .status = 0x001,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"File, directory or path not found: " + Win(s.D("pub/" + s.first + "/f")) +
                                         " - file skipped\r\n"};
     },
     .raced = {},
     .check = [](const Scene& s) {
         EXPECT_EQ(ReadFileBytes(s.D("pub/" + s.first + "/f")), "old") << "not copied: its folder was not there";
     }},
    // Aside from the folder-rights listing of dst/pub on, back at the rights
    // of the next folder: its own rights are left out, as those of a folder
    // the copy pass did not leave there (its files have theirs from their
    // copy).
    {.name = "HerFolderAsideInTheRightsPass",
     .pauses = [](const Scene& s) {
         return std::vector<CallPause>{
             {SYS_openat, s.src, "pub", 3, O_DIRECTORY, [&s] { s.Aside(s.first); }},
             {SYS_openat, s.S("pub"), s.second, 1, O_DIRECTORY, [&s] { s.Back(s.first); }}};
     },
     .status = 0,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{Win(s.S("pub/" + s.second)) + "\\ => " + Win(s.D("pub/" + s.second)) + "\\\r\n"};
     },
     .raced = {"first"},
     .check = [](const Scene& s) {
         EXPECT_EQ(ReadFileBytes(s.D("pub/" + s.first + "/f")), "new") << "copied before she raced";
     }},
};

std::string Resolved(const Scene& s, const std::string& rel) {
    if (rel.compare(0, 5, "first") == 0) return s.first + rel.substr(5);
    return rel;
}

class RacingFolder : public testing::TestWithParam<Row> {};

TEST_P(RacingFolder, HerItemsAreSkippedOrReusedAndTheRunGoesOn) {
    SKIP_UNLESS_ROOT("the run is root's, the racer another user");
    const Row& row = GetParam();
    Scene s;
    if (HasFailure()) return;
    ASSERT_FALSE(s.first.empty());

    std::string log = s.dir / "run.log";
    std::vector<CallPause> pauses = row.pauses(s);
    // One file after the other: the tracer follows the run's own thread.
    RunResult run;
    std::size_t met = RunPausingAtCalls({"-t:1", "-b:c", "-o:y", "-l:e", s.src, s.dst, ">" + log}, pauses, &run);
    std::string text = ReadFileBytes(log);
    SCOPED_TRACE("log:\n" + text + run.out + run.err);
    EXPECT_EQ(met, pauses.size()) << "the run did not stop where the row races it";
    EXPECT_EQ(run.status, Exit(row.status));
    EXPECT_FALSE(Contains(text, " - operation aborted"));
    EXPECT_FALSE(Contains(text, "System error"));
    for (const std::string& line : row.lines(s)) EXPECT_TRUE(Contains(text, line)) << line;
    // The rights pass ran to its end: every item that the row does not
    // race has its source's rights again, and the data of the copy.
    EXPECT_TRUE(Contains(text, "Copying user access rights:\r\n"));
    std::vector<std::string> items = {"top", "last", "last/z", "pub", "pub/note"};
    for (const std::string& rel : FolderAndFiles(s.second)) items.push_back("pub/" + rel);
    for (const std::string& rel : items) EXPECT_EQ(Rights(s.D(rel)), Rights(s.S(rel))) << rel;
    EXPECT_EQ(ReadFileBytes(s.D("last/z")), "new last");
    EXPECT_EQ(ReadFileBytes(s.D("pub/" + s.second + "/g")), "new");
    for (const std::string& rel : row.raced) EXPECT_EQ(Rights(s.D("pub/" + Resolved(s, rel))), "65534:65534 448") << rel;
    if (row.check) row.check(s);
}

INSTANTIATE_TEST_SUITE_P(Race, RacingFolder, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The names of a file with several links are counted by one walk of the
// destination tree before its rights change. A name that goes while that
// walk looks at it is simply not counted: it spoils the count of nothing
// else, and the file, all of whose names are in the tree, gets its rights.
TEST(RacingNames, ANameGoneWhileTheNamesAreCountedSpoilsNothing) {
    SKIP_UNLESS_ROOT("the rights give the copies another owner");
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst";
    for (const std::string& folder : {src, dst, src + "/p", dst + "/p"}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const std::string& root : {src, dst}) {
        WriteFileBytes(root + "/p/a", "the data");
        ASSERT_EQ(link((root + "/p/a").c_str(), (root + "/p/b").c_str()), 0);
    }
    WriteFileBytes(dst + "/p/gone", "only at the destination");
    Shell("chown 1234:5678 " + Quoted(src + "/p/a") + " && chmod 0640 " + Quoted(src + "/p/a"));
    std::string log = dir / "run.log";
    std::vector<CallPause> pauses = {
        {SYS_statx, dst + "/p", "gone", 1, 0, [&] { EXPECT_EQ(unlink((dst + "/p/gone").c_str()), 0); }}};
    RunResult run;
    std::size_t met = RunPausingAtCalls({"-t:1", "-s", "-b:c", "-l:e", src, dst, ">" + log}, pauses, &run);
    std::string text = ReadFileBytes(log);
    EXPECT_EQ(met, 1u) << "the count never looked at the name\n" << text;
    EXPECT_EQ(run.status, 0) << text;
    EXPECT_EQ(ItemRights(dst + "/p/a"), ItemRights(src + "/p/a")) << text;
}

// Her link, in her folder of the source, to a FIFO or a device node beside
// the trees: a root run copies it as a link and never opens what it names,
// also where she puts it in place of her file at the very moment the run
// opens that file to copy it (the run then reads no link's target: her
// file is not found). The node is watched (inotify) for every open.
struct NodeRow {
    const char* name;
    bool device;   // a character device node (the numbers of /dev/null); else a FIFO
    bool swapped;  // her file is replaced by the link as the run opens it; else the link is there before
};

void PrintTo(const NodeRow& row, std::ostream* os) {
    *os << row.name;
}

const NodeRow NodeRows[] = {
    {"HerLinkToAFifo", false, false},
    {"HerLinkToADevice", true, false},
    {"HerFileSwappedForALinkToAFifoAsItIsOpened", false, true},
    {"HerFileSwappedForALinkToADeviceAsItIsOpened", true, true},
};

// The opens of the watched item that `watch` has seen since the last call.
unsigned OpensSeen(int watch) {
    unsigned opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->mask & IN_OPEN) ++opens;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    return opens;
}

class RacingLink : public testing::TestWithParam<NodeRow> {};

TEST_P(RacingLink, ANodeHerLinkNamesIsNeverOpened) {
    SKIP_UNLESS_ROOT("the run is root's, the link another user's");
    const NodeRow& row = GetParam();
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string src = dir / "src", dst = dir / "dst", outside = dir / "outside";
    for (const std::string& folder : {src, dst, outside, src + "/pub"}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string node = outside + (row.device ? "/null" : "/fifo");
    ASSERT_EQ(row.device ? mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) : mkfifo(node.c_str(), 0666), 0) << node;
    WriteFileBytes(src + "/top", "top");
    WriteFileBytes(src + "/pub/f", "her file");
    Shell("chown -R " + std::to_string(Her) + ":" + std::to_string(Her) + " " + Quoted(src + "/pub"));
    std::string link = src + "/pub/" + (row.swapped ? "f" : "link");
    auto putLink = [&] {
        std::string made = src + "/pub/.link";
        EXPECT_EQ(RunAsUser(Her, Her,
                            [&] {
                                return symlink(node.c_str(), made.c_str()) == 0 &&
                                               rename(made.c_str(), link.c_str()) == 0
                                           ? 0
                                           : errno;
                            }),
                  0)
            << "her link " << link;
    };
    if (!row.swapped) putLink();

    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, node.c_str(), IN_OPEN), 0) << node;
    std::vector<CallPause> pauses;
    if (row.swapped) pauses.push_back({SYS_openat, src + "/pub", "f", 1, O_NONBLOCK, putLink});
    std::string log = dir / "run.log";
    RunResult run;
    std::size_t met = RunPausingAtCalls({"-t:1", "-b:c", "-l:e", src, dst, ">" + log}, pauses, &run);
    std::string text = ReadFileBytes(log);
    SCOPED_TRACE("log:\n" + text + run.out + run.err);
    EXPECT_EQ(met, pauses.size()) << "the run never opened her file";
    EXPECT_EQ(OpensSeen(watch), 0u) << node << " was opened";
    EXPECT_FALSE(Contains(text, " - operation aborted"));
    EXPECT_EQ(ReadFileBytes(dst + "/top"), "top") << "the run goes on";

    struct stat st;
    if (row.swapped) {
        EXPECT_EQ(run.status, Exit(0x001));
        EXPECT_TRUE(Contains(text, "File, directory or path not found: " + Win(src + "/pub/f") + " - file skipped\r\n"));
        EXPECT_NE(lstat((dst + "/pub/f").c_str(), &st), 0) << "nothing was copied in its place";
    } else {
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(lstat((dst + "/pub/link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "copied as a link";
        char target[4096] = {};
        EXPECT_EQ(readlink((dst + "/pub/link").c_str(), target, sizeof target - 1),
                  static_cast<ssize_t>(node.size()));
        EXPECT_EQ(std::string(target), node);
        EXPECT_EQ(ReadFileBytes(dst + "/pub/f"), "her file");
    }
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_EQ(row.device ? S_ISCHR(st.st_mode) : S_ISFIFO(st.st_mode), true) << "the node stays as it was";

    // The watch sees an open of the node: the test's own.
    int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node;
    close(fd);
    EXPECT_EQ(OpensSeen(watch), 1u);
    close(watch);
}

INSTANTIATE_TEST_SUITE_P(Node, RacingLink, testing::ValuesIn(NodeRows),
                         [](const testing::TestParamInfo<NodeRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aclone::test::faults
