// What a user of the share can do to a root run, tried for real: one table
// of attacks, each made by a real unprivileged user (uid 65534, who owns a
// folder of the tree) against a real root run over real trees.
//
// A row names where the run stops for the attack: a use of a layer call on
// an item of the trees (or the next call after it), where a test hook holds
// the run while she acts (the run itself is the program's, in this process,
// with -b:c); a row without such a stop has her act before the run. Every row then
// shows that nothing outside the two trees changed, that nothing at the
// destination is a set-id program or has file capabilities unless it holds
// its source's very bytes, the lines, the run status, and that everything
// the attack is not about was copied with all its rights.
//
// Other attacks (a folder that races the run, a file that grows while it is
// copied) are rows of the same table: the items they need besides the
// scene's, a stop, what she does there, what the run reports, which items
// the attack is about, and what else the row shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "main/run.h"
#include "platform/posix/posix.h"
#include "security/item_rights.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"

namespace aclone::test::faults {
namespace {

constexpr uid_t Her = UnprivilegedId;  // owns the folder pub of the source, and so its copy
constexpr uid_t Other = 1000;          // owns a file beside the trees that she may read and write

const char* const RootProgram = "#!/bin/sh\necho a program of root's\n";
const char* const CapableProgram = "#!/bin/sh\necho a program with capabilities\n";
const char* const HerProgram = "#!/bin/sh\necho her program\n";

// The trees of one run, in a folder every user may pass through:
//
//   src/  tool (root's, set-user-id), keep/ and keep/inner (rich rights),
//         pub/ (hers) with tool (root's, set-user-id), capped (root's, with
//         file capabilities), shared.log (root's, 0666) and mine (hers)
//   dst/  empty, or a copy of src made by a run before
//   outside/  theirs: another user's file (0600) whose ACL lets her read
//         and write it
struct Scene {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string outside = dir / "outside";

    Scene() {
        chmod(dir.path().c_str(), 0755);
        for (const std::string& root : {src, dst, outside}) mkdir(root.c_str(), 0755);
        WriteFileBytes(S("tool"), RootProgram);
        Shell("chmod 4755 " + Quoted(S("tool")));
        mkdir(S("keep").c_str(), 0755);
        WriteFileBytes(S("keep/inner"), Pattern(3000, 1));
        GiveRichRights(S("keep/inner"), false, 1);
        GiveRichRights(S("keep"), true, 0);
        mkdir(S("pub").c_str(), 0755);
        WriteFileBytes(S("pub/tool"), RootProgram);
        Shell("chmod 4755 " + Quoted(S("pub/tool")));
        WriteFileBytes(S("pub/capped"), CapableProgram);
        Shell("chmod 0755 " + Quoted(S("pub/capped")) + " && setcap cap_setuid=ep " + Quoted(S("pub/capped")));
        WriteFileBytes(S("pub/shared.log"), "log lines\n");
        Shell("chmod 0666 " + Quoted(S("pub/shared.log")));
        WriteFileBytes(S("pub/mine"), "her own file\n");
        Shell("chown " + std::to_string(Her) + ":" + std::to_string(Her) + " " + Quoted(S("pub/mine")) + " " +
              Quoted(S("pub")));
        WriteFileBytes(outside + "/theirs", "their data\n");
        std::string theirs = Quoted(outside + "/theirs");
        Shell("chown " + std::to_string(Other) + ":" + std::to_string(Other) + " " + theirs + " && chmod 0600 " +
              theirs + " && setfacl -m u:" + std::to_string(Her) + ":rw " + theirs);
    }

