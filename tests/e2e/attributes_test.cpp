// Whole-tree copies on real ext4 and btrfs volumes, checked item by
// item against the source: the user.* extended attributes of folders, new
// and reused (a reused folder loses the ones its source lacks), up to the
// largest value the volume holds; the file server's attribute store
// user.DOSATTRIB in each of its forms, on files and folders, byte for byte;
// and an attribute that the destination's file system cannot hold, which is
// an error on its item that -b:c skips while the rest is copied and given
// its rights. (A whole run stops at the volume check of an XFS volume,
// which keeps no compression flag: the layer's tests cover XFS.)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "support/dosvalues.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

using Attributes = std::map<std::string, std::string>;

// Every user.* extended attribute of the item itself, whole.
Attributes UserAttributes(const std::string& path) {
    Attributes found;
    std::vector<char> names(65536);
    std::vector<char> value(65536);
    ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
    EXPECT_GE(listed, 0) << path;
    for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        std::string name = names.data() + at;
        if (name.compare(0, 5, "user.") != 0) continue;
        ssize_t n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        EXPECT_GE(n, 0) << path << " " << name;
        if (n >= 0) found[name].assign(value.data(), static_cast<std::size_t>(n));
    }
    return found;
}

void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// Attributes shown by their names and sizes and, when they differ, where.
std::string Show(const Attributes& a) {
    std::string s;
    for (const auto& [name, value] : a) s += name + " (" + std::to_string(value.size()) + " bytes) ";
    return s.empty() ? "none" : s;
}

void ExpectSameAttributes(const Attributes& got, const Attributes& want, const std::string& where) {
    EXPECT_EQ(Show(got), Show(want)) << where;
    for (const auto& [name, value] : want) {
        auto it = got.find(name);
        if (it != got.end()) {
            EXPECT_SAME_BYTES(it->second, value) << where << " " << name;
        }
    }
}

// The items of a tree by their paths below it ("" for the tree itself),
// its folders listed without a change of their access times (which the
// copies' are compared with).
void AddItems(const std::string& root, const std::string& relative, std::vector<std::string>& items) {
    items.push_back(relative);
    int fd = open((root + relative).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_CLOEXEC);
    if (fd < 0) return;  // not a folder
    DIR* dir = fdopendir(fd);
    std::vector<std::string> names;
    while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (dir != nullptr) closedir(dir);
    for (const std::string& name : names) AddItems(root, relative + "/" + name, items);
}

std::vector<std::string> ItemsOf(const std::string& root) {
    std::vector<std::string> items;
    AddItems(root, "", items);
    return items;
}

