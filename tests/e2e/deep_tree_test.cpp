// A tree as deep as its owner cares to make it, copied by a root run that
// starts with the usual limit of open files, a lower soft one, or a tight
// one: every level arrives with its data and its rights, the folder beside
// the deep one too, and the rights pass runs to its end.
//
// The trees are deeper than a path can name (PATH_MAX), so the test makes
// and reads them one folder at a time, through descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"

namespace aclone::test::faults {
namespace {

constexpr uid_t Her = UnprivilegedId;  // owns the deep tree
constexpr uid_t Another = 4242;        // named by some of its ACLs

// A POSIX access ACL in the form the kernel keeps: the owner, the named
// user `user`, the group, the mask and the others.
std::string AccessAcl(unsigned ownerBits, unsigned userBits, uid_t user, unsigned otherBits) {
    auto entry = [](std::uint16_t tag, std::uint16_t bits, std::uint32_t id) {
        char raw[8];
        std::memcpy(raw, &tag, 2);
        std::memcpy(raw + 2, &bits, 2);
        std::memcpy(raw + 4, &id, 4);
        return std::string(raw, 8);
    };
    const std::uint32_t version = 2;
    const std::uint32_t none = ~0u;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    acl += entry(0x01, static_cast<std::uint16_t>(ownerBits), none);     // owner
    acl += entry(0x02, static_cast<std::uint16_t>(userBits), user);      // named user
    acl += entry(0x04, 5, none);                                         // group
    acl += entry(0x10, static_cast<std::uint16_t>(userBits | 5), none);  // mask
    acl += entry(0x20, static_cast<std::uint16_t>(otherBits), none);     // others
    return acl;
}

// The rights of level `i` of the deep tree, each level other than its
// neighbours: its folder's mode, its file's mode, and an ACL on every
// ninety-seventh.
mode_t FolderMode(int i) {
    static const mode_t modes[] = {0750, 0700, 0755, 0770, 0711};
    return modes[i % 5];
}
mode_t FileMode(int i) {
    static const mode_t modes[] = {0640, 0600, 0644, 0660};
    return modes[i % 4];
}

bool Put(int folder, const char* name, const std::string& data, mode_t mode) {
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool done = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fchown(fd, Her, Her) == 0 &&
                fchmod(fd, mode) == 0;
    return close(fd) == 0 && done;
}

// src/deep/d/d/.../d, `depth` folders, each with a file f; src/beside/g.
// Her folders and files throughout.
bool MakeSource(const std::string& src, int depth) {
    if (mkdir(src.c_str(), 0755) != 0 || mkdir((src + "/beside").c_str(), 0750) != 0) return false;
    if (chown((src + "/beside").c_str(), Her, Her) != 0 || !Put(-1, (src + "/beside/g").c_str(), "beside", 0600))
        return false;
    int at = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 1; i <= depth && at >= 0; ++i) {
        const char* name = i == 1 ? "deep" : "d";
        if (mkdirat(at, name, 0700) != 0) break;
        int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = fd;
        if (fd < 0 || !Put(fd, "f", "level " + std::to_string(i), FileMode(i)) || fchown(fd, Her, Her) != 0 ||
            fchmod(fd, FolderMode(i)) != 0)
            break;
        if (i % 97 == 0) {
            std::string acl = AccessAcl(7, 5, Another, FolderMode(i) & 7);
            if (fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) break;
        }
        if (i == depth) {
            close(fd);
            return true;
        }
    }
    if (at >= 0) close(at);
    return false;
}

// What one item carries, as text: owner, group, mode, access ACL and, for
// a file, its data.
std::string Carried(int fd, bool file) {
    struct stat st;
    if (fstat(fd, &st) != 0) return "(no stat)";
    std::string text = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                       std::to_string(st.st_mode & 07777) + " " + (S_ISDIR(st.st_mode) ? "folder" : "file");
    char acl[256];
    ssize_t n = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
    if (n > 0) text += " acl " + std::to_string(n) + ":" + std::string(acl, static_cast<std::size_t>(n));
    if (file) {
        char data[64];
        ssize_t got = pread(fd, data, sizeof data, 0);
        text += " data " + (got >= 0 ? std::string(data, static_cast<std::size_t>(got)) : std::string("(unread)"));
    }
    return text;
}

// Every item of a tree MakeSource made (or of its copy), level by level.
std::vector<std::string> Items(const std::string& root, int depth) {
    std::vector<std::string> items;
    int at = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* rel : {"beside", "beside/g"}) {
        int fd = openat(at, rel, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        items.push_back(std::string(rel) + ": " + (fd >= 0 ? Carried(fd, rel[6] == '/') : "missing"));
        if (fd >= 0) close(fd);
    }
    for (int i = 1; i <= depth && at >= 0; ++i) {
        int fd = openat(at, i == 1 ? "deep" : "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = fd;
        if (fd < 0) {
            items.push_back("level " + std::to_string(i) + ": missing");
            break;
        }
        int file = openat(fd, "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        items.push_back("level " + std::to_string(i) + ": " + Carried(fd, false) + " / " +
                        (file >= 0 ? Carried(file, true) : "no file"));
        if (file >= 0) close(file);
    }
    if (at >= 0) close(at);
    return items;
}

struct Row {
    const char* name;
    int depth;
    int soft;  // the limit of open files the run starts with
    int hard;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const Row Rows[] = {
    {"ThirteenHundredLevelsUnderTheUsualLimit", 1300, 1024, 1024},
    {"ALowSoftLimitIsRaisedToTheHardOne", 1300, 40, 1024},
    {"ThreeThousandLevelsUnderATightLimit", 3000, 128, 128},
};

class DeepTree : public testing::TestWithParam<Row> {};

TEST_P(DeepTree, EveryLevelArrivesWithItsRights) {
    SKIP_UNLESS_ROOT("the deep tree belongs to another user");
    const Row& row = GetParam();
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst", log = dir / "run.log";
    ASSERT_TRUE(MakeSource(src, row.depth)) << std::strerror(errno);
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);

    std::string limits = "ulimit -n " + std::to_string(row.hard) + " && ulimit -S -n " + std::to_string(row.soft);
    RunOptions options;
    options.timeoutSeconds = 300;
    RunResult r = RunProgram({"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\"", AcloneBinary(), "-b:c", "-o:y",
                              "-l:e", src, dst, ">" + log},
                             options);
    std::string text = ReadFileBytes(log);
    EXPECT_EQ(r.status, 0) << r.err << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    EXPECT_FALSE(Contains(text, " - operation aborted")) << "the run stopped";
    EXPECT_FALSE(Contains(text, "skipped")) << "an item was left out";
    EXPECT_TRUE(Contains(text, "Copying user access rights:\r\n"));

    std::vector<std::string> from = Items(src, row.depth);
    std::vector<std::string> to = Items(dst, row.depth);
    ASSERT_EQ(from.size(), static_cast<std::size_t>(row.depth) + 2);
    ASSERT_EQ(to.size(), from.size()) << "the copy ends at " << to.back();
    for (std::size_t i = 0; i < from.size(); ++i) {
        ASSERT_EQ(to[i], from[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Copy, DeepTree, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace aclone::test::faults