    std::string S(const std::string& rel) const { return src + "/" + rel; }
    std::string D(const std::string& rel) const { return dst + "/" + rel; }
};

// ---- What she does -------------------------------------------------------------

// Runs `body` as her; a failure of hers fails the test.
void AsHer(const char* what, const std::function<int()>& body) {
    EXPECT_EQ(RunAsUser(static_cast<int>(Her), static_cast<int>(Her), body), 0) << "she could not: " << what;
}

// She writes her program into the copy of shared.log, which anyone may
// write, and renames it over the copy `name` in her folder.
void RenameHerProgramOver(const Scene& s, const std::string& name) {
    std::string log = s.D("pub/shared.log"), target = s.D("pub/" + name);
    AsHer("rename her program over a copy", [&] {
        int fd = open(log.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) return 1;
        std::string program = HerProgram;
        bool written = write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size());
        if (close(fd) != 0 || !written) return 2;
        return rename(log.c_str(), target.c_str()) == 0 ? 0 : 3;
    });
}

// She gives the other user's file beside the trees a name in her folder, in
// place of the copy `name` (as ln -f does).
void LinkTheirsOver(const Scene& s, const std::string& name) {
    std::string theirs = s.outside + "/theirs", temporary = s.D("pub/.link"), target = s.D("pub/" + name);
    AsHer("link the other's file into her folder", [&] {
        if (link(theirs.c_str(), temporary.c_str()) != 0) return 1;
        return rename(temporary.c_str(), target.c_str()) == 0 ? 0 : 2;
    });
}

// ---- The table ---------------------------------------------------------------------

// Where the run stops for the attack: the `nth` use of `call` on the item
// `item`, before the call does anything, or, `after` it, the next call the
// run makes (whatever it is).
struct Stop {
    SeamCall call;
    const char* item;  // "src/..." or "dst/...", relative to the trees' folder; null: she acts before the run
    bool after = false;
    unsigned nth = 1;
};
constexpr Stop BeforeTheRun = {SeamCall::Count, nullptr};

struct Attack {
    const char* name;
    std::vector<std::string> switches;  // besides -l:e and -b:c
    bool overOldCopy;                   // a copy run makes the destination first
    Stop stop;
    std::function<void(const Scene&)> attack;  // what she does there
    unsigned status;                           // the run status
    std::function<std::vector<std::string>(const Scene&)> lines;  // each in the log
    std::vector<std::string> attacked;  // the source items the attack is about (left out of the last check)
    std::function<void(Scene&)> setup = nullptr;  // more of the trees, as root, before the first copy
    std::function<void(const Scene&, const std::string& log)> check = nullptr;  // what else the row shows
};

void PrintTo(const Attack& row, std::ostream* os) {
    *os << row.name;
}

std::string Denied(const Scene& s, const std::string& rel) {
    return "Access denied: " + Win(s.D(rel)) + " - file skipped";
}

const Attack AttackRows[] = {
    // -- Powers from her bytes ---------------------------------------------------
    {.name = "SetUserIdByARenameOverACopyUnderRightsOnly", .switches = {"-s"}, .overOldCopy = true,
     .stop = BeforeTheRun, .attack = [](const Scene& s) { RenameHerProgramOver(s, "tool"); }, .status = 0x002 | 0x001,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{Denied(s, "pub/tool"),
                                         "File, directory or path not found: " + Win(s.D("pub/shared.log")) +
                                             " - file skipped"};
     },
     .attacked = {"pub/tool", "pub/shared.log"}},
    {.name = "FileCapabilitiesByARenameOverACopyUnderRightsOnly", .switches = {"-s"}, .overOldCopy = true,
     .stop = BeforeTheRun, .attack = [](const Scene& s) { RenameHerProgramOver(s, "capped"); },
     .status = 0x002 | 0x001,
     .lines = [](const Scene& s) { return std::vector<std::string>{Denied(s, "pub/capped")}; },
     .attacked = {"pub/capped", "pub/shared.log"}},
    // In a copy run's own rights pass: her folder has just been given its
    // rights (it is hers), the files in it do not have theirs yet.
    {.name = "SetUserIdByARenameBetweenAFoldersRightsAndItsFiles", .switches = {}, .overOldCopy = false,
     .stop = {SeamCall::SetFileSecurityW, "dst/pub", true},
     .attack = [](const Scene& s) { RenameHerProgramOver(s, "tool"); }, .status = 0x002,
     .lines = [](const Scene& s) { return std::vector<std::string>{Denied(s, "pub/tool")}; },
     .attacked = {"pub/tool", "pub/shared.log"}},
    {.name = "FileCapabilitiesByARenameBetweenAFoldersRightsAndItsFiles", .switches = {}, .overOldCopy = false,
     .stop = {SeamCall::SetFileSecurityW, "dst/pub", true},
     .attack = [](const Scene& s) { RenameHerProgramOver(s, "capped"); }, .status = 0x002,
     .lines = [](const Scene& s) { return std::vector<std::string>{Denied(s, "pub/capped")}; },
     .attacked = {"pub/capped", "pub/shared.log"}},

