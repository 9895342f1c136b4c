// The rights of a real tree carried by whole runs of the binary as root:
// owners and groups, permission bits with set-group-id and sticky, access
// and default ACLs with named users and groups, trusted.* attributes and
// file capabilities, compared item by item after a copy run, after a
// rights-only run onto a tree that had other rights, and with -r; and the
// set-id bits, which reach only a file that holds its source's bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/item_rights.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Every item below `root`, as paths relative to it, in order.
std::vector<std::string> ItemsBelow(const std::string& root) {
    std::vector<std::string> items;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        items.push_back(entry.path().string().substr(root.size() + 1));  // never resolved through a link
    std::sort(items.begin(), items.end());
    return items;
}

// A source tree whose every item has rights of its own:
//   a.txt, Sub/ (set-group-id, sticky, default ACL), Sub/b.bin,
//   Sub/Deeper/ with Sub/Deeper/c, and a link owned by other ids.
void MakeRichTree(const std::string& src) {
    WriteFileBytes(src + "/a.txt", "alpha");
    mkdir((src + "/Sub").c_str(), 0755);
    WriteFileBytes(src + "/Sub/b.bin", std::string(10000, 'b'));
    mkdir((src + "/Sub/Deeper").c_str(), 0755);
    WriteFileBytes(src + "/Sub/Deeper/c", "c");
    ASSERT_EQ(symlink("a.txt", (src + "/link").c_str()), 0);
    GiveRichRights(src + "/a.txt", false, 0);
    GiveRichRights(src + "/Sub/b.bin", false, 1);
    GiveRichRights(src + "/Sub/Deeper/c", false, 1);
    // Folders last: their default ACLs must not shape the items above.
    GiveRichRights(src + "/Sub/Deeper", true, 1);
    GiveRichRights(src + "/Sub", true, 0);
    ASSERT_EQ(lchown((src + "/link").c_str(), 1777, 1888), 0);
    GiveRichRights(src, true, 1);
}

// Every item of the source arrived with identical rights; the roots are
// compared only with -r.
void ExpectSameRights(const std::string& src, const std::string& dst, bool roots) {
    std::vector<std::string> items = ItemsBelow(src);
    ASSERT_EQ(items, ItemsBelow(dst));
    for (const std::string& item : items)
        EXPECT_EQ(ItemRights(dst + "/" + item), ItemRights(src + "/" + item)) << item;
    if (roots)
        EXPECT_EQ(ItemRights(dst), ItemRights(src)) << "the root folders";
    else
        EXPECT_NE(ItemRights(dst), ItemRights(src)) << "the root folders are left alone without -r";
}

struct RootTrees {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    RootTrees() { MakeRunFolders(dir); }
};

TEST(RightsAsRoot, ACopyRunCarriesEveryRight) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    RootTrees t;
    MakeRichTree(t.src);
    RunResult r = RunAclone({"-b:c", "-l:e", t.src, t.dst});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectSameRights(t.src, t.dst, false);
    // Every item has its success line in the rights passes.
    std::string rights = r.out.substr(r.out.find("Copying user access rights:"));
    std::string s = Utf8(WinPath(t.src)), d = Utf8(WinPath(t.dst));
    for (const char* line : {"\\a.txt => ", "\\Sub\\ => "}) {
        std::string name = std::string(line).substr(0, std::string(line).find(" => "));
        EXPECT_NE(rights.find(s + name + " => " + d + name), std::string::npos) << line << "\n" << r.out;
    }
}

