// The rights pass of a copy run and the files that run made: a file copied
// with every right of its source, and changed by nobody since, gets its
// line without its rights being read or written again; a file that anyone
// changed in between (its rights, its owner, or the file itself replaced),
// a file whose source changed since its copy, and a file the run did not
// make, get the whole treatment and end with their sources' rights. The lines are the same either way.
// On a file system that keeps change times to the second only, no file is
// passed over: a change within the second of the copy would not show.
//
// Each row is a real root run in this process over real trees with real
// owners, ACLs and trusted.* attributes; the run is held where its copy
// passes are over (the flush of the destination), where the row acts on
// the destination, and from there on the reads of rights are counted.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "security/item_rights.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

// The items of the source, each with rights of its own; `sub` is the one
// folder (whose rights the rights pass always reads).
const char* const Files[] = {"plain", "owned", "hers", "sub/inner"};

void MakeSource(const std::string& src) {
    Shell("mkdir -p " + Quoted(src + "/sub"));
    for (const char* name : Files) WriteFileBytes(src + "/" + name, std::string("data of ") + name);
    Shell("chmod 0644 " + Quoted(src + "/plain"));
    Shell("chown 1234:5678 " + Quoted(src + "/owned") + " && chmod 0750 " + Quoted(src + "/owned") +
          " && setfacl -m u:2001:r-x,g:3001:r-- " + Quoted(src + "/owned") +
          " && setfattr -n trusted.aclone.test -v owned " + Quoted(src + "/owned"));
    Shell("chown 65534:65534 " + Quoted(src + "/hers") + " && chmod 0640 " + Quoted(src + "/hers"));
    Shell("chmod 0600 " + Quoted(src + "/sub/inner") + " && setfacl -m u:4001:r-- " + Quoted(src + "/sub/inner"));
}

struct Row {
    const char* name;
    std::vector<std::string> switches;
    // Before the run (an old copy there), and where its copy passes are over.
    std::function<void(const std::string& src, const std::string& dst)> before;
    std::function<void(const std::string& src, const std::string& dst)> between;
    unsigned filesRead;  // the files whose rights the rights pass reads
};