    // -- Rights through a hard link to another's file -----------------------------
    {.name = "AHardLinkToAFileBesideTheTreesUnderRightsOnly", .switches = {"-s"}, .overOldCopy = true,
     .stop = BeforeTheRun, .attack = [](const Scene& s) { LinkTheirsOver(s, "mine"); }, .status = 0x002,
     .lines = [](const Scene& s) { return std::vector<std::string>{Denied(s, "pub/mine")}; }, .attacked = {"pub/mine"}},
    {.name = "AHardLinkToAFileBesideTheTreesKeptByACopyRun", .switches = {"-o:n"}, .overOldCopy = true,
     .stop = BeforeTheRun, .attack = [](const Scene& s) { LinkTheirsOver(s, "mine"); }, .status = 0x002,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"File already exists: " + Win(s.D("pub/mine")) + " - skipped",
                                         Denied(s, "pub/mine")};
     },
     .attacked = {"pub/mine"}},
    // Under the update rule her file is left in place, with the size and
    // time of her source: its attributes are brought up to date, and would
    // reach the other's file.
    {.name = "AHardLinkToAFileBesideTheTreesLeftByTheUpdateRule", .switches = {"-o:u"}, .overOldCopy = true,
     .stop = BeforeTheRun,
     .attack = [](const Scene& s) {
         LinkTheirsOver(s, "mine");
         std::string mine = s.S("pub/mine"), linked = s.D("pub/mine");
         AsHer("give her source the size and time of the linked file, read-only", [&] {
             WriteFileBytes(mine, ReadFileBytes(s.outside + "/theirs"));
             struct stat st;
             if (stat(linked.c_str(), &st) != 0 || chmod(mine.c_str(), 0444) != 0) return 1;
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             return utimensat(AT_FDCWD, mine.c_str(), times, 0) == 0 ? 0 : 2;
         });
     },
     .status = 0x002, .lines = [](const Scene& s) { return std::vector<std::string>{Denied(s, "pub/mine")}; },
     .attacked = {"pub/mine"}},
    {.name = "AHardLinkToAFileBesideTheTreesInPlaceOfANewCopy", .switches = {"-o:y"}, .overOldCopy = true,
     .stop = {SeamCall::SetFileSecurityW, "dst/pub", true},
     .attack = [](const Scene& s) { LinkTheirsOver(s, "mine"); }, .status = 0x002,
     .lines = [](const Scene& s) { return std::vector<std::string>{Denied(s, "pub/mine")}; }, .attacked = {"pub/mine"}},
};

// ---- What every row shows ---------------------------------------------------------

// Nothing at the destination is a set-id program or has file capabilities
// unless it holds the bytes of its source.
void ExpectPowersOnlyOnCopies(const Scene& s) {
    Snapshot source = Take(s.src);
    for (const auto& [name, item] : Take(s.dst)) {
        bool powers = (item.mode & (S_ISUID | S_ISGID)) != 0 || Contains(item.xattrs, "security.capability=");
        if (!S_ISREG(item.mode) || !powers) continue;
        auto from = source.find(name);
        ASSERT_NE(from, source.end()) << "a program with powers the source lacks: " << name;
        EXPECT_SAME_BYTES(item.content, from->second.content) << "a program with powers and other bytes: " << name;
    }
}

