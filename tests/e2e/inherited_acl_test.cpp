// A destination folder whose default ACL gives every new item an access ACL
// of its own (a share), and a source whose items have none: each copy ends
// with no ACL and its source's permission bits, both once the copy passes
// are over (the copy gives a file its rights before it names it, and a file
// copied so may skip the rights pass) and after the whole run.
//
// Each row is a real root run in this process over real trees; the run is
// held where its copy passes are over (the flush of the destination), where
// the row looks at the files.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "security/item_rights.h"

namespace aclone::test::faults {
namespace {

// The files of the source, none with an ACL: one beside the folder, one in
// it (whose folder, made by the run, has inherited the default ACL by the
// time the file is copied).
const char* const Files[] = {"plain", "sub/inner"};

// Whether the item has an access ACL; a failure to ask fails the test.
bool HasAccessAcl(const std::string& path) {
    if (lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
    EXPECT_EQ(errno, ENODATA) << path;
    return false;
}

mode_t ModeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct Row {
    const char* name;
    std::vector<std::string> switches;
    bool oldCopies;  // the destination holds older copies, replaced by the run
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

const Row Rows[] = {
    {"OneFileAfterTheOther", {"-t:1"}, false},
    {"FilesCopiedAhead", {"-t:4"}, false},
    {"OldCopiesReplaced", {"-o:y"}, true},
};

class InheritedAcl : public testing::TestWithParam<Row> {};

TEST_P(InheritedAcl, ACopyKeepsNoAclThatTheSourceLacks) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    const Row& row = GetParam();
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string log = dir / "run.log";
    Shell("mkdir -p " + Quoted(src + "/sub") + " " + Quoted(dst));
    for (const char* name : Files) WriteFileBytes(src + "/" + name, std::string("data of ") + name);
    Shell("chmod 0640 " + Quoted(src + "/plain") + " && chmod 0604 " + Quoted(src + "/sub/inner") +
          " && chmod 0751 " + Quoted(src + "/sub"));
    if (row.oldCopies) {
        Shell("mkdir " + Quoted(dst + "/sub"));
        for (const char* name : Files) WriteFileBytes(dst + "/" + name, "an older copy");
    }
    Shell("setfacl -d -m u:65534:rwx,g::rwx " + Quoted(dst));
    if (row.oldCopies) Shell("setfacl -d -m u:65534:rwx,g::rwx " + Quoted(dst + "/sub"));
    for (const char* name : Files) ASSERT_FALSE(HasAccessAcl(src + "/" + name)) << name;

    std::vector<std::string> args = {"aclone", "-l:e", "-b:c"};
    args.insert(args.end(), row.switches.begin(), row.switches.end());
    args.insert(args.end(), {src, dst, ">" + log});
    HeldRun run = RunHeldAtTheFlush(args, [&] {
        for (const char* name : Files) {
            std::string copy = dst + "/" + name;
            EXPECT_EQ(ReadFileBytes(copy), std::string("data of ") + name);
            EXPECT_FALSE(HasAccessAcl(copy)) << name << " has an ACL after its copy:\n" << ItemRights(copy);
            EXPECT_EQ(ModeOf(copy), ModeOf(src + "/" + name)) << name;
        }
    });
    ASSERT_TRUE(run.held) << "the run never came to the end of its copy passes";
    std::string text = ReadFileBytes(log);
    EXPECT_EQ(run.status, 0u) << text;
    for (const char* name : {"plain", "sub", "sub/inner"}) {
        std::string copy = dst + "/" + name;
        EXPECT_FALSE(HasAccessAcl(copy)) << name;
        EXPECT_EQ(ItemRights(copy), ItemRights(src + "/" + name)) << name;
    }
    EXPECT_TRUE(Contains(text, Win(src + "/plain") + " => " + Win(dst + "/plain") + "\r\n")) << text;
}

INSTANTIATE_TEST_SUITE_P(Rows, InheritedAcl, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aclone::test::faults
