// Update passes on real ext4 and btrfs volumes (the two kinds a whole run
// takes), as a migration makes them: a first copy, then -o:u passes until
// the cutover. After the first copy, users change only what the items are
// besides their data (user attributes changed, added and removed, the
// attribute word, permission bits, ACLs, owners, privileged attributes, the
// compression flag, a link's owner), on files and folders whose size and
// modification time stay the same. One -o:u pass leaves every fact of the
// copy its source's; every later pass over the unchanged tree (-o:u, with
// -m, with -r, -s, -s -r), days later and after someone listed the folders
// of the copy, moves no change time anywhere, the destination folder
// itself included. Each run is made first with -n: the same lines and exit
// code, and nothing changed on either side. The attribute word's text comes
// back byte for byte whatever the case of its digits, its NUL or its form;
// a user attribute that cannot be written is an error on its item.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "security/item_rights.h"
#include "support/dosvalues.h"
#include "support/mounts.h"

namespace aclone::test::faults {
namespace {

long long Ns(const struct statx_timestamp& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct statx StatxAt(int folder, const char* name) {
    struct statx sx = {};
    int flags = AT_SYMLINK_NOFOLLOW | (name[0] == 0 ? AT_EMPTY_PATH : 0);
    EXPECT_EQ(statx(folder, name, flags, STATX_BASIC_STATS, &sx), 0) << name << ": " << std::strerror(errno);
    return sx;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Every extended attribute of the item itself (never through a link), by
// name: the ACLs among them.
std::map<std::string, std::string> AllAttributes(const std::string& path) {
    std::map<std::string, std::string> found;
    std::vector<char> names(65536);
    std::vector<char> value(65536);
    ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at >= 0 && at < listed; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
        ssize_t n = lgetxattr(path.c_str(), names.data() + at, value.data(), value.size());
        EXPECT_GE(n, 0) << path << " " << names.data() + at;
        found[names.data() + at].assign(value.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return found;
}

// What a copy gives an item, as text: kind and permission bits, owner and
// group, size, modification time to the nanosecond, the data (read without
// a change of its access time) or the link's text, every extended
// attribute in the order of their names, and the compression flag.
std::string FactsOf(const std::string& path, const struct statx& sx) {
    std::string text = "mode " + std::to_string(sx.stx_mode) + " owner " + std::to_string(sx.stx_uid) + ":" +
                       std::to_string(sx.stx_gid) + " size " + std::to_string(sx.stx_size) + " mtime " +
                       std::to_string(Ns(sx.stx_mtime));
    if (S_ISREG(sx.stx_mode)) {
        int fd = open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        char chunk[65536];
        text += " data ";
        for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(n));
        if (fd >= 0) close(fd);
    } else if (S_ISLNK(sx.stx_mode)) {
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        text += " link " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    for (const auto& [name, value] : AllAttributes(path)) text += " " + name + "=" + Hex(value);
    if ((sx.stx_attributes & STATX_ATTR_COMPRESSED) != 0) text += " compressed";
    return text;
}

// Calls `visit` for every item below `root` (its path relative to `root`,
// its whole path and its statx), each folder listed without a change of its
// access time, so that looking at a tree leaves it as it was.
void VisitTree(const std::string& root, const std::string& relative,
               const std::function<void(const std::string&, const std::string&, const struct statx&)>& visit) {
    std::string folder = relative.empty() ? root : root + "/" + relative;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0) << folder << ": " << std::strerror(errno);
    DIR* dir = fdopendir(fd);
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        struct statx sx = StatxAt(AT_FDCWD, (root + "/" + rel).c_str());
        visit(rel, root + "/" + rel, sx);
        if (S_ISDIR(sx.stx_mode)) VisitTree(root, rel, visit);
    }
}

using Facts = std::map<std::string, std::string>;

// The facts of every item below `root` (not of `root` itself).
Facts FactsOfTree(const std::string& root) {
    Facts facts;
    VisitTree(root, "", [&facts](const std::string& rel, const std::string& path, const struct statx& sx) {
        facts[rel] = FactsOf(path, sx);
    });
    return facts;
}

// The change time of `root` (".") and of every item below it.
std::map<std::string, long long> ChangeTimes(const std::string& root) {
    std::map<std::string, long long> times;
    times["."] = Ns(StatxAt(AT_FDCWD, root.c_str()).stx_ctime);
    VisitTree(root, "", [&times](const std::string& rel, const std::string&, const struct statx& sx) {
        times[rel] = Ns(sx.stx_ctime);
    });
    return times;
}

// The facts of two trees, item by item: true when they agree, else each
// item that differs is a failure of its own.
bool SameFacts(const Facts& got, const Facts& want, const std::string& what) {
    bool same = got.size() == want.size();
    EXPECT_EQ(got.size(), want.size()) << what << ": the number of items";
    for (const auto& [name, facts] : want) {
        auto it = got.find(name);
        std::string found = it == got.end() ? std::string("(missing)") : it->second;
        if (found == facts) continue;
        same = false;
        ADD_FAILURE() << what << ": " << name << "\n  is   " << found << "\n  not  " << facts;
    }
    return same;
}

// Two trees as they stand: the facts and the change times of both.
struct Standing {
    Facts sourceFacts;
    Facts destinationFacts;
    std::map<std::string, long long> sourceTimes;
    std::map<std::string, long long> destinationTimes;
};

Standing Look(const std::string& src, const std::string& dst) {
    return {FactsOfTree(src), FactsOfTree(dst), ChangeTimes(src), ChangeTimes(dst)};
}

// The change time of `name`, -1 when it is not there.
long long TimeOf(const std::map<std::string, long long>& times, const std::string& name) {
    auto it = times.find(name);
    return it == times.end() ? -1 : it->second;
}

// Every item whose facts or change time differ between two looks is a
// failure of its own.
void ExpectUnchanged(const Standing& after, const Standing& before, const std::string& what) {
    SameFacts(after.sourceFacts, before.sourceFacts, what + ", the source");
    SameFacts(after.destinationFacts, before.destinationFacts, what + ", the destination");
    for (const auto& [name, time] : before.sourceTimes)
        EXPECT_EQ(TimeOf(after.sourceTimes, name), time) << what << ": the change time of source item " << name;
    for (const auto& [name, time] : before.destinationTimes)
        EXPECT_EQ(TimeOf(after.destinationTimes, name), time)
            << what << ": the change time of destination item " << name;
}

// A run of `switches` over the two trees, made first under -n: the dry run
// writes the lines and ends with the code of the real run that follows,
// and changes nothing. The real run's outcome.
Outcome RunTwice(std::vector<std::string> switches, const std::string& src, const std::string& dst,
                 const std::string& logs) {
    std::string what;
    for (const std::string& s : switches) what += s + " ";
    SCOPED_TRACE(what);
    Standing before = Look(src, dst);
    std::vector<std::string> dry = switches;
    dry.push_back("-n");
    dry.push_back(src);
    dry.push_back(dst);
    Outcome tried = RunLogged(dry, logs + "/dry.log");
    ExpectUnchanged(Look(src, dst), before, what + "under -n");
    switches.push_back(src);
    switches.push_back(dst);
    Outcome real = RunLogged(switches, logs + "/real.log");
    EXPECT_EQ(tried.run.status, real.run.status) << tried.log << "\n" << real.log;
    EXPECT_EQ(tried.log, real.log);
    return real;
}

void SetAttribute(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << path << " " << name << ": " << std::strerror(errno);
}

// The source tree before the first copy.
void MakeSource(const std::string& src) {
    for (const char* file : {"same", "user changed", "user added", "user removed", "hidden", "read-only",
                             "read-only from the start", "word in capitals", "mode", "acl added", "acl changed",
                             "owner", "privileged", "capability", "compressed", "read-only compressed"})
        WriteFileBytes(src + "/" + file, std::string("the data of ") + file);
    for (const char* folder : {"folder", "folder/sub", "read-only folder", "default acl", "compressed folder"}) {
        ASSERT_EQ(mkdir((src + "/" + folder).c_str(), 0755), 0);
        WriteFileBytes(src + "/" + folder + "/inner", "inner");
    }
    ASSERT_EQ(symlink("same", (src + "/link").c_str()), 0);
    SetAttribute(src + "/user changed", "user.note", "first");
    SetAttribute(src + "/user removed", "user.gone", "soon");
    SetAttribute(src + "/user removed", "user.kept", "kept");
    SetAttribute(src + "/read-only from the start", "user.DOSATTRIB", "0x21");
    ASSERT_EQ(chmod((src + "/read-only from the start").c_str(), 0444), 0);
    SetAttribute(src + "/word in capitals", "user.DOSATTRIB", std::string("0xBB\0", 5));
    ASSERT_EQ(chmod((src + "/mode").c_str(), 0640), 0);
    SetAttribute(src + "/read-only compressed", "user.DOSATTRIB", std::string("0xA1\0", 5));
    ASSERT_EQ(chmod((src + "/read-only compressed").c_str(), 0440), 0);
    Shell("setfacl -m u:1234:r " + Quoted(src + "/acl changed"));
    SetAttribute(src + "/folder", "user.tag", "a");
    SetAttribute(src + "/folder/sub", "user.gone", "soon");
    SetAttribute(src + "/read-only folder", "user.DOSATTRIB", "0x1");
}

// What users change afterwards: only what the items are beside their data;
// every modification time is put back as it was, and every access time is
// made two days old (which a listing that moves access times would move).
void ChangeSource(const std::string& src) {
    std::map<std::string, struct statx_timestamp> mtimes;
    VisitTree(src, "", [&mtimes](const std::string& rel, const std::string&, const struct statx& sx) {
        mtimes[rel] = sx.stx_mtime;
    });
    SetAttribute(src + "/user changed", "user.note", "second, longer");
    SetAttribute(src + "/user added", "user.extra", "added");
    ASSERT_EQ(lremovexattr((src + "/user removed").c_str(), "user.gone"), 0);
    SetAttribute(src + "/hidden", "user.DOSATTRIB", "0x2");
    ASSERT_EQ(chmod((src + "/read-only").c_str(), 0444), 0);
    ASSERT_EQ(chmod((src + "/mode").c_str(), 0600), 0);
    Shell("setfacl -m u:1234:rw,g:5678:r " + Quoted(src + "/acl added"));
    Shell("setfacl -x u:1234 -m g:5678:rx " + Quoted(src + "/acl changed"));
    ASSERT_EQ(chown((src + "/owner").c_str(), 1234, 5678), 0);
    SetAttribute(src + "/privileged", "trusted.mark", "marked");
    Shell("setcap cap_net_raw+ep " + Quoted(src + "/capability"));
    SetCompressionFlag(src + "/compressed");
    SetCompressionFlag(src + "/read-only compressed");
    SetAttribute(src + "/folder", "user.tag", "b");
    SetAttribute(src + "/folder", "user.DOSATTRIB", "0x2");
    ASSERT_EQ(lremovexattr((src + "/folder/sub").c_str(), "user.gone"), 0);
    SetAttribute(src + "/read-only folder", "user.DOSATTRIB", "0x3");
    Shell("setfacl -d -m u:1234:rwx " + Quoted(src + "/default acl"));
    ASSERT_EQ(chown((src + "/default acl").c_str(), 1234, 5678), 0);
    SetCompressionFlag(src + "/compressed folder");
    ASSERT_EQ(lchown((src + "/link").c_str(), 1234, 5678), 0);
    for (const auto& [rel, mtime] : mtimes) {
        struct timespec times[2] = {{time(nullptr) - 2 * 86400, 123456789}, {mtime.tv_sec, mtime.tv_nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, (src + "/" + rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }
}

// The folders of both trees as they are when the next pass comes some days
// later: each is given an access time three days old, its other times
// kept; and those of the destination are then listed by someone (a backup
// that reads the copy), which moves the access times that a listing moves.
void SomeDaysLater(const std::string& root, bool listed) {
    time_t daysAgo = time(nullptr) - 3 * 86400;
    VisitTree(root, "", [daysAgo, listed](const std::string& rel, const std::string& path, const struct statx& sx) {
        if (!S_ISDIR(sx.stx_mode)) return;
        struct timespec times[2] = {{daysAgo, 123456789}, {0, UTIME_OMIT}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
        if (listed) Listing(path);
    });
}

class Convergence : public ::testing::TestWithParam<MountKind> {};

TEST_P(Convergence, OneUpdatePassCarriesEveryFactAndLaterPassesWriteNothing) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    ScratchMount volume(GetParam());
    if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
    std::string src = volume / "src";
    std::string dst = volume / "dst";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    MakeSource(src);
    TempDir logs;
    Outcome first = RunLogged({"-o:y", "-b:c", src, dst}, logs / "first.log");
    ASSERT_EQ(first.run.status, 0) << first.log;
    EXPECT_TRUE(SameFacts(FactsOfTree(dst), FactsOfTree(src), "the first copy"));

    ChangeSource(src);
    ASSERT_NE(FactsOfTree(dst), FactsOfTree(src));
    Outcome update = RunTwice({"-o:u", "-b:c"}, src, dst, logs.path());
    EXPECT_EQ(update.run.status, 0) << update.log;
    EXPECT_TRUE(Contains(update.log, Win(src + "/same") + " == " + Win(dst + "/same") + "\r\n")) << update.log;
    SameFacts(FactsOfTree(dst), FactsOfTree(src), "after one update pass");

    const std::vector<std::vector<std::string>> passes = {
        {"-o:u", "-b:c"}, {"-o:u", "-m", "-b:c"}, {"-o:u", "-r", "-b:c"}, {"-s", "-b:c"}, {"-s", "-r", "-b:c"},
    };
    for (const std::vector<std::string>& pass : passes) {
        SomeDaysLater(src, false);
        SomeDaysLater(dst, true);
        Standing before = Look(src, dst);
        Outcome o = RunTwice(pass, src, dst, logs.path());
        EXPECT_EQ(o.run.status, 0) << o.log;
        ExpectUnchanged(Look(src, dst), before, pass[0] + " " + pass[1] + " over the unchanged tree");
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, Convergence, ::testing::Values(MountKind::Ext4, MountKind::Btrfs),
                         [](const ::testing::TestParamInfo<MountKind>& info) {
                             return std::string(info.param == MountKind::Ext4 ? "Ext4" : "Btrfs");
                         });

// Values of the attribute word as file servers and other tools write them.
struct WordText {
    const char* name;
    std::string value;
};

std::vector<WordText> WordTexts() {
    return {
        {"capitals with the NUL", std::string("0xBB\0", 5)},
        {"one capital with the NUL", std::string("0xB\0", 4)},
        {"mixed case", "0xAb4"},
        {"small letters", "0xab4"},
        {"capital X", "0XBB"},
        {"capitals and a digit with the NUL", std::string("0x2A\0", 5)},
        {"the layer's own form", "0x20"},
        {"version 3", DosBinary("0xBB", 3, 0xBB, 0x11, SomeCreationTime).bytes},
        {"version 4", DosBinary("0xA1", 4, 0xA1, 0x51, SomeCreationTime).bytes},
        {"version 4, its word in the text", DosBinary("0xA2", 4, 0x20, 0x50, SomeCreationTime).bytes},
    };
}

// Another text of the same word: the case of its letters turned, or, where
// it has none, a NUL added.
std::string OtherText(const std::string& value) {
    std::string other = value;
    bool turned = false;
    for (char& c : other) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
            turned = true;
        } else if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
            turned = true;
        }
        if (c == 0) break;  // the text ends at its NUL
    }
    if (!turned) other += '\0';
    return other;
}

TEST(AttributeWordText, ComesBackByteForByteOnFilesAndFolders) {
    SKIP_UNLESS_ROOT("needs root: read-only files, and the owners of the copies");
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    std::vector<WordText> texts = WordTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (const char* kind : {"file", "read-only file", "folder"}) {
            std::string item = src + "/" + kind + " " + std::to_string(i);
            if (std::string(kind) == "folder") {
                ASSERT_EQ(mkdir(item.c_str(), 0755), 0);
            } else {
                WriteFileBytes(item, texts[i].name);
            }
            SetAttribute(item, "user.DOSATTRIB", texts[i].value);
            if (std::string(kind) == "read-only file") {
                ASSERT_EQ(chmod(item.c_str(), 0444), 0);
            }
        }
    }
    auto expectSame = [&](const std::string& what) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            for (const char* kind : {"file", "read-only file", "folder"}) {
                std::string name = std::string("/") + kind + " " + std::to_string(i);
                EXPECT_EQ(Hex(AllAttributes(dst + name)["user.DOSATTRIB"]),
                          Hex(AllAttributes(src + name)["user.DOSATTRIB"]))
                    << what << ": " << texts[i].name << ", " << kind;
            }
        }
    };
    Outcome first = RunLogged({"-o:y", "-b:c", src, dst}, dir / "first.log");
    EXPECT_EQ(first.run.status, 0) << first.log;
    expectSame("a new copy");