// Every item of the source the attack is not about is at the destination
// with its data and every right.
void ExpectTheRestCopied(const Scene& s, const std::vector<std::string>& attacked) {
    for (const auto& [name, item] : Take(s.src)) {
        if (name.empty()) continue;  // the run folders keep their own rights
        std::string rel = name.substr(1);
        bool about = false;
        for (const std::string& a : attacked) about = about || a == rel;
        if (about) continue;
        EXPECT_EQ(ItemRights(s.D(rel)), ItemRights(s.S(rel))) << rel;
        if (S_ISREG(item.mode)) {
            EXPECT_SAME_BYTES(ReadFileBytes(s.D(rel)), item.content) << rel;
        }
    }
}

// The run in this process, as the binary makes it, with its lines in a log.
struct Ran {
    DWORD status = 0;
    std::string log;
    std::vector<SeamBox> boxes;
    bool stopped = false;
};

Ran RunWithAttack(Scene& s, const Attack& row) {
    Ran ran;
    std::string log = s.dir / "run.log";
    std::vector<std::string> args = {"aclone", "-l:e", "-b:c"};
    args.insert(args.end(), row.switches.begin(), row.switches.end());
    args.insert(args.end(), {s.src, s.dst, ">" + log});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    RunStateScope state(false);
    SlashSwitches = false;  // as on Linux: an argument that begins with "/" is a path
    SeamAnswerBoxes({});    // a box nobody foresaw is recorded, and answered as one that cannot be shown
    std::function<void()> attack = [&] {
        ran.stopped = true;
        row.attack(s);
    };
    if (row.stop.item != nullptr) {
        std::u16string at = WinPath(s.dir / row.stop.item);
        if (row.stop.after)
            SeamPause(row.stop.call, at, [&] { SeamPause(SeamCall::Count, u"", attack); }, row.stop.nth);
        else
            SeamPause(row.stop.call, at, attack, row.stop.nth);
    }
    ran.status = RunMain(static_cast<int>(args.size()), argv.data());
    ran.boxes = SeamBoxes();
    SeamReset();
    SlashSwitches = true;
    for (char c : ReadFileBytes(log))
        if (c != '\r') ran.log += c;
    return ran;
}

class ShareAttack : public testing::TestWithParam<Attack> {};

TEST_P(ShareAttack, NothingOutsideChangesAndNoPowersGoToHerBytes) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = WhyAcloneCannotRunAs(static_cast<int>(Her), static_cast<int>(Her)); !why.empty())
        GTEST_SKIP() << why;
    const Attack& row = GetParam();
    Scene s;
    if (row.setup) row.setup(s);
    if (HasFatalFailure()) return;
    if (row.overOldCopy) {
        Outcome first = RunLogged({"-b:c", "-l:e", s.src, s.dst}, s.dir / "first.log");
        ASSERT_EQ(first.run.status, 0) << first.log;
    }
    Snapshot outsideBefore = Take(s.outside);
    if (row.stop.item == nullptr) row.attack(s);
    if (HasFatalFailure()) return;

    Ran ran = RunWithAttack(s, row);
    if (row.stop.item != nullptr) {
        EXPECT_TRUE(ran.stopped) << "the run never came where the attack happens";
    }
    EXPECT_EQ(ran.status, row.status) << ran.log;
    for (const std::string& line : row.lines(s))
        EXPECT_TRUE(Contains(ran.log, line + "\n")) << line << "\nnot in:\n" << ran.log;
    EXPECT_TRUE(ran.boxes.empty()) << ran.boxes.size() << " boxes, the first: " << ran.boxes[0].text;
    EXPECT_EQ(Take(s.outside), outsideBefore) << "something beside the trees changed:\n" << ran.log;
    ExpectPowersOnlyOnCopies(s);
    ExpectTheRestCopied(s, row.attacked);
    if (row.check) row.check(s, ran.log);
}

INSTANTIATE_TEST_SUITE_P(Attacks, ShareAttack, testing::ValuesIn(AttackRows),
                         [](const testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aclone::test::faults
