// Runs over trees whose items are met by more than one way, or change their
// kind, on real file systems: folders of other places mounted again inside
// the destination or as the destination itself, a link planted where the
// source has a file (and the other way round), a second name of a file, an
// item whose kind changed since the last copy, the volume's own lost+found,
// the run's log named through a link, a destination folder swapped for a
// link while the run goes over it; and a mistyped switch beside -m.
//
// Each row is a real tree and a real run of the binary, run first under -n
// on the same tree: the dry run writes the very lines, exit code and boxes
// of the run that follows, and changes nothing at all (kinds, data, link
// texts, modes, owners, extended attributes and all three times of every
// item of the trees, and of what is mounted in them).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

// ---- The scene of a row ---------------------------------------------------

// The trees of one row, below top: the run's two folders, a folder outside
// both, and what the row mounts, unmounted at the end whatever happens.
struct Scene {
    TempDir dir;
    std::string top = dir / "t";
    std::string src = top + "/src";
    std::string dst = top + "/dst";
    std::string out = top + "/out";
    std::string logs = dir / "logs";
    // The run's folders (src and dst unless the row names others), and the
    // row's switches, which come before them.
    std::string runSource = src;
    std::string runDestination = dst;
    std::vector<std::string> switches;
    // The trees that the dry run leaves as they are.
    std::vector<std::string> roots = {top};
    // The run's log where the row puts it in a tree: the dry run appends to
    // it (>>), the run writes it anew (>); the comparison of the trees leaves
    // it out (its key in States). Empty: logs/dry.log and logs/real.log.
    std::string logThrough;
    std::string logKey;
    // Words of the expected lines that the row settles when it makes its
    // trees ("<new>": a name chosen by its place in a listing).
    std::map<std::string, std::string> marks;
    // What the row keeps of the trees before the runs, to check after them.
    std::map<std::string, Snapshot> kept;
    std::string skip;  // why the row cannot run here
    std::unique_ptr<ScratchMount> volume;
    std::vector<std::unique_ptr<Mounted>> mounts;

    Scene() {
        mkdir(top.c_str(), 0755);
        mkdir(logs.c_str(), 0755);
    }
    ~Scene() {
        while (!mounts.empty()) mounts.pop_back();  // the last made goes first
    }

    // Mounts the folder `from` again at `at` (made when missing).
    void Bind(const std::string& from, const std::string& at) {
        mkdir(at.c_str(), 0755);
        mounts.push_back(std::make_unique<Mounted>(at, from));
        EXPECT_TRUE(mounts.back()->mounted) << "mount --bind " << from << " " << at;
    }
};

// Every root's state, each path behind its root, without the log of the row.
std::map<std::string, std::string> States(const Scene& s) {
    std::map<std::string, std::string> all;
    for (const std::string& root : s.roots)
        for (auto& [path, state] : TreeState(root))
            if (root + "|" + path != s.logKey) all[root + "|" + path] = state;
    return all;
}

// A first copy of the source, as the rows' users made it before.
void FirstCopy(const Scene& s) {
    RunResult first = RunAclone({"-o:y", "-b:c", "-l:e", s.src, s.dst});
    EXPECT_EQ(first.status, 0) << first.out << first.err;
}

