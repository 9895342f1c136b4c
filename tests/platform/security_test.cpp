// The layer's security descriptors on real items: the size contract, every
// part carried between real files and folders, links never followed, the
// refusals of an unprivileged user, and blocks that do not hold together.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/posix.h"
#include "platform/win32.h"
#include "security/item_rights.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

constexpr SECURITY_INFORMATION AllParts = 15;

// The whole block of an item, read by the size contract.
std::vector<unsigned char> ReadBlock(const std::string& path, SECURITY_INFORMATION parts = AllParts) {
    std::u16string name = WinPath(path);
    DWORD needed = 0;
    EXPECT_FALSE(GetFileSecurityW(name.c_str(), parts, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<unsigned char> block(needed);
    DWORD again = 0;
    EXPECT_TRUE(GetFileSecurityW(name.c_str(), parts, block.data(), needed, &again)) << GetLastError();
    EXPECT_EQ(again, needed);
    return block;
}

bool Apply(const std::string& path, std::vector<unsigned char>& block, SECURITY_INFORMATION parts = AllParts) {
    std::u16string name = WinPath(path);
    return SetFileSecurityW(name.c_str(), parts, block.data()) != 0;
}

// Runs `body` in a child as the unprivileged user and returns what it
// returned (0 for success), or -1 when the child did not end normally.
int AsNobody(const std::function<int()>& body) {
    return RunAsUser(UnprivilegedId, UnprivilegedId, body);
}

TEST(LayerSecurity, FollowsTheSizeContract) {
    TempDir dir;
    WriteFileBytes(dir / "f", "x");
    std::u16string name = WinPath(dir / "f");
    DWORD needed = 0;
    ASSERT_FALSE(GetFileSecurityW(name.c_str(), AllParts, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_GE(needed, 40u);

    std::vector<unsigned char> block(needed + 16, 0xEE);
    DWORD small = 0;
    ASSERT_FALSE(GetFileSecurityW(name.c_str(), AllParts, block.data(), needed - 1, &small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, needed);
    EXPECT_EQ(block[0], 0xEE) << "nothing is written into a buffer that is too small";

    DWORD got = 0;
    SetLastError(1234);
    ASSERT_TRUE(GetFileSecurityW(name.c_str(), AllParts, block.data(), static_cast<DWORD>(block.size()), &got));
    EXPECT_EQ(got, needed);
    EXPECT_EQ(GetLastError(), 1234u) << "a success leaves the last error alone";
    EXPECT_EQ(block[needed], 0xEE) << "nothing is written past the block";
}

TEST(LayerSecurity, ReportsMissingItemsAndBadArguments) {
    TempDir dir;
    struct Case {
        std::u16string name;
        DWORD code;
    } cases[] = {
        {WinPath(dir / "missing"), ERROR_FILE_NOT_FOUND},
        {WinPath(dir / "no/such"), ERROR_PATH_NOT_FOUND},
        {u"Q:\\data", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\a", ERROR_BAD_NET_NAME},
    };
    for (const Case& c : cases) {
        DWORD needed = 0;
        EXPECT_FALSE(GetFileSecurityW(c.name.c_str(), AllParts, nullptr, 0, &needed));
        EXPECT_EQ(GetLastError(), c.code) << Utf8(c.name);
        unsigned char block[64] = {};
        EXPECT_FALSE(SetFileSecurityW(c.name.c_str(), AllParts, block));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "a block that is none is refused first";
    }
    std::u16string name = WinPath(dir.path());
    EXPECT_FALSE(GetFileSecurityW(name.c_str(), AllParts, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetFileSecurityW(name.c_str(), AllParts, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // A valid block onto a missing item.
    std::vector<unsigned char> block = ReadBlock(dir.path());
    std::u16string missing = WinPath(dir / "missing");
    EXPECT_FALSE(SetFileSecurityW(missing.c_str(), AllParts, block.data()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(LayerSecurity, CarriesEveryPartBetweenRealItems) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        bool folder;
        bool otherRightsFirst;  // the destination had rights of its own
    } cases[] = {
        {"file onto a fresh file", false, false},
        {"file onto a file with other rights", false, true},
        {"folder onto a fresh folder", true, false},
        {"folder onto a folder with other rights", true, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string source = dir / "source", destination = dir / "destination";
        for (const std::string& p : {source, destination}) {
            if (c.folder)
                ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
            else
                WriteFileBytes(p, "data");
        }
        GiveRichRights(source, c.folder);
        if (c.otherRightsFirst) GiveOtherRights(destination, c.folder);
        // A file is the copy of its source, which only its owner could have
        // written: it may take set-id bits and capabilities.
        if (!c.folder) AsTheCopyOf(destination, source);
        ASSERT_NE(ItemRights(source), ItemRights(destination)) << c.what;

        std::vector<unsigned char> block = ReadBlock(source);
        ASSERT_TRUE(Apply(destination, block)) << c.what << ": " << GetLastError();
        EXPECT_EQ(ItemRights(destination), ItemRights(source)) << c.what;
        // Applying it again changes nothing and still succeeds.
        ASSERT_TRUE(Apply(destination, block)) << c.what;
        EXPECT_EQ(ItemRights(destination), ItemRights(source)) << c.what;
    }
}

// Set-id bits and file capabilities go only to a file that is beyond doubt
// the copy of the source the block was read from: one link, owned by the
// owner the block names, writable by nobody else, open for writing
// nowhere, and holding the source's very bytes. Anything else is refused
// with access denied, and nothing of it is changed.
// While a file is examined for powers the run holds a read lease on it; a
// writer who opens it meanwhile makes the kernel signal the run (SIGIO),
// which must not end it. Each case runs in a child process that holds the
// lease while another process opens the file for writing.
TEST(LayerSecurity, AWriterWhoBreaksTheLeaseDoesNotEndTheRun) {
    struct Case {
        const char* what;
        bool ignored;
        int ended;  // the child's end: its exit status, or 128 + the signal
    } cases[] = {
        {"as the run holds it", true, 0},
        {"without the run's settings", false, 128 + SIGIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string file = dir / "copy";
        WriteFileBytes(file, "the program");
        pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            if (c.ignored) posix::IgnoreLeaseBreaks();
            int fd = open(file.c_str(), O_RDONLY);
            if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) _exit(3);
            pid_t writer = fork();
            if (writer == 0) _exit(open(file.c_str(), O_WRONLY | O_NONBLOCK) < 0 && errno == EWOULDBLOCK ? 0 : 4);
            int status = 0;
            if (waitpid(writer, &status, 0) != writer || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(5);
            usleep(100 * 1000);  // the signal has come by now
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, 0), holder);
        int ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(ended, c.ended);
    }
}

TEST(LayerSecurity, PowersOnlyForTheVeryCopy) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    enum Extra { None, HeldForWriting, BlockOfAnotherSource };
    struct Case {
        const char* what;
        std::string shell;  // changes "$1" (the copy) and "$2" (a name elsewhere)
        Extra extra;
        DWORD code;
    } cases[] = {
        {"the very copy", "true", None, 0},
        {"a named user may read it", "setfacl -m u:4242:r \"$1\"", None, 0},
        {"other data", "printf 'her program' > \"$1\"", None, ERROR_ACCESS_DENIED},
        {"one byte more", "printf x >> \"$1\"", None, ERROR_ACCESS_DENIED},
        {"its group may write", "chmod g+w \"$1\"", None, ERROR_ACCESS_DENIED},
        {"the others may write", "chmod o+w \"$1\"", None, ERROR_ACCESS_DENIED},
        {"a named user may write", "setfacl -m u:4242:rw \"$1\"", None, ERROR_ACCESS_DENIED},
        {"a named group may write", "setfacl -m g:4444:w,m::r \"$1\"", None, ERROR_ACCESS_DENIED},
        {"owned by another user", "chown 4242 \"$1\"", None, ERROR_ACCESS_DENIED},
        {"owned by the runner", "chown 0 \"$1\"", None, ERROR_ACCESS_DENIED},
        {"a second name elsewhere", "ln \"$1\" \"$2\"", None, ERROR_ACCESS_DENIED},
        {"open for writing elsewhere", "true", HeldForWriting, ERROR_ACCESS_DENIED},
        {"the same block read since from another source", "true", BlockOfAnotherSource, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string source = dir / "source", copy = dir / "copy", elsewhere = dir / "elsewhere";
        std::string program = "#!/bin/sh\necho the program\n";
        WriteFileBytes(source, program);
        WriteFileBytes(copy, program);
        GiveRichRights(source, false);  // set-user-id and a capability
        Shell("chown 1234:5678 " + Quoted(copy) + " && chmod 0755 " + Quoted(copy));
        Shell("set -- " + Quoted(copy) + " " + Quoted(elsewhere) + "; " + c.shell);
        std::string before = ItemRights(copy);
        std::vector<unsigned char> block = ReadBlock(source);
        if (c.extra == BlockOfAnotherSource) {
            std::string other = dir / "other";
            WriteFileBytes(other, "#!/bin/sh\necho another program\n");
            GiveRichRights(other, false);
            ASSERT_EQ(ReadBlock(other), block) << "the two sources give the same block";
        }
        int writer = c.extra == HeldForWriting ? open(copy.c_str(), O_WRONLY | O_APPEND) : -1;
        bool applied = Apply(copy, block);
        DWORD code = GetLastError();
        if (writer >= 0) close(writer);
        EXPECT_EQ(applied, c.code == 0) << code;
        if (c.code == 0) {
            EXPECT_EQ(ItemRights(copy), ItemRights(source));
            continue;
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(ItemRights(copy), before) << "nothing of it is changed";
    }
}

TEST(LayerSecurity, RemovesWhatTheSourceDoesNotHave) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    for (bool folder : {false, true}) {
        TempDir dir;
        std::string source = dir / "source", destination = dir / "destination";
        for (const std::string& p : {source, destination}) {
            if (folder)
                ASSERT_EQ(mkdir(p.c_str(), 0750), 0);
            else
                WriteFileBytes(p, "data");
        }
        Shell("chmod 0640 " + Quoted(source));
        GiveOtherRights(destination, folder);
        std::vector<unsigned char> block = ReadBlock(source);
        ASSERT_TRUE(Apply(destination, block)) << GetLastError();
        EXPECT_EQ(ItemRights(destination), ItemRights(source));
        EXPECT_EQ(getxattr(destination.c_str(), "system.posix_acl_access", nullptr, 0), -1);
        EXPECT_EQ(getxattr(destination.c_str(), "system.posix_acl_default", nullptr, 0), -1);
        EXPECT_EQ(getxattr(destination.c_str(), "trusted.aclone.extra", nullptr, 0), -1);
        EXPECT_EQ(getxattr(destination.c_str(), "security.capability", nullptr, 0), -1);
    }
}

TEST(LayerSecurity, PartsNotAskedForAreLeftAlone) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    std::string source = dir / "source", destination = dir / "destination";
    WriteFileBytes(source, "s");
    WriteFileBytes(destination, "d");
    GiveRichRights(source, false);
    Shell("chown 77:88 " + Quoted(destination));
    Shell("chmod 0604 " + Quoted(destination));

    std::vector<unsigned char> ownerOnly = ReadBlock(source, OWNER_SECURITY_INFORMATION);
    ASSERT_TRUE(Apply(destination, ownerOnly, AllParts));
    struct stat st;
    ASSERT_EQ(lstat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 88u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    std::vector<unsigned char> all = ReadBlock(source);
    ASSERT_TRUE(Apply(destination, all, GROUP_SECURITY_INFORMATION));
    ASSERT_EQ(lstat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(getxattr(destination.c_str(), "trusted.aclone.test", nullptr, 0), -1);
}

// The privileged attributes of a link itself, as getfattr shows them.
std::string LinkAttributes(const std::string& link) {
    return Shell("getfattr -h -d -m '^(trusted|security)\\.' -e hex " + Quoted(link) + " | sed 1d");
}

// A link carries its owner, its group and its own privileged attributes
// (those of the source removed, the others set) to a link, and never
// reaches what it points to; between a link and an item of another kind
// only owner and group go.
TEST(LayerSecurity, ALinkCarriesOwnersAndItsOwnAttributesAndIsNeverFollowed) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    std::string target = dir / "target", sourceLink = dir / "source-link", destinationLink = dir / "destination-link";
    WriteFileBytes(target, "t");
    Shell("chmod 0600 " + Quoted(target));
    ASSERT_EQ(symlink(target.c_str(), sourceLink.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), destinationLink.c_str()), 0);
    ASSERT_EQ(lchown(sourceLink.c_str(), 1500, 1600), 0);
    Shell("setfattr -h -n trusted.aclone.test -v link " + Quoted(sourceLink) + " && setfattr -h -n trusted.aclone.kept " +
          "-v same " + Quoted(sourceLink) + " && setfattr -h -n security.aclone -v label " + Quoted(sourceLink));
    Shell("setfattr -h -n trusted.aclone.test -v stale " + Quoted(destinationLink) +
          " && setfattr -h -n trusted.aclone.kept -v same " + Quoted(destinationLink) +
          " && setfattr -h -n trusted.aclone.extra -v extra " + Quoted(destinationLink));
    std::string targetBefore = ItemRights(target);

    std::vector<unsigned char> block = ReadBlock(sourceLink);
    ASSERT_TRUE(Apply(destinationLink, block)) << GetLastError();
    struct stat st;
    ASSERT_EQ(lstat(destinationLink.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1500u);
    EXPECT_EQ(st.st_gid, 1600u);
    EXPECT_EQ(LinkAttributes(destinationLink), LinkAttributes(sourceLink));
    EXPECT_EQ(ItemRights(target), targetBefore) << "the link's target stays as it was";
    ASSERT_TRUE(Apply(destinationLink, block)) << "carried again, nothing is left to change";

    // A file's whole block onto a link: owner and group of the link only.
    std::string file = dir / "file";
    WriteFileBytes(file, "f");
    GiveRichRights(file, false);
    std::vector<unsigned char> fileBlock = ReadBlock(file);
    ASSERT_TRUE(Apply(destinationLink, fileBlock)) << GetLastError();
    ASSERT_EQ(lstat(destinationLink.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(LinkAttributes(destinationLink), LinkAttributes(sourceLink)) << "the link keeps its attributes";
    EXPECT_EQ(ItemRights(target), targetBefore);
}

TEST(LayerSecurity, LeavesTheLabelsOfASecurityModuleAlone) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    std::string source = dir / "source", destination = dir / "destination";
    WriteFileBytes(source, "s");
    WriteFileBytes(destination, "d");
    if (setxattr(source.c_str(), "security.SMACK64", "src", 3, 0) != 0 ||
        setxattr(destination.c_str(), "security.SMACK64", "dst", 3, 0) != 0)
        GTEST_SKIP() << "this kernel keeps no security.SMACK64 attribute as a plain value (" << std::strerror(errno)
                     << ")";
    std::vector<unsigned char> block = ReadBlock(source);
    ASSERT_TRUE(Apply(destination, block)) << GetLastError();
    char value[8] = {};
    ASSERT_EQ(getxattr(destination.c_str(), "security.SMACK64", value, sizeof value), 3);
    EXPECT_STREQ(value, "dst");
}

TEST(LayerSecurity, AnUnprivilegedUserIsRefusedWithTheWin32Codes) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    Shell("chmod 0755 " + Quoted(dir.path()));
    // Blocks read as root: one owned by root, one owned by the unprivileged
    // user that carries file capabilities.
    std::string rootFile = dir / "root-file", ownCapFile = dir / "own-cap-file", own = dir / "own";
    WriteFileBytes(rootFile, "r");
    WriteFileBytes(ownCapFile, "c");
    WriteFileBytes(own, "c");  // the copy of own-cap-file, which may take its capabilities
    std::string user = std::to_string(UnprivilegedId);
    Shell("chown " + user + ":" + user + " " + Quoted(ownCapFile) + " " + Quoted(own));
    Shell("setcap cap_net_raw+ep " + Quoted(ownCapFile));
    std::vector<unsigned char> rootBlock = ReadBlock(rootFile);
    std::vector<unsigned char> capBlock = ReadBlock(ownCapFile);
    Shell("chmod 0600 " + Quoted(own));
    std::vector<unsigned char> modeBlock = ReadBlock(own, DACL_SECURITY_INFORMATION);

    struct Case {
        const char* what;
        std::vector<unsigned char>* block;
        std::string onto;
        DWORD code;
    } cases[] = {
        {"another owner", &rootBlock, own, ERROR_INVALID_OWNER},
        {"file capabilities", &capBlock, own, ERROR_PRIVILEGE_NOT_HELD},
        {"permission bits of another's file", &modeBlock, rootFile, ERROR_PRIVILEGE_NOT_HELD},
    };
    for (const Case& c : cases) {
        std::u16string name = WinPath(c.onto);
        unsigned char* data = c.block->data();
        int code = AsNobody([&] {
            if (SetFileSecurityW(name.c_str(), AllParts, data)) return 1;
            return GetLastError() == c.code ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << c.what;
    }
    // Reading one's own item works unprivileged, and so does carrying what
    // such a user may carry.
    std::vector<unsigned char> ownBlock = ReadBlock(own);
    std::u16string ownName = WinPath(own);
    EXPECT_EQ(AsNobody([&] {
                  DWORD needed = 0;
                  if (GetFileSecurityW(ownName.c_str(), AllParts, nullptr, 0, &needed) ||
                      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
                      return 1;
                  return SetFileSecurityW(ownName.c_str(), AllParts, ownBlock.data()) ? 0 : 2;
              }),
              0);
}

// A valid block with one number changed: every such block is refused with
// 87 and nothing is changed on the item.
TEST(LayerSecurity, RefusesABlockThatDoesNotHoldTogether) {
    TempDir dir;
    std::string source = dir / "source", destination = dir / "destination";
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(destination.c_str(), 0700), 0);
    bool privileged = geteuid() == 0;
    if (privileged) {
        Shell("setfacl -m u:2001:rwx " + Quoted(source) + " && setfacl -d -m u:2002:rx " + Quoted(source));
        Shell("setfattr -n trusted.aclone.test -v v " + Quoted(source));
    }
    std::vector<unsigned char> good = ReadBlock(source);
    ASSERT_GE(good.size(), 40u);

    auto number = [](std::vector<unsigned char>& b, std::size_t at, std::uint32_t value) {
        std::memcpy(b.data() + at, &value, 4);
    };
    auto read = [](const std::vector<unsigned char>& b, std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    const std::uint32_t total = read(good, 4);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        bool needsAttributes;
    } cases[] = {
        {"magic", 0, 0x44535859, false},
        {"total shorter than the header", 4, 39, false},
        {"total longer than the parts", 4, total + 4, false},
        {"total shorter than the parts", 4, total - 1, false},
        {"total beyond every limit", 4, 0xFFFFFFF0u, false},
        {"unknown parts", 8, 0x1F, false},
        {"unknown kind", 12, 3, false},
        {"a link with permission bits", 12, 2, false},
        {"mode bits beyond 07777", 24, 0170755, false},
        {"access ACL beyond the block", 28, total, false},
        {"default ACL beyond the block", 32, 0x7FFFFFFF, false},
        {"more attributes than fit", 36, 0x10000000, false},
        {"one attribute fewer", 36, 0, true},
        {"attribute name beyond the block", 0, 0xFFFF, true},
        {"attribute name length zero", 0, 0, true},
        {"attribute value beyond the block", 4, 0x00FFFFFF, true},
    };
    std::u16string name = WinPath(destination);
    std::string before = privileged ? ItemRights(destination) : std::string();
    for (const Case& c : cases) {
        if (c.needsAttributes && !privileged) continue;
        std::vector<unsigned char> bad = good;
        bad.resize(good.size() + 4096, 0);  // room for a block that claims more than it has
        std::size_t at = c.at;
        if (c.needsAttributes && c.at < 36) at = 40 + read(good, 28) + read(good, 32) + c.at;
        number(bad, at, c.value);
        SetLastError(0);
        EXPECT_FALSE(SetFileSecurityW(name.c_str(), AllParts, bad.data())) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
    // A name outside the privileged namespaces.
    if (privileged) {
        std::vector<unsigned char> bad = good;
        std::size_t at = 40 + read(good, 28) + read(good, 32) + 8;
        ASSERT_EQ(std::memcmp(bad.data() + at, "trusted.", 8), 0);
        std::memcpy(bad.data() + at, "user.abc", 8);
        EXPECT_FALSE(SetFileSecurityW(name.c_str(), AllParts, bad.data()));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        bad[at + 4] = 0;
        EXPECT_FALSE(SetFileSecurityW(name.c_str(), AllParts, bad.data()));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ItemRights(destination), before) << "a refused block changes nothing";
    }
    EXPECT_TRUE(SetFileSecurityW(name.c_str(), AllParts, good.data())) << "the block itself is good";
}

TEST(LayerSecurity, AChangeIsNotLedThroughAFolderReplacedByALink) {
    TempDir dir;
    std::string run = dir / "dst", outside = dir / "outside";
    for (const std::string& p : {run, run + "/sub", outside, outside + "/sub"}) ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    WriteFileBytes(run + "/sub/item", "in the tree");
    WriteFileBytes(outside + "/sub/item", "elsewhere");
    chmod((outside + "/sub/item").c_str(), 0600);
    WriteFileBytes(dir / "source", "s");
    chmod((dir / "source").c_str(), 0644);
    std::vector<unsigned char> block = ReadBlock(dir / "source");

    posix::HoldRunFolder(run);
    std::u16string item = WinPath(run + "/sub/item");
    ASSERT_TRUE(SetFileSecurityW(item.c_str(), AllParts, block.data())) << GetLastError();
    // The folder is replaced by a link to the tree beside it.
    RemoveTree(run + "/sub");
    ASSERT_EQ(symlink((outside + "/sub").c_str(), (run + "/sub").c_str()), 0);
    // The folder the last call worked in is still held, and it was removed:
    // the folder on the way is gone. Reached anew, the link is no folder.
    posix::ForgetAllKnown();  // what was learned of the item, as when a box waits
    EXPECT_FALSE(SetFileSecurityW(item.c_str(), AllParts, block.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    CloseRunFolders();
    posix::HoldRunFolder(run);
    EXPECT_FALSE(SetFileSecurityW(item.c_str(), AllParts, block.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    DWORD probe = 0;
    EXPECT_FALSE(GetFileSecurityW(item.c_str(), AllParts, nullptr, 0, &probe));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << "nor is it read through the link";
    CloseRunFolders();
    struct stat st;
    ASSERT_EQ(stat((outside + "/sub/item").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the item beside the tree is left alone";
    // Outside the run's folders, a path is read as it stands.
    DWORD needed = 0;
    EXPECT_FALSE(GetFileSecurityW(item.c_str(), AllParts, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// Values and lists of names longer than a small read: an ACL of many
// entries, a long trusted.* value, many trusted.* names.
TEST(LayerSecurity, CarriesLongValuesAndManyNames) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    std::string manyEntries = "u:10000:r--";
    for (int id = 10001; id < 10200; ++id) manyEntries += ",u:" + std::to_string(id) + ":r--";
    std::string manyNames;
    for (int n = 0; n < 40; ++n)
        manyNames += "setfattr -n trusted.aclone.a-rather-long-name-" + std::to_string(n) + " -v " + std::to_string(n) +
                     " \"$1\" && ";
    struct Case {
        const char* what;
        std::string command;  // gives "$1" what the case is about
    } cases[] = {
        {"an access ACL of 200 entries", "setfacl -m " + manyEntries + " \"$1\""},
        {"a trusted value of 3000 bytes", "setfattr -n trusted.aclone.long -v " + std::string(3000, 'v') + " \"$1\""},
        {"40 trusted names", manyNames + "true"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string source = dir / "source", destination = dir / "destination";
        WriteFileBytes(source, "s");
        WriteFileBytes(destination, "d");
        Shell("set -e; f() { " + c.command + "; }; f " + Quoted(source));
        ASSERT_NE(ItemRights(source), ItemRights(destination)) << c.what;
        std::vector<unsigned char> block = ReadBlock(source);
        ASSERT_TRUE(Apply(destination, block)) << c.what << ": " << GetLastError();
        EXPECT_EQ(ItemRights(destination), ItemRights(source)) << c.what;
    }
}

// The read that follows a size probe describes the item as it is then,
// whatever ran between the two calls; a fault armed for the read still
// fires.
TEST(LayerSecurity, AReadAfterItsProbeSeesTheItemAsItIsThen) {
    RunStateScope state;
    struct Case {
        const char* what;
        int between;  // 0 nothing, 1 the item made read-only, 2 another item probed, 3 a fault on the read
    } cases[] = {
        {"nothing between", 0},
        {"the item made read-only between", 1},
        {"another item probed between", 2},
        {"a fault armed for the read", 3},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFileBytes(dir / "f", "x");
        WriteFileBytes(dir / "other", "y");
        ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
        std::u16string name = WinPath(dir / "f");
        std::u16string other = WinPath(dir / "other");
        DWORD needed = 0;
        ASSERT_FALSE(GetFileSecurityW(name.c_str(), AllParts, nullptr, 0, &needed)) << c.what;
        ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.what;
        DWORD ignored = 0;
        if (c.between == 1) {
            ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY)) << c.what;
        }
        if (c.between == 2) {
            EXPECT_FALSE(GetFileSecurityW(other.c_str(), AllParts, nullptr, 0, &ignored)) << c.what;
        }
        if (c.between == 3) SeamFail(SeamCall::GetFileSecurityW, ERROR_ACCESS_DENIED);
        std::vector<unsigned char> block(needed);
        DWORD got = 0;
        BOOL read = GetFileSecurityW(name.c_str(), AllParts, block.data(), needed, &got);
        SeamReset();
        if (c.between == 3) {
            EXPECT_FALSE(read) << c.what;
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
            continue;
        }
        ASSERT_TRUE(read) << c.what << ": " << GetLastError();
        EXPECT_EQ(got, needed) << c.what;
        EXPECT_EQ(block, ReadBlock(dir / "f")) << c.what;
        std::uint32_t mode = 0;
        std::memcpy(&mode, block.data() + 24, 4);
        EXPECT_EQ(mode, c.between == 1 ? 0444u : 0644u) << c.what;
    }
}

// Below a folder of the run, where the block a probe built is kept with what
// is known of the item for the read after it: the read still describes the
// item as it is then, whatever a call changed between the two, and a fault
// armed for the read still fires.
TEST(LayerSecurity, BelowARunFolderAReadAfterItsProbeSeesTheItemAsItIsThen) {
    RunStateScope state;
    enum Between { Nothing, ReadOnly, OtherRights, OtherProbed, Deleted, Replaced, OtherParts, Fault };
    struct Case {
        const char* what;
        Between between;
        DWORD error;  // of the read; 0: it succeeds
        std::uint32_t mode;
    } cases[] = {
        {"nothing between", Nothing, 0, 0644},
        {"the item made read-only", ReadOnly, 0, 0444},
        {"other rights given to the item", OtherRights, 0, 0640},
        {"another item of its folder probed", OtherProbed, 0, 0644},
        {"the item removed", Deleted, ERROR_FILE_NOT_FOUND, 0},
        {"another file moved over the item", Replaced, 0, 0600},
        {"the item probed for its owner alone", OtherParts, 0, 0644},
        {"a fault armed for the read", Fault, ERROR_ACCESS_DENIED, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFileBytes(dir / "f", "x");
        WriteFileBytes(dir / "other", "y");
        WriteFileBytes(dir / "replacement", "z");
        ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
        ASSERT_EQ(chmod((dir / "other").c_str(), 0640), 0);
        ASSERT_EQ(chmod((dir / "replacement").c_str(), 0600), 0);
        std::vector<unsigned char> otherBlock = ReadBlock(dir / "other");
        std::u16string name = WinPath(dir / "f");
        std::u16string other = WinPath(dir / "other");
        posix::HoldRunFolder(dir.path());
        DWORD needed = 0;
        ASSERT_FALSE(GetFileSecurityW(name.c_str(), AllParts, nullptr, 0, &needed)) << c.what;
        ASSERT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.what;
        DWORD ignored = 0;
        switch (c.between) {
            case Nothing: break;
            case ReadOnly: ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY)) << c.what; break;
            case OtherRights: ASSERT_TRUE(SetFileSecurityW(name.c_str(), AllParts, otherBlock.data())) << c.what; break;
            case OtherProbed: EXPECT_FALSE(GetFileSecurityW(other.c_str(), AllParts, nullptr, 0, &ignored)); break;
            case Deleted: ASSERT_TRUE(DeleteFileW(name.c_str())) << c.what; break;
            case Replaced:
                ASSERT_TRUE(MoveFileExW(WinPath(dir / "replacement").c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING))
                    << c.what;
                break;
            case OtherParts:
                EXPECT_FALSE(GetFileSecurityW(name.c_str(), OWNER_SECURITY_INFORMATION, nullptr, 0, &ignored));
                break;
            case Fault: SeamFail(SeamCall::GetFileSecurityW, ERROR_ACCESS_DENIED); break;
        }
        std::vector<unsigned char> block(needed);
        DWORD got = 0;
        BOOL read = GetFileSecurityW(name.c_str(), AllParts, block.data(), needed, &got);
        DWORD code = GetLastError();
        SeamReset();
        CloseRunFolders();
        if (c.error != 0) {
            EXPECT_FALSE(read) << c.what;
            EXPECT_EQ(code, c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(read) << c.what << ": " << code;
        EXPECT_EQ(got, needed) << c.what;
        EXPECT_EQ(block, ReadBlock(dir / "f")) << c.what;
        std::uint32_t mode = 0;
        std::memcpy(&mode, block.data() + 24, 4);
        EXPECT_EQ(mode, c.mode) << c.what;
    }
}

TEST(LayerSecurity, SeamFailsEitherCall) {
    TempDir dir;
    WriteFileBytes(dir / "f", "x");
    std::u16string name = WinPath(dir / "f");
    std::vector<unsigned char> block = ReadBlock(dir / "f");
    SeamFail(SeamCall::GetFileSecurityW, ERROR_ACCESS_DENIED, 1, name);
    DWORD needed = 0;
    EXPECT_FALSE(GetFileSecurityW(name.c_str(), AllParts, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SeamFail(SeamCall::SetFileSecurityW, ERROR_INVALID_OWNER);
    EXPECT_FALSE(SetFileSecurityW(name.c_str(), AllParts, block.data()));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_OWNER);
    SeamReset();
    EXPECT_TRUE(SetFileSecurityW(name.c_str(), AllParts, block.data()));
}

}  // namespace
}  // namespace aclone::test