TEST(RightsAsRoot, ARightsOnlyRunReplacesOtherRights) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    RootTrees t;
    MakeRichTree(t.src);
    // The same tree at the destination, every item with other rights
    // (extra ACL entries, an extra attribute, other capabilities). The
    // files are copies of their sources that only their owners could have
    // written, which may become set-id programs again; any other file never
    // does (see the attack tests).
    mkdir((t.dst + "/Sub").c_str(), 0755);
    mkdir((t.dst + "/Sub/Deeper").c_str(), 0755);
    std::vector<ino_t> inodes;
    for (const char* file : {"/a.txt", "/Sub/b.bin", "/Sub/Deeper/c"}) {
        WriteFileBytes(t.dst + file, ReadFileBytes(t.src + file));
        GiveOtherRights(t.dst + file, false);
        AsTheCopyOf(t.dst + file, t.src + file);
        struct stat st;
        ASSERT_EQ(lstat((t.dst + file).c_str(), &st), 0);
        inodes.push_back(st.st_ino);
    }
    ASSERT_EQ(symlink("elsewhere", (t.dst + "/link").c_str()), 0);
    for (const char* folder : {"/Sub/Deeper", "/Sub"}) GiveOtherRights(t.dst + folder, true);

    RunResult r = RunAclone({"-s", "-b:c", "-l:e", t.src, t.dst});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Copying files and folders:"), std::string::npos) << r.out;
    std::size_t n = 0;
    for (const char* file : {"/a.txt", "/Sub/b.bin", "/Sub/Deeper/c"}) {
        struct stat st;
        ASSERT_EQ(lstat((t.dst + file).c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, inodes[n++]) << file << ": a rights-only run copies no data";
    }
    ExpectSameRights(t.src, t.dst, false);
    EXPECT_EQ(Shell("getfacl -n -p --omit-header " + Quoted(t.dst + "/Sub") + " | grep -c 4242 || true"), "0\n")
        << "no extra ACL entry is left";
}

// A set-id bit goes only to a destination file that holds its source's very
// bytes: a file of the same size, owner and modes but other bytes is no copy
// of the program, and is denied (its rights stay), under -s and for a file
// that a copy run leaves in place (-o:n).
TEST(RightsAsRoot, SetIdBitsReachOnlyAFileThatHoldsTheSourcesBytes) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    const char* const Program = "#!/bin/sh\necho a program of its owner's\n";
    const char* const Other = "#!/bin/sh\necho A PROGRAM OF ITS OWNER'S\n";  // the same size
    ASSERT_EQ(std::string(Program).size(), std::string(Other).size());
    struct Case {
        const char* run;   // -s, or -o:n for a copy run that keeps every file
        const char* mode;  // of the source
        bool sameBytes;    // the destination file holds the source's bytes
    } cases[] = {
        {"-s", "4750", false}, {"-s", "2750", false}, {"-s", "6750", true},
        {"-o:n", "6750", false}, {"-o:n", "4750", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.run) + " " + c.mode + (c.sameBytes ? ", the same bytes" : ", other bytes"));
        RootTrees t;
        std::string source = t.src + "/tool", copy = t.dst + "/tool";
        WriteFileBytes(source, Program);
        WriteFileBytes(copy, c.sameBytes ? Program : Other);
        Shell("chown 1234:5678 " + Quoted(source) + " " + Quoted(copy) + " && chmod " + c.mode + " " +
              Quoted(source) + " && chmod 0750 " + Quoted(copy));
        std::string before = ItemRights(copy);

        RunResult r = RunAclone({"-b:c", "-l:e", c.run, t.src, t.dst});
        std::string denied = "Access denied: " + Utf8(WinPath(copy)) + " - file skipped\n";
        EXPECT_EQ(r.status, c.sameBytes ? 0 : 0x002) << r.out << r.err;
        EXPECT_EQ(r.out.find(denied) != std::string::npos, !c.sameBytes) << r.out;
        struct stat st;
        ASSERT_EQ(lstat(copy.c_str(), &st), 0);
        if (c.sameBytes) {
            EXPECT_EQ(ItemRights(copy), ItemRights(source));
        } else {
            EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << std::oct << st.st_mode;
            EXPECT_EQ(ItemRights(copy), before) << "the denied file keeps its rights";
        }
        EXPECT_EQ(ReadFileBytes(copy), c.sameBytes ? Program : Other) << "its data stays";
    }
}

TEST(RightsAsRoot, TheRootFoldersWithDashR) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    for (bool rightsOnly : {false, true}) {
        RootTrees t;
        MakeRichTree(t.src);
        if (rightsOnly) {
            RunResult first = RunAclone({"-b:c", t.src, t.dst});
            ASSERT_EQ(first.status, 0) << first.out;
            GiveOtherRights(t.dst, true);
        }
        std::vector<std::string> args = {"-r", "-b:c", "-l:e", t.src, t.dst + "/"};
        if (rightsOnly) args.insert(args.begin(), "-s");
        RunResult r = RunAclone(args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ExpectSameRights(t.src, t.dst, true);
        std::string last = Utf8(WinPath(t.src)) + "\\ => " + Utf8(WinPath(t.dst)) + "\\\n";
        ASSERT_GE(r.out.size(), last.size());
        EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    }
}

}  // namespace
}  // namespace aclone::test