// Sets both times of an item, of a link itself.
void SetTimes(const std::string& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::string LinkText(const std::string& path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// What a tree holds, item by item: relative path, kind and content (a
// file's data, a link's text).
std::set<std::string> Contents(const std::string& root) {
    std::set<std::string> items;
    for (const auto& [name, item] : Take(root))
        if (!name.empty())
            items.insert(name + (S_ISDIR(item.mode) ? " folder" : S_ISLNK(item.mode) ? " link " : " file ") +
                         item.content);
    return items;
}

// The copy pass of a log and its rights pass.
std::string CopyPart(const std::string& log) {
    return log.substr(0, log.find("Copying user access rights:"));
}
std::string RightsPart(const std::string& log) {
    std::size_t at = log.find("Copying user access rights:");
    return at == std::string::npos ? std::string() : log.substr(at);
}

// ---- The rows -------------------------------------------------------------

struct Row {
    const char* name;
    std::function<void(Scene&)> make;  // the trees; sets the switches
    DWORD status;                      // the run status the exit code stands for
    // Each in the copy pass's part of the log; each of `sequence` after the
    // one before it; each of `rightsLines` in the rights pass's part; none
    // of `absent` anywhere. Marks: <src>, <dst>, <out> for the shown paths,
    // and the scene's own.
    std::vector<std::string> lines = {};
    std::vector<std::string> sequence = {};
    std::vector<std::string> rightsLines = {};
    std::vector<std::string> absent = {};
    // The boxes on the standard error, each a text it holds, in this order;
    // none at all when empty.
    std::vector<std::string> boxes = {};
    std::function<void(const Scene&, const std::string& log)> check = nullptr;
    // A run held at system calls: where the test acts, and after the dry
    // run how it puts the tree back.
    std::function<std::vector<CallPause>(const Scene&)> pauses = nullptr;
    std::function<void(const Scene&)> undo = nullptr;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::string Marked(const Scene& s, std::string text) {
    std::map<std::string, std::string> marks = s.marks;
    marks["<src>"] = Win(s.runSource);
    marks["<dst>"] = Win(s.runDestination);
    marks["<out>"] = Win(s.out);
    for (const auto& [mark, value] : marks)
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    return text;
}

// The source on a small volume of its own (so that a copy into itself
// that is not refused runs out of room soon rather than on and on), and its
// folder `folder` mounted again at top/B, the destination.
void MakeSourceMountedAgain(Scene& s, const std::string& folder) {
    s.volume = std::make_unique<ScratchMount>(MountKind::Ext4, 0, std::string(), 64);
    if (!s.volume->ready()) {
        s.skip = s.volume->skipReason();
        return;
    }
    s.src = *s.volume / "src";
    s.runSource = s.src;
    Make(s.volume->path(), {"d:src", "f:src/a", "d:src/sub", "f:src/sub/s", "d:src/sub/deeper", "f:src/sub/deeper/d"});
    s.runDestination = s.top + "/B";
    s.Bind(s.src + "/" + folder, s.runDestination);
    s.roots = {s.top, s.volume->path()};
    s.kept["src"] = Take(s.src);
    s.switches = {"-o:y", "-b:c"};
}

// The destination, or the folder above it, mounted again inside the
// source: what the run would write would show in its own source.
void MakeDestinationMountedInside(Scene& s, bool above) {
    Make(s.top, {"d:src", "f:src/a", "d:src/sub", "f:src/sub/s", "d:src/view", "d:dst", "f:dst/old", "d:out"});
    s.Bind(above ? s.top : s.dst, s.src + "/view");
    s.kept["src"] = Take(s.src);
    s.switches = {"-o:y", "-b:c"};
}

void CheckSourceUnchanged(const Scene& s, const std::string& log) {
    EXPECT_EQ(log, "") << "no log is written";
    EXPECT_EQ(Take(s.src), s.kept.at("src"));
}

// The box of a copy into its own source, in both languages, without a
// terminal.
const std::string InsideBox =
    "Aclone: Error / Ошибка: Destination folder is inside the source folder "
    "Каталог назначения находится внутри исходного каталога\n"
    "Aclone: no terminal, answered: OK / нет терминала, ответ: ОК\n";

// A destination folder swapped for a link to the folder outside: the folder
// goes to top/held, its name becomes the link; and back.
void SwapForLink(const Scene& s, const std::string& folder) {
    EXPECT_EQ(rename((s.dst + "/" + folder).c_str(), (s.top + "/held").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(symlink(s.out.c_str(), (s.dst + "/" + folder).c_str()), 0) << std::strerror(errno);
}
void SwapBack(const Scene& s, const std::string& folder) {
    EXPECT_EQ(unlink((s.dst + "/" + folder).c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(rename((s.top + "/held").c_str(), (s.dst + "/" + folder).c_str()), 0) << std::strerror(errno);
}

// The swap's scene: src/sub with `inside`, copied once, and its file new
// since; the folder outside holds a file.
void MakeSwapScene(Scene& s, const std::vector<std::string>& inside) {
    Make(s.top, {"d:src", "d:dst", "d:out", "f:out/o", "d:src/sub", "f:src/top"});
    Make(s.top, inside);
    FirstCopy(s);
    for (const std::string& item : inside)
        if (item[0] == 'f') WriteFileBytes(s.top + "/" + item.substr(2), "new data of " + item.substr(2));
    // One file after the other: the tracer follows the run's own thread.
    s.switches = {"-t:1", "-o:y", "-b:c", "-l:e"};
    s.kept["out"] = Take(s.out);
}

// The swap is not the run's doing: the folder outside, where the link leads,
// keeps what it held, and the link stays as it is.
void CheckSwap(const Scene& s, const std::string&) {
    EXPECT_EQ(Take(s.out), s.kept.at("out")) << "nothing arrives or changes where the link leads";
    EXPECT_EQ(LinkText(s.dst + "/sub"), s.out) << "the link stays as it was";
}

// The item x of each tree, "f:data" (a file) or "l:text" (a link), of one
// size and one modification time: the source's and what stands in the
// copy.
void MakePlanted(Scene& s, const std::string& source, const std::string& copy) {
    Make(s.top, {"d:src", "d:dst"});
    for (const auto& [item, path] : {std::pair{source, s.src + "/x"}, std::pair{copy, s.dst + "/x"}}) {
        if (item[0] == 'f')
            WriteFileBytes(path, item.substr(2));
        else
            ASSERT_EQ(symlink(item.substr(2).c_str(), path.c_str()), 0) << path;
        SetTimes(path, 1600000000);
    }
    s.switches = {"-o:u", "-b:c", "-l:e"};
}

// The tree of a second name: src/a, copied once, then given another name,
// chosen so that the source lists it after a (`after`) or before it.
void MakeSecondName(Scene& s, bool after) {
    Make(s.top, {"d:src", "d:dst", "f:src/a"});
    FirstCopy(s);
    for (char c = 'b'; c <= 'z'; ++c) {
        std::string name(1, c);
        ASSERT_EQ(link((s.src + "/a").c_str(), (s.src + "/" + name).c_str()), 0);
        std::vector<std::string> order = Listing(s.src);
        bool listedAfter = order.size() == 2 && order[0] == "a";
        if (listedAfter == after) {
            s.marks["<new>"] = name;
            break;
        }
        ASSERT_EQ(unlink((s.src + "/" + name).c_str()), 0);
    }
    if (s.marks.count("<new>") == 0) s.skip = "no name of b..z is listed on that side of a here";
    s.switches = {"-o:u", "-b:c", "-l:e"};
}

void CheckSecondName(const Scene& s, const std::string&) {
    struct stat a = Stat(s.dst + "/a");
    struct stat other = Stat(s.dst + "/" + s.marks.at("<new>"));
    EXPECT_EQ(other.st_ino, a.st_ino) << "the second name is a name of the same copy";
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(ReadFileBytes(s.dst + "/a"), "data of src/a");
}

// A kind change since the first copy: `before` made and copied, then
// removed and `after` made in its place; under -m by default.
void MakeKindChange(Scene& s, const std::vector<std::string>& before, const std::vector<std::string>& after,
                    bool mirror = true) {
    Make(s.top, {"d:src", "d:dst", "f:src/same"});
    Make(s.top, before);
    FirstCopy(s);
    for (const std::string& item : before) RemoveTree(s.top + "/" + item.substr(2, item.find('>') - 2));
    Make(s.top, after);
    s.switches = mirror ? std::vector<std::string>{"-m", "-o:u", "-b:c", "-l:e"}
                        : std::vector<std::string>{"-o:u", "-b:c", "-l:e"};
}

void CheckTreesEqual(const Scene& s, const std::string&) {
    EXPECT_EQ(Contents(s.dst), Contents(s.src));
}

// A mistyped switch beside (or without) -m: a stale file and a new one.
void MakeBadSwitch(Scene& s, const std::vector<std::string>& switches) {
    Make(s.top, {"d:src", "d:dst", "f:src/new", "f:dst/stale"});
    s.switches = switches;
    s.kept["dst"] = Take(s.dst);
}

void CheckNothingChanged(const Scene& s, const std::string&) {
    EXPECT_EQ(Take(s.dst), s.kept.at("dst")) << "nothing removed, nothing copied";
}

// The warning of a bad switch, and the box that stops a run under -m that
// had one, in both languages.
std::string Warned(const std::string& argument) {
    return "Invalid switch: " + argument + " - ignored Недопустимый ключ: " + argument + " - ключ пропущен\n";
}
const std::string Stopped =
    "An invalid switch was given with -m: the run is stopped, nothing is changed "
    "Вместе с -m задан недопустимый ключ: запуск остановлен, ничего не изменено\n";

// The rights pass's line for a folder that is not there: the link in its
// place is not the folder.
const std::string SubNotFound = "File, directory or path not found: <dst>\\sub - directory skipped\r\n";

const Row Rows[] = {
    // ---- Folders mounted again inside the destination, and as it.
    {.name = "BindMountsInsideTheDestinationAreNotEmptied",
     .make =
         [](Scene& s) {
             Make(s.top, {"d:src", "d:dst", "f:src/f", "d:src/sub", "f:src/sub/s", "f:dst/old", "d:out", "f:out/o",
                          "d:out/deep", "f:out/deep/d"});
             s.Bind(s.out, s.dst + "/mnt");
             s.Bind(s.src + "/sub", s.dst + "/srcsub");
             s.kept["out"] = Take(s.out);
             s.kept["src"] = Take(s.src);
             s.switches = {"-m", "-o:u", "-b:c", "-l:e"};
         },
     .status = AccessDenied,
     .lines = {"Access denied: <dst>\\mnt\\ - directory skipped\r\n",
               "Access denied: <dst>\\srcsub\\ - directory skipped\r\n", "Removed: <dst>\\old\r\n",
               "<src>\\f => <dst>\\f\r\n", "<src>\\sub\\s => <dst>\\sub\\s\r\n"},
     .absent = {"Removed: <dst>\\mnt", "Removed: <dst>\\srcsub", " - operation aborted", "System error"},
     .check =
         [](const Scene& s, const std::string&) {
             EXPECT_EQ(Take(s.out), s.kept.at("out")) << "what is mounted at dst/mnt";
             EXPECT_EQ(Take(s.src), s.kept.at("src")) << "the source, mounted at dst/srcsub";
             EXPECT_FALSE(Exists(s.dst + "/old"));
             EXPECT_EQ(ReadFileBytes(s.dst + "/f"), "data of src/f");
         }},
    {.name = "ADestinationThatIsASourceFolderMountedAgainIsRefused",
     .make = [](Scene& s) { MakeSourceMountedAgain(s, "sub"); },
     .status = BadPath,
     .absent = {" => "},
     .boxes = {InsideBox},
     .check = CheckSourceUnchanged},
    {.name = "ADestinationMountedAgainInsideTheSourceIsRefused",
     .make = [](Scene& s) { MakeDestinationMountedInside(s, false); },
     .status = BadPath,
     .absent = {" => "},
     .boxes = {InsideBox},
     .check = CheckSourceUnchanged},
    {.name = "TheFolderAboveTheDestinationMountedAgainInsideTheSourceIsRefused",
     .make = [](Scene& s) { MakeDestinationMountedInside(s, true); },
     .status = BadPath,
     .absent = {" => "},
     .boxes = {InsideBox},
     .check = CheckSourceUnchanged},
    {.name = "ADestinationThatIsADeeperSourceFolderMountedAgainIsRefused",
     .make = [](Scene& s) { MakeSourceMountedAgain(s, "sub/deeper"); },
     .status = BadPath,
     .absent = {" => "},
     .boxes = {InsideBox},
     .check = CheckSourceUnchanged},

    // ---- Links planted where their size and time match, under -o:u.
    {.name = "ALinkOfTheFilesSizeAndTimeIsNotCurrent",
     .make = [](Scene& s) { MakePlanted(s, "f:8 bytes!", "l:12345678"); },
     .status = 0,
     .lines = {"<src>\\x => <dst>\\x\r\n"},
     .absent = {" == "},
     .check = CheckTreesEqual},
    {.name = "AFileOfTheLinksSizeAndTimeIsNotCurrent",
     .make = [](Scene& s) { MakePlanted(s, "l:target-x", "f:old data"); },
     .status = 0,
     .lines = {"<src>\\x => <dst>\\x\r\n"},
     .absent = {" == "},
     .check = CheckTreesEqual},
    {.name = "ALinkOfAnotherTextIsNotCurrent",
     .make = [](Scene& s) { MakePlanted(s, "l:aaaa", "l:bbbb"); },
     .status = 0,
     .lines = {"<src>\\x => <dst>\\x\r\n"},
     .absent = {" == "},
     .check = CheckTreesEqual},
    {.name = "ALinkOfTheSameTextAndTimeIsCurrent",
     .make = [](Scene& s) { MakePlanted(s, "l:same", "l:same"); },
     .status = 0,
     .lines = {"<src>\\x == <dst>\\x\r\n"},
     .check =
         [](const Scene& s, const std::string& log) {
             EXPECT_FALSE(Contains(CopyPart(log), " => ")) << "the link is left as it is";
             CheckTreesEqual(s, log);
         }},

    // ---- A second name of a file that was copied with one.
    {.name = "ASecondNameListedAfterTheFirstIsLinkedToItsCurrentCopy",
     .make = [](Scene& s) { MakeSecondName(s, true); },
     .status = 0,
     .sequence = {"<src>\\a == <dst>\\a\r\n", "<src>\\<new> => <dst>\\<new>\r\n"},
     .check = CheckSecondName},
    {.name = "ASecondNameListedBeforeTheFirstIsLinkedAsWell",
     .make = [](Scene& s) { MakeSecondName(s, false); },
     .status = 0,
     .sequence = {"<src>\\<new> => <dst>\\<new>\r\n", "<src>\\a => <dst>\\a\r\n"},
     .check = CheckSecondName},

    // ---- Kind changes under -m: the item of the other kind goes as stale.
    {.name = "AFileThatBecameAFolder",
     .make = [](Scene& s) { MakeKindChange(s, {"f:src/k"}, {"d:src/k", "f:src/k/inner"}); },
     .status = 0,
     .sequence = {"Removed: <dst>\\k\r\n", "<src>\\k\\ => <dst>\\k\\\r\n", "<src>\\k\\inner => <dst>\\k\\inner\r\n"},
     .absent = {"already exists"},
     .check = CheckTreesEqual},
    {.name = "AFolderThatBecameAFile",
     .make = [](Scene& s) { MakeKindChange(s, {"d:src/k", "f:src/k/x", "d:src/k/y"}, {"f:src/k"}); },
     .status = 0,
     .lines = {"Removed: <dst>\\k\\x\r\n", "Removed: <dst>\\k\\y\\\r\n"},
     .sequence = {"Removed: <dst>\\k\\\r\n", "<src>\\k => <dst>\\k\r\n"},
     .absent = {"already exists"},
     .check =
         [](const Scene& s, const std::string& log) {
             CheckTreesEqual(s, log);
             // What the folder held goes before it.
             std::size_t folder = log.find(Marked(s, "Removed: <dst>\\k\\\r\n"));
             EXPECT_LT(log.find(Marked(s, "Removed: <dst>\\k\\x\r\n")), folder);
             EXPECT_LT(log.find(Marked(s, "Removed: <dst>\\k\\y\\\r\n")), folder);
         }},
    {.name = "ALinkThatBecameAFile",
     .make = [](Scene& s) { MakeKindChange(s, {"l:src/k>same"}, {"f:src/k"}); },
     .status = 0,
     .sequence = {"Removed: <dst>\\k\r\n", "<src>\\k => <dst>\\k\r\n"},
     .absent = {"already exists"},
     .check = CheckTreesEqual},
    {.name = "AFileThatBecameALink",
     .make = [](Scene& s) { MakeKindChange(s, {"f:src/k"}, {"l:src/k>same"}); },
     .status = 0,
     .sequence = {"Removed: <dst>\\k\r\n", "<src>\\k => <dst>\\k\r\n"},
     .absent = {"already exists"},
     .check = CheckTreesEqual},
    // Without -m nothing goes: the item of the other kind is the conflict.
    {.name = "WithoutTheMirrorAKindChangeIsAConflict",
     .make =
         [](Scene& s) {
             MakeKindChange(s, {"f:src/k1", "d:src/k2", "f:src/k2/x"}, {"d:src/k1", "f:src/k1/inner", "f:src/k2"},
                            false);
         },
     .status = TypeConflict,
     .lines = {"File already exists, directory cannot be created: <dst>\\k1 - skipped\r\n",
               "Directory already exists, file cannot be copied: <dst>\\k2 - skipped\r\n"},
     .absent = {"Removed: "},
     .check =
         [](const Scene& s, const std::string&) {
             EXPECT_EQ(ReadFileBytes(s.dst + "/k1"), "data of src/k1");
             EXPECT_EQ(ReadFileBytes(s.dst + "/k2/x"), "data of src/k2/x");
         }},

    // ---- A mistyped switch beside -m stops the run before it changes
    // anything; without -m it is ignored.
    {.name = "ALongDryRunSwitchBesideTheMirror",
     .make = [](Scene& s) { MakeBadSwitch(s, {"--dry-run", "-m", "-o:u", "-b:c"}); },
     .status = BadSwitch,
     .absent = {"Removed: ", "Удалено: ", " => "},
     .boxes = {Warned("--dry-run"), Stopped},
     .check = CheckNothingChanged},
    {.name = "AnUnknownLetterBesideTheMirror",
     .make = [](Scene& s) { MakeBadSwitch(s, {"-z", "-m", "-o:u", "-b:c"}); },
     .status = BadSwitch,
     .absent = {"Removed: ", "Удалено: ", " => "},
     .boxes = {Warned("-z"), Stopped},
     .check = CheckNothingChanged},
    {.name = "ALongDeleteSwitchBesideTheMirror",
     .make = [](Scene& s) { MakeBadSwitch(s, {"--delete", "-m", "-o:u", "-b:c"}); },
     .status = BadSwitch,
     .absent = {"Removed: ", "Удалено: ", " => "},
     .boxes = {Warned("--delete"), Stopped},
     .check = CheckNothingChanged},
    {.name = "AnUnknownLetterWithoutTheMirrorIsIgnored",
     .make = [](Scene& s) { MakeBadSwitch(s, {"-z", "-o:u", "-b:c"}); },
     .status = BadSwitch,
     .lines = {"<src>\\new => <dst>\\new\r\n"},
     .boxes = {Warned("-z")},
     .check =
         [](const Scene& s, const std::string&) {
             EXPECT_TRUE(Exists(s.dst + "/stale"));
             EXPECT_EQ(ReadFileBytes(s.dst + "/new"), "data of src/new");
         }},

    // ---- The volume's own lost+found, at the root of the destination.
    {.name = "TheLostAndFoundOfTheDestinationVolumeStays",
     .make =
         [](Scene& s) {
             s.volume = std::make_unique<ScratchMount>(MountKind::Ext4);
             if (!s.volume->ready()) {
                 s.skip = s.volume->skipReason();
                 return;
             }
             if (!IsFolder(*s.volume / "lost+found")) {
                 s.skip = "mkfs.ext4 made no lost+found here";
                 return;
             }
             s.dst = s.volume->path();
             s.runDestination = s.dst;
             Make(s.top, {"d:src", "f:src/f"});
             Make(s.dst, {"f:stale", "d:old", "f:old/x"});
             s.roots = {s.top, s.dst};
             s.switches = {"-m", "-o:u", "-b:c", "-l:e"};
         },
     .status = 0,
     .lines = {"Removed: <dst>\\stale\r\n", "Removed: <dst>\\old\\x\r\n", "Removed: <dst>\\old\\\r\n",
               "<src>\\f => <dst>\\f\r\n"},
     .absent = {"lost+found"},
     .check = [](const Scene& s, const std::string&) { EXPECT_TRUE(IsFolder(s.dst + "/lost+found")); }},

    // ---- The run's log in a stale folder, named through a link.
    {.name = "TheLogNamedThroughALinkIsTheRunsOwn",
     .make =
         [](Scene& s) {
             // The link is outside the trees compared: the log is opened
             // through it, which gives it another access time.
             Make(s.top, {"d:src", "f:src/f", "d:dst", "d:dst/stale"});
             ASSERT_EQ(symlink(s.dst.c_str(), (s.dir / "dlink").c_str()), 0);
             WriteFileBytes(s.dst + "/stale/run.log", "an older log\r\n");
             s.logThrough = s.dir / "dlink/stale/run.log";
             s.logKey = s.top + "|./dst/stale/run.log";
             s.switches = {"-m", "-b:c", "-o:u", "-l:e"};
         },
     .status = 0,
     .lines = {"<src>\\f => <dst>\\f\r\n"},
     .absent = {"stale", " - "},
     .check =
         [](const Scene& s, const std::string&) {
             EXPECT_TRUE(IsFolder(s.dst + "/stale"));
             std::string log = ReadFileBytes(s.dst + "/stale/run.log");
             EXPECT_TRUE(Contains(log, Marked(s, "<src>\\f => <dst>\\f\r\n"))) << "the log holds the run's lines:\n"
                                                                              << log;
             EXPECT_EQ(ReadFileBytes(s.dst + "/f"), "data of src/f");
         }},

    // ---- A destination folder swapped for a link while the run goes over
    // it: not found, where the run reaches it for its files, for its
    // folders, and in the rights pass.
    {.name = "AFolderSwappedForALinkAsItsFilesAreCopied",
     .make = [](Scene& s) { MakeSwapScene(s, {"f:src/sub/f"}); },
     .status = NotFound,
     .lines = {"File, directory or path not found: <dst>\\sub\\f - file skipped\r\n"},
     .rightsLines = {SubNotFound},
     .absent = {"already exists", "System error", " - operation aborted"},
     .check =
         [](const Scene& s, const std::string& log) {
             CheckSwap(s, log);
             EXPECT_EQ(ReadFileBytes(s.top + "/held/f"), "data of src/sub/f") << "the folder swapped away";
         },
     .pauses =
         [](const Scene& s) {
             return std::vector<CallPause>{{SYS_openat2, s.dst, "sub", 1, 0, [&s] { SwapForLink(s, "sub"); }}};
         },
     .undo = [](const Scene& s) { SwapBack(s, "sub"); }},
    {.name = "AFolderSwappedForALinkAsItsFoldersAreMade",
     .make = [](Scene& s) { MakeSwapScene(s, {"d:src/sub/inner", "f:src/sub/inner/x"}); },
     .status = NotFound,
     .lines = {"File, directory or path not found: <dst>\\sub\\ - directory skipped\r\n"},
     .rightsLines = {SubNotFound},
     .absent = {"already exists", "System error", " - operation aborted"},
     .check =
         [](const Scene& s, const std::string& log) {
             CheckSwap(s, log);
             EXPECT_EQ(ReadFileBytes(s.top + "/held/inner/x"), "data of src/sub/inner/x") << "the folder swapped away";
         },
     .pauses =
         [](const Scene& s) {
             return std::vector<CallPause>{{SYS_openat2, s.dst, "sub", 1, 0, [&s] { SwapForLink(s, "sub"); }}};
         },
     .undo = [](const Scene& s) { SwapBack(s, "sub"); }},
    // Swapped between the passes: when the rights pass lists the source's
    // root folder (its second listing).
    {.name = "AFolderSwappedForALinkBeforeTheRightsPass",
     .make = [](Scene& s) { MakeSwapScene(s, {"f:src/sub/f"}); },
     .status = NotFound,
     .rightsLines = {SubNotFound},
     .absent = {"already exists", "System error", " - operation aborted"},
     .check =
         [](const Scene& s, const std::string& log) {
             CheckSwap(s, log);
             EXPECT_FALSE(Contains(CopyPart(log), " - ")) << "the copy pass met nothing wrong";
             EXPECT_EQ(ReadFileBytes(s.top + "/held/f"), "new data of src/sub/f") << "copied before the swap";
         },
     .pauses =
         [](const Scene& s) {
             return std::vector<CallPause>{
                 {SYS_openat, s.src, ".", 2, O_DIRECTORY, [&s] { SwapForLink(s, "sub"); }}};
         },
     .undo = [](const Scene& s) { SwapBack(s, "sub"); }},
};

// ---- The test ---------------------------------------------------------------

// One run of the row: under -n or not, held at `pauses` when there are any.
Outcome RunRow(const Scene& s, bool dry, const std::vector<CallPause>& pauses) {
    std::vector<std::string> args = s.switches;
    if (dry) args.push_back("-n");
    args.push_back(s.runSource);
    args.push_back(s.runDestination);
    std::string log = s.logThrough.empty() ? s.logs + (dry ? "/dry.log" : "/real.log") : s.logThrough;
    std::string older = dry && !s.logThrough.empty() ? ReadFileBytes(log) : std::string();
    args.push_back((dry && !s.logThrough.empty() ? ">>" : ">") + log);
    Outcome o;
    if (pauses.empty()) {
        RunOptions options;
        options.environment = {"LC_ALL=C.UTF-8"};
        options.timeoutSeconds = 300;
        o.run = RunAclone(args, options);
    } else {
        EXPECT_EQ(RunPausingAtCalls(args, pauses, &o.run), pauses.size())
            << (dry ? "the dry run" : "the run") << " did not stop where the row acts";
    }
    o.log = ReadFileBytes(log);
    if (!older.empty()) {
        EXPECT_EQ(o.log.compare(0, older.size(), older), 0) << "the dry run appends to the log";
        o.log = o.log.substr(std::min(older.size(), o.log.size()));
    }
    return o;
}

// The first line in which two logs differ, as each has it; empty when they
// are the same.
std::string FirstDifference(const std::string& one, const std::string& other) {
    if (one == other) return std::string();
    std::size_t at = 0;
    while (at < one.size() && at < other.size() && one[at] == other[at]) ++at;
    std::size_t start = at == 0 ? 0 : one.rfind('\n', at - 1);
    start = start == std::string::npos || at == 0 ? 0 : start + 1;
    auto lineAt = [start](const std::string& text) {
        std::size_t end = text.find('\n', start);
        return start >= text.size() ? std::string("(the end)") : text.substr(start, end - start);
    };
    return "line at byte " + std::to_string(start) + ":\n  " + lineAt(one) + "\n  " + lineAt(other);
}

// The texts of `texts` in `text`, each after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& texts, const char* what) {
    std::size_t from = 0;
    for (const std::string& part : texts) {
        std::size_t at = text.find(part, from);
        EXPECT_NE(at, std::string::npos) << what << " lacks, or has too early: " << part;
        if (at != std::string::npos) from = at + part.size();
    }
}

class ShareMove : public testing::TestWithParam<Row> {};

TEST_P(ShareMove, TheDryRunChangesNothingAndTheRunDoesWhatTheRowSays) {
    SKIP_UNLESS_ROOT("the rows mount folders and volumes, and the runs carry owners");
    const Row& row = GetParam();
    if (row.pauses)
        if (std::string why = WhyRunsCannotBeTraced(); !why.empty()) GTEST_SKIP() << why;
    Scene s;
    row.make(s);
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    if (HasFailure()) return;

    // The dry run, first, changes nothing: neither before nor after what a
    // row does to the tree while it is held.
    std::map<std::string, std::string> state = States(s);
    std::vector<CallPause> pauses;
    if (row.pauses) pauses = row.pauses(s);
    for (std::size_t i = 0; i < pauses.size(); ++i) {
        std::function<void()> act = pauses[i].act;
        pauses[i].act = [&s, &state, act, i] {
            EXPECT_EQ(StateDifferences(state, States(s)), "") << "the dry run changed the trees before pause " << i;
            if (act) act();
            state = States(s);
        };
    }
    Outcome dry = RunRow(s, true, pauses);
    EXPECT_EQ(StateDifferences(state, States(s)), "") << "the dry run changed the trees";
    if (row.undo) row.undo(s);

    Outcome real = RunRow(s, false, row.pauses ? row.pauses(s) : std::vector<CallPause>());
    EXPECT_EQ(FirstDifference(dry.log, real.log), "") << "the dry run's lines";
    EXPECT_EQ(dry.run.status, real.run.status) << "the dry run's exit code";
    EXPECT_EQ(AsWithoutTerminal(dry.run.err), real.run.err) << "the dry run's boxes";

    EXPECT_EQ(real.run.status, Exit(row.status));
    std::string copyPart = CopyPart(real.log);
    for (const std::string& line : row.lines) EXPECT_TRUE(Contains(copyPart, Marked(s, line))) << Marked(s, line);
    std::vector<std::string> sequence;
    for (const std::string& line : row.sequence) sequence.push_back(Marked(s, line));
    ExpectInOrder(copyPart, sequence, "the copy pass");
    for (const std::string& line : row.rightsLines)
        EXPECT_TRUE(Contains(RightsPart(real.log), Marked(s, line))) << Marked(s, line);
    for (const std::string& part : row.absent) EXPECT_FALSE(Contains(real.log, Marked(s, part))) << Marked(s, part);
    if (row.boxes.empty()) {
        EXPECT_EQ(real.run.err, "") << "no box";
    } else {
        EXPECT_EQ(BoxesOnStandardError(real.run.err), static_cast<int>(row.boxes.size()));
        ExpectInOrder(real.run.err, row.boxes, "the standard error");
    }
    if (row.check) row.check(s, real.log);
    if (HasFailure())
        ADD_FAILURE() << "the run's log:\n" << real.log.substr(0, 8000) << "its standard error:\n"
                      << real.run.err.substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Rows, ShareMove, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aclone::test::faults