long long Ns(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Each item of `src` against the same item of `dst`: kind, mode, owner and
// group, modification time to the nanosecond (a folder's access time too),
// data and every user.* attribute, byte for byte.
void ExpectSameTree(const std::string& src, const std::string& dst) {
    for (const std::string& item : ItemsOf(src)) {
        if (item.empty()) continue;  // the run folders themselves
        std::string where = "item " + item;
        struct stat s;
        struct stat d;
        ASSERT_EQ(lstat((src + item).c_str(), &s), 0) << where;
        if (lstat((dst + item).c_str(), &d) != 0) {
            ADD_FAILURE() << where << " is missing at the destination";
            continue;
        }
        EXPECT_EQ(d.st_mode, s.st_mode) << where;
        EXPECT_EQ(d.st_uid, s.st_uid) << where;
        EXPECT_EQ(d.st_gid, s.st_gid) << where;
        EXPECT_EQ(Ns(d.st_mtim), Ns(s.st_mtim)) << where;
        if (S_ISDIR(s.st_mode)) {
            EXPECT_EQ(Ns(d.st_atim), Ns(s.st_atim)) << where;
        }
        if (S_ISREG(s.st_mode)) {
            EXPECT_SAME_BYTES(ReadFileBytes(dst + item), ReadFileBytes(src + item)) << where;
        }
        ExpectSameAttributes(UserAttributes(dst + item), UserAttributes(src + item), where);
    }
}

// A value of `bytes` bytes that shows where it was cut.
std::string Filled(std::size_t bytes, char seed) {
    std::string v(bytes, ' ');
    for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
    return v;
}

struct Volume {
    const char* name;
    MountKind kind;
    std::vector<std::string> mkfsOptions;
    std::size_t largest;  // the largest attribute value it holds
};

const Volume Volumes[] = {
    {"ext4 with large attributes", MountKind::Ext4, {"-O", "ea_inode", "-b", "4096"}, 65536},
    {"btrfs", MountKind::Btrfs, {}, 16000},
};

// The source: folders at three depths with attributes from 10 bytes to the
// largest the volume holds, a folder without any, and files with their own.
void MakeSource(const std::string& src, std::size_t largest) {
    for (const char* folder : {"d", "d/e", "d/e/f", "g"}) ASSERT_EQ(mkdir((src + "/" + folder).c_str(), 0750), 0);
    WriteFileBytes(src + "/d/file", "in d");
    WriteFileBytes(src + "/d/e/f/deep", "deep");
    SetAttribute(src + "/d", "user.note", "hello");
    SetAttribute(src + "/d", "user.tiny", "0123456789");
    SetAttribute(src + "/d/e", "user.one-kib", Filled(1024, 'a'));
    SetAttribute(src + "/d/e", "user.four-kib", Filled(4096, 'b'));
    SetAttribute(src + "/d/e/f", "user.largest", Filled(largest, 'c'));
    SetAttribute(src + "/d/file", "user.of-a-file", "file");
}

// A destination that holds the tree already, its folders with attributes of
// their own: stale ones, other values, the same ones, and none.
void MakeReused(const std::string& dst) {
    for (const char* folder : {"d", "d/e", "d/e/f", "g"}) ASSERT_EQ(mkdir((dst + "/" + folder).c_str(), 0755), 0);
    WriteFileBytes(dst + "/d/file", "old");
    WriteFileBytes(dst + "/d/e/f/deep", "old");
    SetAttribute(dst + "/d", "user.note", "an older note");
    SetAttribute(dst + "/d", "user.stale", Filled(3000, 's'));
    SetAttribute(dst + "/d/e", "user.four-kib", Filled(4096, 'b'));  // the same
    SetAttribute(dst + "/d/e/f", "user.stale", "stale");
    SetAttribute(dst + "/g", "user.stale", "stale");
}

TEST(ItemAttributes, FoldersCarryTheirUserAttributesNewAndReused) {
    SKIP_UNLESS_ROOT("needs root: loop volumes, and the owners of the copies");
    for (const Volume& v : Volumes) {
        SCOPED_TRACE(v.name);
        ScratchMount volume(v.kind, 0, "", 0, v.mkfsOptions);
        if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
        struct Case {
            const char* name;
            bool reused;
            bool rightsOnly;
        } cases[] = {{"new folders", false, false}, {"reused folders", true, false}, {"a rights-only run", true, true}};
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string src = volume / ("src" + std::to_string(n));
            std::string dst = volume / ("dst" + std::to_string(n++));
            ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
            MakeSource(src, v.largest);
            if (c.reused) MakeReused(dst);
            std::map<std::string, Attributes> before;
            for (const std::string& item : ItemsOf(dst)) before[item] = UserAttributes(dst + item);

            std::vector<std::string> args = {"-b:c", "-o:y", "-l:e"};
            if (c.rightsOnly) args.push_back("-s");
            args.push_back(src);
            args.push_back(dst);
            TempDir logs;
            Outcome o = RunLogged(args, logs / "run.log");
            EXPECT_EQ(o.run.status, 0) << o.log;
            if (c.rightsOnly) {
                // Rights only: every user.* attribute stays as it was.
                for (const std::string& item : ItemsOf(dst))
                    ExpectSameAttributes(UserAttributes(dst + item), before[item], "item " + item);
            } else {
                ExpectSameTree(src, dst);
            }
        }
    }
}