    // Another text of the same word at the destination, and then another
    // word: one update pass gives each the source's value again.
    for (bool sameWord : {true, false}) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            for (const char* kind : {"file", "read-only file", "folder"}) {
                std::string item = dst + "/" + kind + " " + std::to_string(i);
                SetAttribute(item, "user.DOSATTRIB", sameWord ? OtherText(texts[i].value) : "0x4");
            }
        }
        Outcome update = RunLogged({"-o:u", "-b:c", src, dst}, dir / "update.log");
        EXPECT_EQ(update.run.status, 0) << update.log;
        expectSame(sameWord ? "an update over another text of the same word" : "an update over another word");
    }
    std::map<std::string, long long> before = ChangeTimes(dst);
    Outcome again = RunLogged({"-o:u", "-b:c", src, dst}, dir / "again.log");
    EXPECT_EQ(again.run.status, 0) << again.log;
    EXPECT_EQ(ChangeTimes(dst), before) << "an update pass over the same values writes none of them";
    expectSame("a second update");
}

// A user attribute that cannot be written at the destination (an
// immutable file) is an
// error on that item: -b:c writes the error line and then the item's own,
// and goes on; -b:a stops there. The dry run, which writes nothing, meets
// no such error.
TEST(UpdateErrors, AUserAttributeThatCannotBeWrittenIsTheItemsError) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        const char* batch;
        bool aborted;
    } cases[] = {{"skipped", "-b:c", false}, {"aborted", "-b:a", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        WriteFileBytes(src + "/locked", "locked");
        WriteFileBytes(src + "/next", "next");
        Outcome first = RunLogged({"-o:y", "-b:c", "-t:1", src, dst}, dir / "first.log");
        ASSERT_EQ(first.run.status, 0) << first.log;
        SetAttribute(src + "/locked", "user.note", "new");
        SetAttribute(src + "/next", "user.note", "new");
        if (RunProgram({"chattr", "+i", dst + "/locked"}).status != 0) GTEST_SKIP() << "chattr +i is refused here";
        Outcome dry = RunLogged({"-o:u", c.batch, "-l:e", "-t:1", "-n", src, dst}, dir / "dry.log");
        Outcome o = RunLogged({"-o:u", c.batch, "-l:e", "-t:1", src, dst}, dir / "run.log");
        RunProgram({"chattr", "-i", dst + "/locked"});
        EXPECT_EQ(dry.run.status, 0) << dry.log;
        EXPECT_FALSE(Contains(dry.log, "Access denied")) << dry.log;
        EXPECT_EQ(o.run.status, Exit(0x002)) << o.log;
        std::string error = "Access denied: " + Win(dst + "/locked") +
                            (c.aborted ? " - operation aborted\r\n" : " - file skipped\r\n");
        EXPECT_TRUE(Contains(o.log, error)) << o.log;
        EXPECT_EQ(Contains(o.log, Win(src + "/locked") + " == " + Win(dst + "/locked") + "\r\n"), !c.aborted) << o.log;
        EXPECT_EQ(AllAttributes(dst + "/locked").count("user.note"), 0u);
        if (c.aborted) {
            EXPECT_FALSE(Contains(o.log, "Copying user access rights")) << o.log;
        } else {
            EXPECT_EQ(AllAttributes(dst + "/next")["user.note"], "new") << o.log;
        }
    }
}

}  // namespace
}  // namespace aclone::test::faults
