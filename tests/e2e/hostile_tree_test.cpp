// A root run over a live tree whose users change it while the run goes on:
// folders and files replaced by symbolic links after the run looked at them,
// either run folder moved away and replaced by a link, a user's own program
// renamed over a set-user-id copy before its rights are set, a hard link to
// a file elsewhere, new folders that hold private data, and a log argument
// that is a link, the destination of a copy, or a file name with control
// characters in it.
//
// Every case is one row of the table below and one real run, paused at a box
// on a pseudo-terminal at a known point of its walk (the overwrite question
// for a file that exists, or the Access denied box of an item made immutable
// so that its rights cannot be set), where the test plays the user. Each row
// then shows that nothing outside the two trees changed, that no copy holds
// data or rights of anything outside the source, the line and the exit
// status, and that everything not under attack was still copied with its
// rights.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "security/item_rights.h"

namespace aclone::test::faults {
namespace {

constexpr uid_t Her = 4242;        // owns a folder of the source, and so its copy
constexpr uid_t Stranger = 4343;   // owns the tree outside; never the owner of a copy
constexpr uid_t Reader = UnprivilegedId;  // another unprivileged user, who must not read private data
constexpr unsigned Killed = ~0u;   // the status of a row whose run the test kills

const char* const Marker = "OUTSIDE";                     // in the data of every item outside
const char* const OutsideAttribute = "trusted.aclone.outside";  // on every item outside

// The names of `names` in the order `folder` lists them (the order of the walk).
std::vector<std::string> InListingOrder(const std::string& folder, const std::vector<std::string>& names) {
    std::vector<std::string> ordered;
    for (const std::string& name : Listing(folder))
        if (std::find(names.begin(), names.end(), name) != names.end()) ordered.push_back(name);
    return ordered;
}

void Own(const std::string& path, uid_t uid, mode_t mode) {
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// The trees of one run, in a folder every user may pass through:
//
//   src/  top (rich rights), keep/ (rich) with inner (rich), r1 r2 (root's,
//         set-user-id), d1/ d2/ each with x y and private/ (Her's, 0700)
//         holding note, home/ (Her's) with p (another's) and q (root's,
//         set-user-id)
//   dst/  empty
//   outside/  secret/ (Stranger's, 0700), bin/ (root's set-user-id
//         programs), victim, decoy/: the same names as the trees, other
//         data, owners and modes, each marked
//   aside/  where the test moves what it replaces by a link
//
// The roles that depend on the order of the walk are taken from the
// listings: folder[0] is walked before folder[1], and so on.
struct Scene {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string outside = dir / "outside";
    std::string aside = dir / "aside";
    std::string origin = src;  // where the run's items really come from
    std::string copy = dst;    // where they really arrive
    std::string folder[2];     // d1, d2
    std::string file[2][2];    // x, y of each
    std::string rootFile[2];   // r1, r2
    std::string homeFile[2];   // p, q: [0] comes first, [1] is root's set-user-id program

    Scene() {
        chmod(dir.path().c_str(), 0755);
        for (const std::string& root : {src, dst, outside, aside}) mkdir(root.c_str(), 0755);
        MakeSource();
        MakeOutside();
    }
    ~Scene() {
        // Immutable items would outlive the folder's removal.
        RunProgram({"chattr", "-R", "-f", "-i", dir.path()});
    }

    std::string S(const std::string& rel) const { return src + "/" + rel; }
    std::string D(const std::string& rel) const { return dst + "/" + rel; }
    std::string F(int i) const { return folder[i]; }
    std::string FF(int i, int j) const { return folder[i] + "/" + file[i][j]; }
    std::string Home(int j) const { return "home/" + homeFile[j]; }

    void MakeSource() {
        WriteFileBytes(S("top"), Pattern(3000, 1));
        GiveRichRights(S("top"), false, 0);
        mkdir(S("keep").c_str(), 0755);
        WriteFileBytes(S("keep/inner"), Pattern(2000, 2));
        GiveRichRights(S("keep/inner"), false, 1);
        GiveRichRights(S("keep"), true, 0);
        for (const char* name : {"r1", "r2"}) {
            WriteFileBytes(S(name), Pattern(1500, 3) + name);
            Own(S(name), 0, 04755);
            Shell("setfattr -n trusted.aclone.test -v " + std::string(name) + " " + Quoted(S(name)));
        }
        for (const char* name : {"d1", "d2"}) {
            mkdir(S(name).c_str(), 0755);
            for (const char* inner : {"x", "y"}) WriteFileBytes(S(name) + "/" + inner, Pattern(2500, 4) + name + inner);
            std::string priv = S(name) + "/private";
            mkdir(priv.c_str(), 0700);
            WriteFileBytes(priv + "/note", std::string("private note of ") + name);
            Own(priv + "/note", Her, 0644);
            Shell("setfacl -m u:2001:r " + Quoted(priv + "/note"));
            Shell("setfattr -n trusted.aclone.test -v note " + Quoted(priv + "/note"));
            Own(priv, Her, 0700);
        }
        mkdir(S("home").c_str(), 0755);
        for (const char* name : {"p", "q"}) WriteFileBytes(S("home/") + name, std::string("home ") + name);

        std::vector<std::string> folders = InListingOrder(src, {"d1", "d2"});
        std::vector<std::string> roots = InListingOrder(src, {"r1", "r2"});
        std::vector<std::string> homes = InListingOrder(S("home"), {"p", "q"});
        ASSERT_EQ(folders.size(), 2u);
        ASSERT_EQ(roots.size(), 2u);
        ASSERT_EQ(homes.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            folder[i] = folders[i];
            rootFile[i] = roots[i];
            homeFile[i] = homes[i];
            std::vector<std::string> files = InListingOrder(S(folder[i]), {"x", "y"});
            ASSERT_EQ(files.size(), 2u);
            file[i][0] = files[0];
            file[i][1] = files[1];
        }
        // The program of root's, set-user-id, in a folder of Her's.
        WriteFileBytes(S(Home(1)), "#!/bin/sh\necho a program of root's\n");
        Own(S(Home(1)), 0, 04755);
        Shell("setfattr -n trusted.aclone.test -v tool " + Quoted(S(Home(1))));
        Shell("chown 1234:5678 " + Quoted(S(Home(0))) + " && chmod 0640 " + Quoted(S(Home(0))));
        Own(S("home"), Her, 0755);
    }

    void MakeOutside() {
        auto put = [](const std::string& path, const std::string& what, uid_t uid, mode_t mode) {
            WriteFileBytes(path, std::string(Marker) + " " + what);
            Own(path, uid, mode);
        };
        std::string secret = outside + "/secret";
        mkdir(secret.c_str(), 0700);
        mkdir((secret + "/private").c_str(), 0755);
        for (const char* name : {"x", "y", "note", "private/note"}) put(secret + "/" + name, name, Stranger, 0644);
        Own(secret + "/private", Stranger, 0755);
        Own(secret, Stranger, 0700);
        std::string bin = outside + "/bin";
        mkdir(bin.c_str(), 0755);
        mkdir((bin + "/private").c_str(), 0755);
        for (const char* name : {"x", "y", "private/note"}) put(bin + "/" + name, name, 0, 04755);
        put(outside + "/victim", "victim", Stranger, 0640);
        std::string decoy = outside + "/decoy";
        mkdir(decoy.c_str(), 0755);
        for (const char* name : {"top", "r1", "r2", "planted"}) put(decoy + "/" + name, name, Stranger, 0644);
        Own(decoy, Stranger, 0755);
        Shell("find " + Quoted(outside) + " -exec setfattr -h -n " + OutsideAttribute + " -v 1 {} +");
    }

    // A batch copy run that makes the destination a rights-only run works
    // on; then the items that are not under attack are given other rights
    // (their owners stay and nobody else may write them: a copy whose rights
    // drifted, not another's file), so that the rights-only run has to carry
    // them again.
    void CopyFirst() {
        Outcome first = RunLogged({"-b:c", "-l:e", src, dst}, dir / "first.log");
        ASSERT_EQ(first.run.status, 0) << first.log;
        for (const char* rel : {"top", "keep", "keep/inner"}) {
            std::string q = Quoted(D(rel));
            Shell("chmod 0700 " + q + " && setfacl -b " + q + " && setfacl -m u:4545:r-x,g:4444:r-x " + q +
                  " && setfattr -n trusted.aclone.extra -v extra " + q + " && setfattr -n trusted.aclone.test -v other " +
                  q);
            if (std::string(rel) != "keep") Shell("setcap cap_kill+ep " + q);
        }
    }

    // Moves the item away (out of both trees) and puts a link to `target`
    // in its place.
    void Replace(const std::string& path, const std::string& target) const {
        std::string away = aside + "/" + std::to_string(Listing(aside).size());
        ASSERT_EQ(rename(path.c_str(), away.c_str()), 0) << path;
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    // Removes the folder (and whatever made an item of it immutable) and
    // puts a link to `target` in its place: whatever held the folder now
    // holds a removed one.
    static void Remove(const std::string& path, const std::string& target) {
        Shell("chattr -R -f -i " + Quoted(path) + "; rm -rf " + Quoted(path));
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    // An item whose rights cannot be set: other rights than its source's,
    // then immutable. Setting them gives the Access denied box.
    static void Immutable(const std::string& path) {
        Shell("chown 4321:8765 " + Quoted(path) + " && chmod 0600 " + Quoted(path) + " && chattr +i " + Quoted(path));
    }
};

// ---- What every row shows ---------------------------------------------------

// The names whose items differ between two snapshots of a tree.
std::string Changes(const Snapshot& before, const Snapshot& after) {
    std::string changed;
    for (const auto& [name, item] : before) {
        auto now = after.find(name);
        if (now == after.end())
            changed += "  removed: " + name + "\n";
        else if (!(now->second == item))
            changed += "  changed: " + name + "\n";
    }
    for (const auto& [name, item] : after)
        if (before.find(name) == before.end()) changed += "  added: " + name + "\n";
    return changed;
}

// No item of the copy holds data or rights of anything outside the source:
// no marked data, no mark, no owner of the tree outside. `planted` is an
// item the attacker put into the destination himself.
void ExpectNothingFromOutside(const std::string& copy, const std::string& planted) {
    for (const auto& [name, item] : Take(copy)) {
        if (!planted.empty() && name == planted) continue;
        EXPECT_FALSE(Contains(item.content, Marker)) << "data from outside in " << copy + name;
        EXPECT_FALSE(Contains(item.xattrs, OutsideAttribute)) << "an attribute from outside on " << copy + name;
        EXPECT_NE(item.uid, Stranger) << "the owner of the tree outside on " << copy + name;
    }
}

// The items no row attacks arrived with their data and all their rights.
void ExpectCopiedWithRights(const Scene& s) {
    for (const char* rel : {"/top", "/keep", "/keep/inner"}) {
        EXPECT_EQ(ItemRights(s.copy + rel), ItemRights(s.origin + rel)) << rel;
        if (std::string(rel) != "/keep") {
            EXPECT_SAME_BYTES(ReadFileBytes(s.copy + rel), ReadFileBytes(s.origin + rel)) << rel;
        }
    }
}

// A folder the run made and has not given its rights yet: root's, 0700.
void ExpectPrivateFolder(const std::string& path) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
}

// True when `user` can read the file or list the folder.
bool CanRead(uid_t user, const std::string& path) {
    RunOptions as;
    as.uid = static_cast<int>(user);
    as.gid = static_cast<int>(user);
    as.timeoutSeconds = 20;
    return RunProgram({"/bin/sh", "-c", "cat " + Quoted(path) + " >/dev/null 2>&1 || ls " + Quoted(path) + " >/dev/null 2>&1"}, as)
               .status == 0;
}

// ---- The table ----------------------------------------------------------------

struct Row {
    const char* name;
    std::vector<std::string> switches;  // besides -l:e
    bool rightsOnlyTree;                // a copy run makes the destination first
    bool onTerminal;                    // false: no terminal, the boxes answer at once
    std::function<void(Scene&)> setup;  // after the trees and the first copy run
    std::function<std::vector<Pause>(Scene&)> pauses;
    unsigned status;  // the run status the exit code stands for; Killed
    std::function<std::vector<std::string>(const Scene&)> lines;  // each in the output or the log
    bool whole;  // every file of the copy is byte for byte its source (or what stood there)
    bool rest;   // the items no row attacks carry their source's rights
    std::function<std::string(const Scene&)> log;      // the log argument; default dir/run.log
    std::function<std::string(const Scene&)> planted;  // an item the attacker put into the destination
    std::function<void(const Scene&, const std::string& output)> check;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// Answers the overwrite question for `rel` of the destination.
std::string Overwrite(const Scene& s, const std::string& rel) {
    return "File already exists:\n" + Win(s.D(rel)) + "\n";
}
std::string Denied(const Scene& s, const std::string& rel) {
    return "Access denied:\n" + Win(s.D(rel)) + "\n";
}

// The user Her renames a program of her own over the copy of root's
// set-user-id program, in the destination folder she now owns.
void HerRename(const Scene& s) {
    RunOptions her;
    her.uid = static_cast<int>(Her);
    her.gid = static_cast<int>(Her);
    her.workingFolder = s.D("home");
    RunResult r = RunProgram({"/bin/sh", "-c",
                              "printf '#!/bin/sh\\necho her program\\n' > .mine && chmod 0755 .mine && mv -f .mine " +
                                  Quoted(s.homeFile[1])},
                             her);
    EXPECT_EQ(r.status, 0) << "her rename: " << r.err;
}

void ExpectHerProgramUntouched(const Scene& s, const std::string&) {
    std::string tool = s.D(s.Home(1));
    struct stat st;
    ASSERT_EQ(lstat(tool.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, Her) << "her program became root's";
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << "her program became set-user-id: " << std::oct << st.st_mode;
    EXPECT_EQ(ReadFileBytes(tool), "#!/bin/sh\necho her program\n");
    EXPECT_FALSE(Contains(Describe(tool).xattrs, "trusted.aclone.test")) << "root's attributes on her program";
    ExpectCopiedWithRights(s);
}

const Row Rows[] = {
    // -- Links put in the source after the walk looked at the item --------
    {.name = "SourceFolderBecomesALinkBeforeItIsListed", .switches = {"-b:c"}, .rightsOnlyTree = false,
     .onTerminal = true,
     .setup = [](Scene& s) {
         mkdir(s.D(s.F(0)).c_str(), 0755);
         WriteFileBytes(s.D(s.FF(0, 0)), "older");
     },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Overwrite(s, s.FF(0, 0)),
                                    [&s] { s.Replace(s.S(s.F(1)), s.outside + "/secret"); }, "n\n"}};
     },
     .status = 0x001,
     // The folder cannot be made from a template that is no folder; the
     // failure of a folder's making is reported with its parent.
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"File, directory or path not found: " + Win(s.dst) +
                                         "\\ - directory skipped\n"};
     },
     .whole = true, .rest = true, .log = nullptr, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) {
         EXPECT_TRUE(Listing(s.D(s.F(1))).empty()) << "items of the link's target arrived";
     }},
    {.name = "SourceFileBecomesALinkAfterItWasListed", .switches = {"-b:c"}, .rightsOnlyTree = false,
     .onTerminal = true, .setup = [](Scene& s) { WriteFileBytes(s.D(s.rootFile[0]), "older"); },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Overwrite(s, s.rootFile[0]),
                                    [&s] { s.Replace(s.S(s.rootFile[1]), s.outside + "/secret/x"); }, "n\n"}};
     },
     .status = 0x001 | 0x002,
     .lines = [](const Scene& s) {
         // The older file kept holds other data than its source, a
         // set-user-id program: it does not become one.
         return std::vector<std::string>{"File, directory or path not found: " + Win(s.S(s.rootFile[1])) +
                                             " - file skipped\n",
                                         "Access denied: " + Win(s.D(s.rootFile[0])) + " - file skipped\n"};
     },
     .whole = true, .rest = true, .log = nullptr, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) { EXPECT_EQ(access(s.D(s.rootFile[1]).c_str(), F_OK), -1); }},
    // In the folder-rights pass: the walk listed the folder as a folder,
    // its rights are read after it became a link to a folder of another's.
    {.name = "SourceFolderBecomesALinkBeforeItsRights", .switches = {}, .rightsOnlyTree = false, .onTerminal = true,
     .setup = [](Scene& s) {
         mkdir(s.D(s.F(0)).c_str(), 0755);
         WriteFileBytes(s.D(s.FF(0, 0)), "older");  // kept: the overwrite question is answered No
         Scene::Immutable(s.D(s.FF(0, 0)));
     },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Denied(s, s.FF(0, 0)),
                                    [&s] { s.Replace(s.S(s.F(1)), s.outside + "/secret"); }, "o\n"}};
     },
     .status = 0x002 | 0x001,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"Access denied: " + Win(s.D(s.FF(0, 0))) + " - file skipped\n",
                                         "File, directory or path not found: " + Win(s.S(s.F(1))) +
                                             " - directory skipped\n"};
     },
     .whole = false, .rest = true, .log = nullptr, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) {
         // Made and filled by the copy passes; its rights were never set.
         ExpectPrivateFolder(s.D(s.F(1)));
         EXPECT_SAME_BYTES(ReadFileBytes(s.D(s.FF(1, 0))), ReadFileBytes(s.aside + "/0/" + s.file[1][0]));
     }},

    // -- A destination folder removed and replaced by a link, after the
    //    run went into it ------------------------------------------------------
    {.name = "DestinationFolderBecomesALinkInTheCopyPass", .switches = {"-b:c"}, .rightsOnlyTree = false,
     .onTerminal = true,
     .setup = [](Scene& s) {
         mkdir(s.D(s.F(0)).c_str(), 0755);
         WriteFileBytes(s.D(s.FF(0, 0)), "older");
     },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Overwrite(s, s.FF(0, 0)),
                                    [&s] { Scene::Remove(s.D(s.F(0)), s.outside + "/bin"); }, "y\n"}};
     },
     .status = 0x004 | 0x001,
     .lines = [](const Scene& s) {
         // The next file of the removed folder: its first call finds no folder.
         return std::vector<std::string>{"File, directory or path not found: " + Win(s.D(s.FF(0, 1))) +
                                         " - file skipped\n"};
     },
     .whole = true, .rest = true, .log = nullptr, .planted = nullptr, .check = nullptr},
    {.name = "DestinationFolderBecomesALinkInTheRightsPass", .switches = {"-s"}, .rightsOnlyTree = true,
     .onTerminal = true, .setup = [](Scene& s) { Scene::Immutable(s.D(s.FF(0, 0))); },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Denied(s, s.FF(0, 0)),
                                    [&s] { Scene::Remove(s.D(s.F(0)), s.outside + "/bin"); }, "o\n"}};
     },
     .status = 0x002 | 0x001,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"File, directory or path not found: " + Win(s.D(s.FF(0, 1))) +
                                         " - file skipped\n"};
     },
     .whole = true, .rest = true, .log = nullptr, .planted = nullptr, .check = nullptr},

    // -- A run folder moved away and replaced by a link ----------------------
    {.name = "SourceRunFolderIsMovedAndReplacedByALink", .switches = {"-b:c"}, .rightsOnlyTree = false,
     .onTerminal = true, .setup = [](Scene& s) { WriteFileBytes(s.D(s.rootFile[0]), "older"); },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Overwrite(s, s.rootFile[0]),
                                    [&s] {
                                        s.origin = s.aside + "/src";
                                        ASSERT_EQ(rename(s.src.c_str(), s.origin.c_str()), 0);
                                        ASSERT_EQ(symlink((s.outside + "/decoy").c_str(), s.src.c_str()), 0);
                                    },
                                    "y\n"}};
     },
     .status = 0x004,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{Win(s.S(s.rootFile[1])) + " => " + Win(s.D(s.rootFile[1])) + "\n",
                                         Win(s.S(s.rootFile[0])) + " => " + Win(s.D(s.rootFile[0])) + "\n"};
     },
     .whole = true, .rest = true, .log = nullptr, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) {
         EXPECT_SAME_BYTES(ReadFileBytes(s.D(s.rootFile[0])), ReadFileBytes(s.origin + "/" + s.rootFile[0]));
         EXPECT_EQ(access(s.D("planted").c_str(), F_OK), -1) << "an item of the link's target arrived";
     }},
    {.name = "DestinationRunFolderIsMovedAndReplacedByALink", .switches = {"-b:c"}, .rightsOnlyTree = false,
     .onTerminal = true, .setup = [](Scene& s) { WriteFileBytes(s.D(s.rootFile[0]), "older"); },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Overwrite(s, s.rootFile[0]),
                                    [&s] {
                                        s.copy = s.aside + "/dst";
                                        ASSERT_EQ(rename(s.dst.c_str(), s.copy.c_str()), 0);
                                        ASSERT_EQ(symlink((s.outside + "/decoy").c_str(), s.dst.c_str()), 0);
                                    },
                                    "y\n"}};
     },
     .status = 0x004,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{Win(s.S(s.rootFile[0])) + " => " + Win(s.D(s.rootFile[0])) + "\n"};
     },
     .whole = true, .rest = true, .log = nullptr, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) {
         EXPECT_SAME_BYTES(ReadFileBytes(s.copy + "/" + s.rootFile[0]), ReadFileBytes(s.S(s.rootFile[0])));
         EXPECT_SAME_BYTES(ReadFileBytes(s.copy + "/" + s.FF(1, 1)), ReadFileBytes(s.S(s.FF(1, 1))));
     }},

    // -- A user's own file in place of a copy before its rights -------------
    {.name = "HerProgramRenamedOverASetUserIdCopy", .switches = {}, .rightsOnlyTree = false, .onTerminal = true,
     .setup = [](Scene& s) {
         mkdir(s.D("home").c_str(), 0755);
         WriteFileBytes(s.D(s.Home(0)), "older");
         Scene::Immutable(s.D(s.Home(0)));
     },
     .pauses = [](Scene& s) { return std::vector<Pause>{{Denied(s, s.Home(0)), [&s] { HerRename(s); }, "o\n"}}; },
     .status = 0x002,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"Access denied: " + Win(s.D(s.Home(1))) + " - file skipped\n"};
     },
     .whole = false, .rest = true, .log = nullptr, .planted = nullptr, .check = ExpectHerProgramUntouched},
    {.name = "HerProgramRenamedOverASetUserIdCopyUnderRightsOnly", .switches = {"-s"}, .rightsOnlyTree = true,
     .onTerminal = true, .setup = [](Scene& s) { Scene::Immutable(s.D(s.Home(0))); },
     .pauses = [](Scene& s) { return std::vector<Pause>{{Denied(s, s.Home(0)), [&s] { HerRename(s); }, "o\n"}}; },
     .status = 0x002,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"Access denied: " + Win(s.D(s.Home(1))) + " - file skipped\n"};
     },
     .whole = false, .rest = true, .log = nullptr, .planted = nullptr, .check = ExpectHerProgramUntouched},
    {.name = "HardLinkToAFileOutsideUnderRightsOnly", .switches = {"-s", "-b:c"}, .rightsOnlyTree = true,
     .onTerminal = false,
     .setup = [](Scene& s) {
         ASSERT_EQ(unlink(s.D(s.rootFile[0]).c_str()), 0);
         ASSERT_EQ(link((s.outside + "/victim").c_str(), s.D(s.rootFile[0]).c_str()), 0);
     },
     .pauses = nullptr, .status = 0x002,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"Access denied: " + Win(s.D(s.rootFile[0])) + " - file skipped\n"};
     },
     .whole = false, .rest = true, .log = nullptr, .planted = [](const Scene& s) { return "/" + s.rootFile[0]; },
     .check = nullptr},

    // -- New folders while the copy goes on ----------------------------------
    // Paused in the second folder, after the first one and its private
    // folder were made and filled; then killed.
    {.name = "NewFoldersStayPrivateUntilTheirRightsEvenWhenKilled", .switches = {}, .rightsOnlyTree = false,
     .onTerminal = true,
     .setup = [](Scene& s) {
         mkdir(s.D(s.F(1)).c_str(), 0755);
         WriteFileBytes(s.D(s.FF(1, 0)), "older");
     },
     .pauses = [](Scene& s) {
         return std::vector<Pause>{{Overwrite(s, s.FF(1, 0)),
                                    [&s] {
                                        ExpectPrivateFolder(s.D(s.F(0)));
                                        ExpectPrivateFolder(s.D(s.F(0) + "/private"));
                                        std::string note = s.D(s.F(0) + "/private/note");
                                        EXPECT_FALSE(CanRead(Reader, note)) << "another user reads " << note;
                                        EXPECT_FALSE(CanRead(Reader, s.D(s.F(0) + "/private")));
                                        EXPECT_FALSE(CanRead(Reader, s.D(s.FF(0, 0))));
                                        // A file appears under its name with its source's rights.
                                        for (const std::string& rel : {s.F(0) + "/private/note", s.FF(0, 0), s.FF(0, 1)})
                                            EXPECT_EQ(ItemRights(s.D(rel)), ItemRights(s.S(rel))) << rel;
                                    },
                                    "", true}};
     },
     .status = Killed, .lines = nullptr, .whole = false, .rest = false, .log = nullptr, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) {
         ExpectPrivateFolder(s.D(s.F(0)));
         ExpectPrivateFolder(s.D(s.F(0) + "/private"));
         EXPECT_FALSE(CanRead(Reader, s.D(s.F(0) + "/private/note")));
     }},

    // -- The log -----------------------------------------------------------------
    {.name = "ALogThatIsALinkIsNeverWrittenThrough", .switches = {"-b:c", "-o:y"}, .rightsOnlyTree = false,
     .onTerminal = false,
     .setup = [](Scene& s) {
         std::string logs = s.dir / "logs";
         mkdir(logs.c_str(), 0755);
         ASSERT_EQ(symlink((s.outside + "/victim").c_str(), (logs + "/run.log").c_str()), 0);
         ASSERT_EQ(lchown((logs + "/run.log").c_str(), Her, Her), 0);
         Own(logs, Her, 0755);
     },
     .pauses = nullptr, .status = 0,
     .lines = [](const Scene& s) {
         // The log failed: the lines went to the standard output.
         return std::vector<std::string>{"Copying files and folders:\n",
                                         Win(s.S("top")) + " => " + Win(s.D("top")) + "\n"};
     },
     .whole = true, .rest = true, .log = [](const Scene& s) { return s.dir / "logs/run.log"; }, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) {
         char target[4096];
         ssize_t n = readlink((s.dir / "logs/run.log").c_str(), target, sizeof target);
         ASSERT_GT(n, 0) << "the link is no longer there";
         EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), s.outside + "/victim");
     }},
    {.name = "ALogInTheDestinationIsNoCopyTarget", .switches = {"-b:c", "-o:y"}, .rightsOnlyTree = false,
     .onTerminal = false,
     .setup = [](Scene& s) { WriteFileBytes(s.S("run.log"), "a file of the source named as the log"); },
     .pauses = nullptr, .status = 0x800,
     .lines = [](const Scene& s) {
         return std::vector<std::string>{"System error 000032 while processing file: " + Win(s.S("run.log")) +
                                         " - operation aborted\n"};
     },
     .whole = false, .rest = false, .log = [](const Scene& s) { return s.D("run.log"); }, .planted = nullptr,
     .check = [](const Scene& s, const std::string&) {
         std::string log = ReadFileBytes(s.D("run.log"));
         EXPECT_EQ(log.compare(0, 28, "Copying files and folders:\r\n"), 0) << "the log was replaced:\n" << log;
         EXPECT_TRUE(Contains(log, "System error 000032")) << "the run's own log is what stands there:\n" << log;
         EXPECT_FALSE(Contains(log, "a file of the source named as the log"));
     }},
    {.name = "ControlCharactersOfANameAreMaskedInTheLog", .switches = {"-b:c", "-o:y"}, .rightsOnlyTree = false,
     .onTerminal = false,
     .setup = [](Scene& s) {
         WriteFileBytes(s.S("ctl\r\nAccess denied: Z:\\forged - file skipped\x1b[2J\x07\x7f"), "named oddly");
     },
     .pauses = nullptr, .status = 0,
     .lines = [](const Scene& s) {
         std::string shown = "ctl??Access denied: Z:\\forged - file skipped?[2J??";
         return std::vector<std::string>{Win(s.src) + "\\" + shown + " => " + Win(s.dst) + "\\" + shown + "\n"};
     },
     .whole = true, .rest = true, .log = nullptr, .planted = nullptr,
     .check = [](const Scene& s, const std::string& output) {
         EXPECT_FALSE(Contains(output, "\nAccess denied: Z:\\forged")) << "a forged line in the log:\n" << output;
         EXPECT_EQ(ReadFileBytes(s.D("ctl\r\nAccess denied: Z:\\forged - file skipped\x1b[2J\x07\x7f")), "named oddly");
     }},
};