// The attribute store's values, as file servers write them, on files and
// folders; the first ones also stand at a reused destination with other
// values of their own.
struct Stored {
    const char* name;
    std::string value;
    mode_t fileMode;
};

std::vector<Stored> StoredValues() {
    return {
        {"text", "0x22", 0644},
        {"text with its NUL", std::string("0x26\0", 5), 0644},
        {"read-only text of a writable file", "0x21", 0644},
        {"read-only text of a read-only file", "0x21", 0444},
        {"version 1", DosBinary("0x22", 1, 0x22, 0, SomeCreationTime).bytes, 0644},
        {"version 2", DosBinary("0x20", 2, 0x20, 0, SomeCreationTime).bytes, 0644},
        {"version 3", DosBinary("0x22", 3, 0x22, 0x11, SomeCreationTime).bytes, 0644},
        {"version 4", DosBinary("0x20", 4, 0x20, 0x51, SomeCreationTime).bytes, 0644},
        {"version 4, read-only", DosBinary("0x21", 4, 0x21, 0x51, SomeCreationTime).bytes, 0444},
        {"version 4 without text", DosBinary("", 4, 0x2022, 0x51, SomeCreationTime).bytes, 0644},
        {"version 5 without text", DosBinary("", 5, 0x26, 0x11, SomeCreationTime).bytes, 0644},
        {"not an attribute word", "hello world", 0644},
        {"too long to be a word", Filled(1004, 'z'), 0644},
    };
}

TEST(ItemAttributes, TheFileServersAttributeStoreIsKeptByteForByte) {
    SKIP_UNLESS_ROOT("needs root: loop volumes, and the owners of the copies");
    const std::vector<std::string> oldValues = {
        DosBinary("", 5, 0x20, 0x11, SomeCreationTime + 10000000).bytes,  // another creation time
        "0x2",
        "junk",
    };
    for (const Volume& v : Volumes) {
        SCOPED_TRACE(v.name);
        ScratchMount volume(v.kind, 0, "", 0, v.mkfsOptions);
        if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
        for (bool reused : {false, true}) {
            SCOPED_TRACE(reused ? "over a reused destination" : "a new copy");
            std::string src = volume / (reused ? "src-r" : "src-n");
            std::string dst = volume / (reused ? "dst-r" : "dst-n");
            ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
            int i = 0;
            for (const Stored& s : StoredValues()) {
                std::string file = "/file" + std::to_string(i);
                std::string folder = "/folder" + std::to_string(i);
                WriteFileBytes(src + file, s.name);
                ASSERT_EQ(mkdir((src + folder).c_str(), 0755), 0);
                SetAttribute(src + file, "user.DOSATTRIB", s.value);
                SetAttribute(src + folder, "user.DOSATTRIB", s.value);
                ASSERT_EQ(chmod((src + file).c_str(), s.fileMode), 0);
                if (reused) {
                    const std::string& old = oldValues[static_cast<std::size_t>(i) % oldValues.size()];
                    WriteFileBytes(dst + file, "old");
                    ASSERT_EQ(mkdir((dst + folder).c_str(), 0700), 0);
                    SetAttribute(dst + file, "user.DOSATTRIB", old);
                    SetAttribute(dst + folder, "user.DOSATTRIB", old);
                }
                ++i;
            }
            TempDir logs;
            Outcome o = RunLogged({"-b:c", "-o:y", "-l:e", src, dst}, logs / "run.log");
            EXPECT_EQ(o.run.status, 0) << o.log;
            ExpectSameTree(src, dst);
        }
    }
}

