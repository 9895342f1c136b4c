// The privileged attributes of symbolic links (trusted.*, security.*) on
// real trees, by whole runs of the binary as root: a copy run gives each
// new link its source link's own attributes, a rights-only run makes those
// of a link that drifted (one removed, one changed, a stale one added) its
// source's again, and nothing ever reaches what a link points to. Links to
// a file, to a folder, to a name that does not exist, and a relative one a
// folder down, on the temporary folder's file system and on btrfs; every
// link is compared item by item with its source.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/item_rights.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// The links of the tree and what they point to.
struct Link {
    const char* name;
    const char* target;
};
const Link Links[] = {
    {"to-file", "file"},
    {"to-folder", "folder"},
    {"dangling", "no-such-item"},
    {"folder/up", "../file"},
};

// The privileged attributes of a link itself, and the attributes of every
// kind of the item at `path` (a link is not followed), as getfattr shows
// them, the name of the item left out.
std::string OwnAttributes(const std::string& path) {
    return Shell("getfattr -h -d -m '^(trusted|security)\\.' -e hex " + Quoted(path) + " | sed 1d");
}
std::string AllAttributes(const std::string& path) {
    return Shell("getfattr -h -d -m - -e hex " + Quoted(path) + " | sed 1d");
}

// A source tree of a file, a folder and the links, each link with
// attributes of its own (of both namespaces, one of them long).
void MakeTree(const std::string& src) {
    WriteFileBytes(src + "/file", "data");
    ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
    WriteFileBytes(src + "/folder/inner", "inner");
    int n = 0;
    for (const Link& link : Links) {
        std::string path = src + "/" + link.name;
        ASSERT_EQ(symlink(link.target, path.c_str()), 0) << path;
        ASSERT_EQ(lchown(path.c_str(), 1500 + n, 1600 + n), 0);
        std::string q = Quoted(path);
        Shell("setfattr -h -n trusted.aclone.name -v " + Quoted(link.name) + " " + q +
              " && setfattr -h -n trusted.aclone.long -v " + std::string(3000, 'a' + n) + " " + q +
              " && setfattr -h -n security.aclone -v " + std::to_string(n) + " " + q);
        ++n;
    }
}

// Every link of `dst` is its source's: target, owner and group, and its own
// attributes byte for byte; the items the links point to have none of them.
void ExpectLinksAsTheSource(const std::string& src, const std::string& dst) {
    for (const Link& link : Links) {
        SCOPED_TRACE(link.name);
        std::string from = src + "/" + link.name, to = dst + "/" + link.name;
        struct stat s, d;
        ASSERT_EQ(lstat(to.c_str(), &d), 0);
        ASSERT_EQ(lstat(from.c_str(), &s), 0);
        EXPECT_TRUE(S_ISLNK(d.st_mode));
        EXPECT_EQ(d.st_uid, s.st_uid);
        EXPECT_EQ(d.st_gid, s.st_gid);
        char target[256] = {};
        ASSERT_GT(readlink(to.c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, link.target);
        EXPECT_EQ(OwnAttributes(to), OwnAttributes(from));
    }
    for (const char* item : {"/file", "/folder", "/folder/inner"}) {
        EXPECT_EQ(AllAttributes(dst + item), AllAttributes(src + item)) << item << ": reached through a link";
        EXPECT_EQ(OwnAttributes(dst + item), "") << item;
    }
    EXPECT_NE(access((dst + "/no-such-item").c_str(), F_OK), 0) << "a dangling link made its target";
}

TEST(LinkAttributes, CopiedAndCarriedThroughTheLinkItself) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        bool btrfs;
    } cases[] = {{"the temporary folder's file system", false}, {"btrfs", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ScratchMount> volume;
        TempDir dir;
        std::string root = dir.path();
        if (c.btrfs) {
            volume = std::make_unique<ScratchMount>(MountKind::Btrfs);
            if (!volume->ready()) {
                std::cout << "[ SKIPPED  ] " << c.what << ": " << volume->skipReason() << "\n";
                continue;
            }
            root = volume->path();
        }
        std::string src = root + "/src", dst = root + "/dst";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        MakeTree(src);
        if (HasFatalFailure()) return;

        RunResult copy = RunAclone({"-b:c", "-l:e", src, dst});
        EXPECT_EQ(copy.status, 0) << copy.out << copy.err;
        ExpectLinksAsTheSource(src, dst);

        // The links drift: one attribute removed, one changed, a stale one
        // added, each on another link.
        Shell("setfattr -h -x trusted.aclone.name " + Quoted(dst + "/to-file"));
        Shell("setfattr -h -n security.aclone -v changed " + Quoted(dst + "/to-folder"));
        Shell("setfattr -h -n trusted.aclone.stale -v stale " + Quoted(dst + "/dangling"));
        Shell("setfattr -h -x trusted.aclone.long " + Quoted(dst + "/folder/up") + " && setfattr -h -n " +
              "trusted.aclone.stale -v stale " + Quoted(dst + "/folder/up"));
        RunResult rights = RunAclone({"-s", "-b:c", "-l:e", src, dst});
        EXPECT_EQ(rights.status, 0) << rights.out << rights.err;
        ExpectLinksAsTheSource(src, dst);
        for (const Link& link : Links) {
            std::string line = Utf8(WinPath(src + "/" + link.name)) + " => " + Utf8(WinPath(dst + "/" + link.name));
            EXPECT_NE(rights.out.find(line + "\n"), std::string::npos) << line << "\n" << rights.out;
        }

        // Onto the same tree, nothing is left to do and nothing changes.
        std::vector<std::string> before;
        for (const Link& link : Links) before.push_back(OwnAttributes(dst + "/" + link.name));
        RunResult again = RunAclone({"-s", "-b:c", "-l:e", src, dst});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(OwnAttributes(dst + "/" + Links[i].name), before[i]) << Links[i].name;
    }
}

}  // namespace
}  // namespace aclone::test