const Row Rows[] = {
    {"NothingChangesInBetween", {}, nullptr, nullptr, 0},
    {"AFilesBitsChangeInBetween", {}, nullptr, [](const std::string&, const std::string& dst) { Shell("chmod 0666 " + Quoted(dst + "/plain")); },
     1},
    {"AnAclEntryIsAddedInBetween", {}, nullptr,
     [](const std::string&, const std::string& dst) { Shell("setfacl -m u:4002:rwx " + Quoted(dst + "/sub/inner")); }, 1},
    {"AFilesOwnerChangesInBetween", {}, nullptr,
     [](const std::string&, const std::string& dst) { Shell("chown 1000:1000 " + Quoted(dst + "/owned")); }, 1},
    {"AnAttributeIsRemovedInBetween", {}, nullptr,
     [](const std::string&, const std::string& dst) { Shell("setfattr -x trusted.aclone.test " + Quoted(dst + "/owned")); }, 1},
    {"AFileIsReplacedInBetween", {}, nullptr,
     [](const std::string&, const std::string& dst) {
         std::string other = dst + "/.other";
         WriteFileBytes(other, "another file");
         Shell("chmod 0666 " + Quoted(other) + " && mv " + Quoted(other) + " " + Quoted(dst + "/hers"));
     },
     1},
    // The source's rights change after its copy: they are carried.
    {"ASourcesBitsChangeInBetween", {}, nullptr,
     [](const std::string& src, const std::string&) { Shell("chmod 0604 " + Quoted(src + "/plain")); }, 1},
    {"ASourcesAclEntryIsAddedInBetween", {}, nullptr,
     [](const std::string& src, const std::string&) { Shell("setfacl -m u:4003:r-- " + Quoted(src + "/owned")); }, 1},
    {"FilesTheRunLeftAreNotItsOwn", {"-o:n"},
     [](const std::string& src, const std::string& dst) {
         Shell("cp -a " + Quoted(src) + "/. " + Quoted(dst) + "/ && chmod 0700 " + Quoted(dst + "/plain"));
     },
     nullptr, 4},
    {"FilesTheRunReplacedAreItsOwn", {"-o:y"},
     [](const std::string& src, const std::string& dst) {
         Shell("cp -a " + Quoted(src) + "/. " + Quoted(dst) + "/ && chmod 0700 " + Quoted(dst + "/plain"));
     },
     nullptr, 0},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class MadeWithRights : public testing::TestWithParam<Row> {};

TEST_P(MadeWithRights, TheRightsPassSkipsOnlyFilesTheRunMadeAndNobodyChanged) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    const Row& row = GetParam();
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string log = dir / "run.log";
    MakeSource(src);
    Shell("mkdir " + Quoted(dst));
    if (row.before) row.before(src, dst);

    std::vector<std::string> args = {"aclone", "-l:e", "-b:c"};
    args.insert(args.end(), row.switches.begin(), row.switches.end());
    args.insert(args.end(), {src, dst, ">" + log});
    HeldRun run = RunHeldAtTheFlush(args, [&] {
        if (row.between) row.between(src, dst);
    });
    ASSERT_TRUE(run.held) << "the run never came to the end of its copy passes";
    std::string text = ReadFileBytes(log);
    EXPECT_EQ(run.status, 0u) << text;

    // Every item has its source's rights, and its line in the rights pass.
    std::string::size_type rights = text.find("Copying user access rights:\r\n");
    ASSERT_NE(rights, std::string::npos) << text;
    std::string pass = text.substr(rights);
    for (const char* name : Files) {
        EXPECT_EQ(ItemRights(dst + "/" + name), ItemRights(src + "/" + name)) << name;
        std::string line = Win(src + "/" + name) + " => " + Win(dst + "/" + name) + "\r\n";
        EXPECT_EQ(Count(pass, line), 1u) << line << "not once in:\n" << pass;
    }
    EXPECT_EQ(Count(pass, Win(src + "/sub") + "\\ => " + Win(dst + "/sub") + "\\\r\n"), 1u) << pass;
    EXPECT_EQ(Count(pass, " => "), 5u) << pass;
    // The folder's rights are read (a size probe and the read), and those of
    // each file that the rights pass does not skip.
    EXPECT_EQ(run.rightsReads, 2 * (1 + row.filesRead)) << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, MadeWithRights, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// An ext4 volume with the smallest inodes keeps change times to the second.
// Both trees lie on it; between the passes one copy's rights change (an ACL
// entry that leaves its owner, group and mode as they were), as a rule
// within the second of its copy, so that its change time stays the same:
// the rights pass still reads the rights of every file and gives each its
// source's, with its line.
TEST(MadeWithRightsToTheSecond, NoFileOfSuchAVolumeIsPassedOver) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    ScratchMount volume(MountKind::Ext4, 0, "", 0, {"-I", "128"});
    if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
    std::string src = volume / "src", dst = volume / "dst", log = volume / "run.log";
    Shell("mkdir " + Quoted(src) + " " + Quoted(dst));
    const char* const Names[] = {"changed", "left"};
    for (const char* name : Names) {
        std::string file = src + "/" + name;
        WriteFileBytes(file, std::string("data of ") + name);
        Shell("chown 1234:5678 " + Quoted(file) + " && chmod 0640 " + Quoted(file) + " && setfacl -m u:2001:r-- " +
              Quoted(file));
    }
    struct stat st;
    ASSERT_EQ(stat((src + "/changed").c_str(), &st), 0);
    if (st.st_ctim.tv_nsec != 0) GTEST_SKIP() << "this ext4 keeps change times finer than a second";

    std::vector<std::string> args = {"aclone", "-l:e", "-b:c", src, dst, ">" + log};
    HeldRun run = RunHeldAtTheFlush(args, [&] {
        std::string copy = dst + "/changed";
        struct stat before, after;
        ASSERT_EQ(stat(copy.c_str(), &before), 0);
        EXPECT_EQ(before.st_ctim.tv_nsec, 0) << "a change time to the second";
        Shell("setfacl -m u:4002:r-- " + Quoted(copy));
        ASSERT_EQ(stat(copy.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
    });
    ASSERT_TRUE(run.held) << "the run never came to the end of its copy passes";
    std::string text = ReadFileBytes(log);
    EXPECT_EQ(run.status, 0u) << text;
    std::string::size_type rights = text.find("Copying user access rights:\r\n");
    ASSERT_NE(rights, std::string::npos) << text;
    std::string pass = text.substr(rights);
    for (const char* name : Names) {
        EXPECT_EQ(ItemRights(dst + "/" + name), ItemRights(src + "/" + name)) << name;
        std::string line = Win(src + "/" + name) + " => " + Win(dst + "/" + name) + "\r\n";
        EXPECT_EQ(Count(pass, line), 1u) << line << "not once in:\n" << pass;
    }
    // A size probe and the read, for each file.
    EXPECT_EQ(run.rightsReads, 2u * 2u) << text;
}

}  // namespace
}  // namespace aclone::test::faults
