// Files with more than one name: a name whose file the run has copied
// already under another name becomes another name of that copy, with its
// own line; a file whose other name lies outside the source, a destination
// name on another file system than the first copy, and the overwrite rules
// for a name that is already at the destination, each as a run of the
// binary on a real tree, with the link counts of the copies; and the rights
// of a file with several names, which reach it only when all of them are
// names in the destination tree.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "security/item_rights.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

struct Case {
    const char* name;
    std::vector<std::vector<std::string>> linked;  // names in the source that are one file
    std::vector<std::string> outside;              // names linked to a file outside the source
    std::vector<std::string> atDestination;        // names already at the destination (other data)
    const char* overwrite;                         // -o:y or -o:n
    const char* otherVolume;                       // a destination folder on a file system of its own, or ""
    std::vector<std::vector<std::string>> sharing; // names at the destination that are to be one file
};

void MakeParents(const std::string& root, const std::string& name) {
    for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
        mkdir((root + "/" + name.substr(0, at)).c_str(), 0755);
}

struct stat StatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The lines of the copy passes, sorted (the order within a folder is the
// file system's).
std::vector<std::string> CopyLines(const std::string& log) {
    std::vector<std::string> lines;
    std::size_t from = log.find("Copying files and folders:\r\n");
    std::size_t to = log.find("Copying user access rights:\r\n");
    if (from == std::string::npos || to == std::string::npos) return lines;
    from += 28;
    while (from < to) {
        std::size_t end = log.find("\r\n", from);
        lines.push_back(log.substr(from, end - from));
        from = end + 2;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Unmounts what a test mounted, also after a failed assertion.
struct Unmount {
    std::string path;
    ~Unmount() {
        if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(HardLinks, AnotherNameOfACopiedFileBecomesAnotherNameOfItsCopy) {
    SKIP_UNLESS_ROOT("needs root: the copies keep their owners, a file system is mounted");
    const Case cases[] = {
        {.name = "a pair", .linked = {{"a", "b"}}, .outside = {}, .atDestination = {}, .overwrite = "-o:y",
         .otherVolume = "", .sharing = {{"a", "b"}}},
        {.name = "a triple", .linked = {{"x", "y", "z"}}, .outside = {}, .atDestination = {}, .overwrite = "-o:y",
         .otherVolume = "", .sharing = {{"x", "y", "z"}}},
        {.name = "names in different folders", .linked = {{"top", "p/one", "q/r/two"}}, .outside = {},
         .atDestination = {}, .overwrite = "-o:y", .otherVolume = "", .sharing = {{"top", "p/one", "q/r/two"}}},
        {.name = "two files of two names each", .linked = {{"a", "p/a"}, {"b", "p/b"}}, .outside = {},
         .atDestination = {}, .overwrite = "-o:y", .otherVolume = "", .sharing = {{"a", "p/a"}, {"b", "p/b"}}},
        {.name = "the other name outside the source", .linked = {}, .outside = {"o"}, .atDestination = {},
         .overwrite = "-o:y", .otherVolume = "", .sharing = {}},
        {.name = "-o:n, the second name at the destination", .linked = {{"first", "sub/second"}}, .outside = {},
         .atDestination = {"sub/second"}, .overwrite = "-o:n", .otherVolume = "", .sharing = {}},
        {.name = "-o:y, the second name at the destination", .linked = {{"first", "sub/second"}}, .outside = {},
         .atDestination = {"sub/second"}, .overwrite = "-o:y", .otherVolume = "", .sharing = {{"first", "sub/second"}}},
        {.name = "the second name on another file system", .linked = {{"first", "n/second"}}, .outside = {},
         .atDestination = {}, .overwrite = "-o:y", .otherVolume = "n", .sharing = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        std::string out = dir / "outside";
        for (const std::string& folder : {src, dst, out}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::vector<std::string> files = {"plain"};
        WriteFileBytes(src + "/plain", "plain");
        for (const auto& group : c.linked) {
            MakeParents(src, group[0]);
            WriteFileBytes(src + "/" + group[0], "data of " + group[0]);
            for (const std::string& name : group) {
                if (name != group[0]) {
                    MakeParents(src, name);
                    ASSERT_EQ(link((src + "/" + group[0]).c_str(), (src + "/" + name).c_str()), 0) << name;
                }
                files.push_back(name);
            }
        }
        for (const std::string& name : c.outside) {
            WriteFileBytes(out + "/" + name, "outside " + name);
            MakeParents(src, name);
            ASSERT_EQ(link((out + "/" + name).c_str(), (src + "/" + name).c_str()), 0);
            files.push_back(name);
        }
        for (const std::string& name : c.atDestination) {
            MakeParents(dst, name);
            WriteFileBytes(dst + "/" + name, "old");
        }
        std::unique_ptr<ScratchMount> volume;
        Unmount unmount;
        if (*c.otherVolume) {
            volume = std::make_unique<ScratchMount>(MountKind::Ext4);
            if (!volume->ready()) GTEST_SKIP() << volume->skipReason();
            std::string at = dst + "/" + c.otherVolume;
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
            ASSERT_EQ(mount(volume->path().c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at;
            unmount.path = at;
        }

        Outcome o = RunLogged({"-b:c", "-l:e", c.overwrite, src, dst}, dir / "run.log");
        EXPECT_EQ(o.run.status, 0) << o.log;

        // One line for each name, as for any file.
        std::vector<std::string> want;
        std::set<std::string> folders;
        for (const std::string& name : files) {
            bool skipped = std::string(c.overwrite) == "-o:n" &&
                           std::find(c.atDestination.begin(), c.atDestination.end(), name) != c.atDestination.end();
            want.push_back(skipped ? "File already exists: " + Win(dst + "/" + name) + " - skipped"
                                   : Win(src + "/" + name) + " => " + Win(dst + "/" + name));
            for (std::size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
                folders.insert(name.substr(0, at));
        }
        for (const std::string& folder : folders) {
            bool reused = folder == c.otherVolume ||
                          std::any_of(c.atDestination.begin(), c.atDestination.end(),
                                      [&](const std::string& n) { return n.rfind(folder + "/", 0) == 0; });
            want.push_back(Win(src + "/" + folder) + (reused ? "\\ == " : "\\ => ") + Win(dst + "/" + folder) + "\\");
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(CopyLines(o.log), want) << o.log;

        // The names that are to be one file are; every other copy is a file
        // of its own, with its source's data (or its old data, skipped).
        std::set<std::string> shared;
        for (const auto& group : c.sharing) {
            struct stat first = StatOf(dst + "/" + group[0]);
            for (const std::string& name : group) {
                struct stat st = StatOf(dst + "/" + name);
                EXPECT_EQ(st.st_ino, first.st_ino) << name;
                EXPECT_EQ(st.st_nlink, group.size()) << name;
                shared.insert(name);
            }
        }
        for (const std::string& name : files) {
            std::string copy = dst + "/" + name;
            bool skipped = std::string(c.overwrite) == "-o:n" &&
                           std::find(c.atDestination.begin(), c.atDestination.end(), name) != c.atDestination.end();
            EXPECT_SAME_BYTES(ReadFileBytes(copy), skipped ? "old" : ReadFileBytes(src + "/" + name)) << name;
            if (!shared.count(name)) {
                EXPECT_EQ(StatOf(copy).st_nlink, 1u) << name;
            }
        }
        // Nothing but the tree's names: no temporary name left beside a link.
        std::set<std::string> names(files.begin(), files.end());
        names.insert(folders.begin(), folders.end());
        folders.insert("");
        for (const std::string& folder : folders)
            for (const std::string& name : Listing(folder.empty() ? dst : dst + "/" + folder)) {
                std::string item = folder.empty() ? name : folder + "/" + name;
                EXPECT_TRUE(names.count(item) || (folder == c.otherVolume && name == "lost+found")) << item;
            }
    }
}

// The rights of a file with several names reach it only when every one of
// its links is a name in the destination tree; one name elsewhere (which a
// user who may write another's file can give it in her folder) makes it
// another's file, refused with access denied at each of its names, under
// -s and for the files a copy run leaves in place. So does a name in a
// folder beside the trees that is bind-mounted into the destination tree:
// the names are counted on the destination's own mount only, and nothing
// below the bind mount changes.
TEST(HardLinks, RightsReachAFileOfSeveralNamesOnlyWhenEveryNameIsInTheTree) {
    SKIP_UNLESS_ROOT("needs root: the items get other owners");
    struct RightsCase {
        const char* name;
        std::vector<std::string> names;    // the names of one file, in the source and at the destination
        std::vector<std::string> outside;  // names of the destination's file beside the trees
        const char* run;                   // -s, or -o:n for a copy run that keeps every file
        bool carried;
        const char* boundAt;  // where the folder beside the trees is bind-mounted in the destination, or ""
    } cases[] = {
        {"two names in one folder", {"a", "b"}, {}, "-s", true, ""},
        {"three names in three folders", {"top", "p/one", "q/r/two"}, {}, "-s", true, ""},
        {"two names, and one beside the trees", {"a", "b"}, {"elsewhere"}, "-s", false, ""},
        {"one name, and one beside the trees", {"p/a"}, {"elsewhere"}, "-s", false, ""},
        {"kept by -o:n, every name in the tree", {"a", "p/b"}, {}, "-o:n", true, ""},
        {"kept by -o:n, one name beside the trees", {"a", "p/b"}, {"elsewhere"}, "-o:n", false, ""},
        {"one name beside the trees, bound into the tree", {"a"}, {"elsewhere"}, "-s", false, "q/bound"},
        {"kept by -o:n, one name beside the trees, bound into the tree", {"a", "p/b"}, {"elsewhere"}, "-o:n", false,
         "bound"},
    };
    for (const RightsCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string src = dir / "src", dst = dir / "dst", out = dir / "outside";
        for (const std::string& folder : {src, dst, out}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (const std::string& root : {src, dst}) {
            for (const std::string& name : c.names) {
                MakeParents(root, name);
                if (&name == &c.names[0])
                    WriteFileBytes(root + "/" + name, "the data");
                else
                    ASSERT_EQ(link((root + "/" + c.names[0]).c_str(), (root + "/" + name).c_str()), 0) << name;
            }
        }
        for (const std::string& name : c.outside)
            ASSERT_EQ(link((dst + "/" + c.names[0]).c_str(), (out + "/" + name).c_str()), 0);
        std::string first = Quoted(src + "/" + c.names[0]), copy = Quoted(dst + "/" + c.names[0]);
        Shell("chown 1234:5678 " + first + " && chmod 0640 " + first + " && setfacl -m u:2001:r " + first +
              " && setfattr -n trusted.aclone.test -v source " + first);
        Shell("chown 4321:8765 " + copy + " && chmod 0600 " + copy + " && setfattr -n trusted.aclone.test -v other " +
              copy);
        Unmount unmount;
        if (*c.boundAt) {
            std::string at = dst + "/" + c.boundAt;
            MakeParents(dst, c.boundAt);
            ASSERT_EQ(mkdir(at.c_str(), 0755), 0) << at;
            ASSERT_EQ(mount(out.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at;
            unmount.path = at;
            struct stat bound = StatOf(at + "/" + c.outside[0]);
            EXPECT_EQ(bound.st_ino, StatOf(dst + "/" + c.names[0]).st_ino) << "the name beside the trees, seen inside";
        }
        std::string before = ItemRights(dst + "/" + c.names[0]);
        Snapshot outsideBefore = Take(out);

        Outcome o = RunLogged({"-b:c", "-l:e", c.run, src, dst}, dir / "run.log");
        EXPECT_EQ(o.run.status, c.carried ? 0 : 0x002) << o.log;
        EXPECT_EQ(ItemRights(dst + "/" + c.names[0]), c.carried ? ItemRights(src + "/" + c.names[0]) : before);
        for (const std::string& name : c.names) {
            std::string line = c.carried ? Win(src + "/" + name) + " => " + Win(dst + "/" + name)
                                         : "Access denied: " + Win(dst + "/" + name) + " - file skipped";
            EXPECT_TRUE(Contains(o.log, line + "\r\n")) << line << "\n" << o.log;
        }
        EXPECT_EQ(StatOf(dst + "/" + c.names[0]).st_nlink, c.names.size() + c.outside.size()) << "no name was lost";
        EXPECT_EQ(Take(out), outsideBefore) << "the names beside the trees";
    }
}

}  // namespace
}  // namespace aclone::test::faults