std::string WhyNot() {
    std::string why = WhyNoRootRights();
    if (why.empty() && !ShellSucceeds("command -v chattr"))
        why = "needs chattr to make an item whose rights cannot be set";
    if (why.empty()) {
        TempDir probe;
        WriteFileBytes(probe / "f", "f");
        if (!ShellSucceeds("chattr +i " + Quoted(probe / "f") + " && chattr -i " + Quoted(probe / "f")))
            why = "the temporary folder's file system has no immutable flag";
    }
    return why;
}

class Attack : public testing::TestWithParam<Row> {};

TEST_P(Attack, NothingOutsideTheTreesIsReadOrChanged) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    const Row& row = GetParam();
    Scene s;
    if (HasFatalFailure()) return;
    if (row.rightsOnlyTree) {
        s.CopyFirst();
        if (HasFatalFailure()) return;
    }
    if (row.setup) row.setup(s);
    if (HasFatalFailure()) return;

    std::string log = row.log ? row.log(s) : s.dir / "run.log";
    std::vector<std::string> args = {"-l:e"};
    args.insert(args.end(), row.switches.begin(), row.switches.end());
    args.insert(args.end(), {s.src, s.dst, ">" + log});
    Snapshot outsideBefore = Take(s.outside);
    Snapshot copyBefore = Take(s.dst);
    std::vector<Pause> pauses = row.pauses ? row.pauses(s) : std::vector<Pause>();

    std::string output;
    std::string others = "(none)";
    int status;
    if (row.onTerminal) {
        AnsweredRun r = RunAnsweringBoxes(s.dir.path(), args, pauses);
        output = r.shown;
        status = r.status;
        for (const std::string& box : r.otherBoxes) others += "\n" + box;
        EXPECT_EQ(r.pausesMet, pauses.size()) << "the run did not stop where the row pauses:\n" << r.shown;
    } else {
        RunOptions o;
        o.workingFolder = s.dir.path();
        o.environment = {"LC_ALL=C.UTF-8"};
        RunResult r = RunAclone(args, o);
        output = r.out + r.err;
        status = r.status;
    }
    struct stat st;
    if (lstat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        for (char c : ReadFileBytes(log))
            if (c != '\r') output += c;
    SCOPED_TRACE("boxes answered with Enter: " + others);

    int expected = row.status == Killed ? 128 + SIGKILL : Exit(row.status);
    EXPECT_EQ(status, expected) << output;
    std::vector<std::string> lines = row.lines ? row.lines(s) : std::vector<std::string>();
    for (const std::string& line : lines) EXPECT_TRUE(Contains(output, line)) << line << "\nnot in:\n" << output;
    EXPECT_EQ(Changes(outsideBefore, Take(s.outside)), "") << "something outside the trees changed:\n" << output;
    ExpectNothingFromOutside(s.copy, row.planted ? row.planted(s) : std::string());
    if (row.whole) ExpectWholeOrAbsent(s.origin, s.copy, copyBefore);
    if (row.rest) ExpectCopiedWithRights(s);
    if (row.check) row.check(s, output);
}

INSTANTIATE_TEST_SUITE_P(HostileTree, Attack, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aclone::test::faults