// A source on an ext4 that holds large attribute values, copied onto an
// ext4 with the least room for them: a 16 KiB value fits nowhere there.
TEST(ItemAttributes, AnAttributeTheDestinationCannotHoldIsThatItemsError) {
    SKIP_UNLESS_ROOT("needs root: loop volumes, and the owners of the copies");
    ScratchMount from(MountKind::Ext4, 0, "", 0, {"-O", "ea_inode"});
    if (!from.ready()) GTEST_SKIP() << from.skipReason();
    // A line: its text, the item (below the source or the destination) and
    // its outcome.
    struct Line {
        const char* text;
        bool atSource;
        const char* item;
        const char* outcome;
    };
    const char* english = "Extended attributes do not fit on the destination volume";
    const char* russian = "Расширенные атрибуты не помещаются на томе назначения";
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::vector<Line> lines;  // in this order
        bool aborted;
    } cases[] = {
        {"skipped", {"-b:c", "-l:e"},
         {{english, true, "big", " - file skipped"}, {english, false, "bigdir", " - directory skipped"}}, false},
        {"skipped, in Russian", {"-b:c", "-l:r"},
         {{russian, true, "big", " - файл пропущен"}, {russian, false, "bigdir", " - каталог пропущен"}},
         false},
        {"aborted", {"-b:a", "-l:e"}, {{english, true, "big", " - operation aborted"}}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchMount to(MountKind::Ext4, 0, "", 0, {"-I", "128"});
        if (!to.ready()) GTEST_SKIP() << to.skipReason();
        std::string src = from / ("src" + std::to_string(n++));
        std::string dst = to / "dst";
        for (const std::string& folder : {src, dst, src + "/bigdir", src + "/plain"})
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteFileBytes(src + "/big", "big");
        WriteFileBytes(src + "/ok", "ok");
        WriteFileBytes(src + "/bigdir/inner", "inner");
        WriteFileBytes(src + "/plain/inner", "inner");
        SetAttribute(src + "/big", "user.large", Filled(16384, 'L'));
        SetAttribute(src + "/bigdir", "user.large", Filled(16384, 'M'));
        SetAttribute(src + "/bigdir", "user.small", "fits");
        ASSERT_EQ(chown((src + "/bigdir").c_str(), UnprivilegedId, UnprivilegedId), 0);
        ASSERT_EQ(chmod((src + "/bigdir").c_str(), 0751), 0);

        std::vector<std::string> args = c.switches;
        args.push_back(src);
        args.push_back(dst);
        TempDir logs;
        Outcome o = RunLogged(args, logs / "run.log");
        EXPECT_EQ(o.run.status, Exit(0x100)) << o.log;
        std::size_t at = 0;
        for (const Line& l : c.lines) {
            std::string line = std::string(l.text) + ": " + Win((l.atSource ? src : dst) + "/" + l.item) + l.outcome;
            std::size_t found = o.log.find(line + "\r\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << o.log;
            if (found != std::string::npos) at = found;
        }
        EXPECT_FALSE(Contains(o.log, "isk full")) << o.log;
        struct stat st;
        EXPECT_NE(lstat((dst + "/big").c_str(), &st), 0) << "the file that cannot be whole is not copied";
        if (c.aborted) {
            EXPECT_FALSE(Contains(o.log, "Copying user access rights")) << o.log;
            continue;
        }
        // The rest is copied, the folder's contents too, and gets its rights.
        EXPECT_EQ(ReadFileBytes(dst + "/ok"), "ok");
        EXPECT_EQ(ReadFileBytes(dst + "/bigdir/inner"), "inner");
        EXPECT_EQ(ReadFileBytes(dst + "/plain/inner"), "inner");
        ASSERT_EQ(lstat((dst + "/bigdir").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(UnprivilegedId));
        Attributes expected = {{"user.small", "fits"}};
        ExpectSameAttributes(UserAttributes(dst + "/bigdir"), expected, "bigdir");
    }
}

}  // namespace
}  // namespace aclone::test::faults
