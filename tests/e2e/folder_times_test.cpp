// The times of the folders a copy run makes or reuses: each one takes its
// source folder's modification and access times once its contents are
// complete, so that neither the files and folders copied into it nor the
// rights passes after it move them; the folder times agree with those of an
// `rsync -a` copy of the same tree. A folder whose times cannot be set (an
// immutable one) is reported and the run goes on; a rights-only run leaves
// every time alone. Folder times are exact to the nanosecond.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"

namespace aclone::test::faults {
namespace {

// The folders of the source tree, below the copied folder: "a" holds a
// file and a subfolder with a file of its own, "c" is empty, "d" leads
// down a chain of folders.
const std::vector<std::string> Folders = {"a", "a/b", "c", "d", "d/e", "d/e/h"};
const char* const Locked = "c";  // the folder made immutable at the destination

struct Times {
    long long accessNs = 0;
    long long modifyNs = 0;
    bool operator==(const Times& o) const { return accessNs == o.accessNs && modifyNs == o.modifyNs; }
};

std::ostream& operator<<(std::ostream& out, const Times& t) {
    return out << "access " << t.accessNs << " ns, modification " << t.modifyNs << " ns";
}

long long Ns(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

Times TimesOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return Times{Ns(st.st_atim), Ns(st.st_mtim)};
}

// A time in nanoseconds since 1970 (before it too) as a timespec.
struct timespec Spec(long long ns) {
    long long seconds = ns / 1000000000LL;
    long long rest = ns % 1000000000LL;
    if (rest < 0) {
        rest += 1000000000LL;
        --seconds;
    }
    return {static_cast<time_t>(seconds), static_cast<long>(rest)};
}

void SetTimes(const std::string& path, long long accessNs, long long modifyNs) {
    struct timespec times[2] = {Spec(accessNs), Spec(modifyNs)};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The source tree, its folders given times of their own with odd
// nanoseconds: modification times in 2001, access times within the last
// hour (later than the modification time and recent, so that the runs'
// own listings of the source move no access time).
void MakeSource(const std::string& src) {
    for (const std::string& folder : Folders) ASSERT_EQ(mkdir((src + "/" + folder).c_str(), 0755), 0);
    WriteFileBytes(src + "/a/f", "f");
    WriteFileBytes(src + "/a/b/g", "g");
    WriteFileBytes(src + "/top", "top");
    long long now = static_cast<long long>(std::time(nullptr)) * 1000000000LL;
    long long n = 0;
    for (const std::string& folder : Folders) {
        ++n;
        SetTimes(src + "/" + folder, now - 3600000000000LL + n * 1000000000LL + 987654321LL,
                 978307200000000000LL + n * 86400000000000LL + 123456789LL);
    }
}

// A destination that already holds the tree (older files), its folders
// with times of their own that are not the source's.
void MakeReused(const std::string& dst) {
    for (const std::string& folder : Folders) ASSERT_EQ(mkdir((dst + "/" + folder).c_str(), 0755), 0);
    for (const char* file : {"a/f", "a/b/g", "top"}) WriteFileBytes(dst + "/" + file, "old");
    long long n = 0;
    for (const std::string& folder : Folders) {
        ++n;
        SetTimes(dst + "/" + folder, 1500000000000000000LL + n * 7, 1400000000000000000LL + n * 11);
    }
}

bool SetImmutable(const std::string& path, bool on) {
    return RunProgram({"chattr", on ? "+i" : "-i", path}).status == 0;
}

// Clears the immutable flag again, also after a failed assertion, so that
// the temporary folder can be removed.
struct Unlock {
    std::string path;
    ~Unlock() {
        if (!path.empty()) SetImmutable(path, false);
    }
};

TEST(FolderTimes, EachFolderTakesItsSourceTimesOnceItsContentsAreComplete) {
    SKIP_UNLESS_ROOT("needs root: an immutable folder, and the owners of the copies");
    struct Case {
        const char* name;
        bool reused;      // the destination already holds the folders
        bool lock;        // the destination's folder `Locked` is immutable
        bool rightsOnly;  // -s
        unsigned status;
    } cases[] = {
        {"new folders", false, false, false, 0},
        {"reused folders", true, false, false, 0},
        {"a rights-only run", true, false, true, 0},
        {"a folder whose times cannot be set", true, true, false, 0x002},  // last: it may have to skip
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        MakeSource(src);
        if (c.reused) MakeReused(dst);
        Unlock unlock;
        if (c.lock) {
            if (!SetImmutable(dst + "/" + Locked, true)) GTEST_SKIP() << "chattr +i is refused on " << dir.path();
            unlock.path = dst + "/" + Locked;
        }
        std::map<std::string, Times> before;
        if (c.reused)
            for (const std::string& folder : Folders) before[folder] = TimesOf(dst + "/" + folder);

        std::vector<std::string> args = {"-b:c", "-o:y", "-l:e"};
        if (c.rightsOnly) args.push_back("-s");
        args.push_back(src);
        args.push_back(dst);
        Outcome o = RunLogged(args, dir / "run.log");
        EXPECT_EQ(o.run.status, Exit(c.status)) << o.log;

        for (const std::string& folder : Folders) {
            SCOPED_TRACE(folder);
            bool kept = c.rightsOnly || (c.lock && folder == Locked);
            Times expected = kept ? before[folder] : TimesOf(src + "/" + folder);
            EXPECT_EQ(TimesOf(dst + "/" + folder), expected);
        }
        if (c.lock) {
            std::string line = "Access denied: " + Win(dst + "/" + Locked) + " - directory skipped\r\n";
            std::size_t rights = o.log.find("Copying user access rights:");
            EXPECT_LT(o.log.find(line), rights) << o.log;
        }
        if (!c.reused) {
            // The same tree copied by rsync -a: the same folder times, to
            // the nanosecond.
            std::string other = dir / "rsync";
            RunResult r = RunProgram({"rsync", "-a", src + "/", other + "/"});
            ASSERT_EQ(r.status, 0) << r.err;
            for (const std::string& folder : Folders)
                EXPECT_EQ(TimesOf(dst + "/" + folder).modifyNs, TimesOf(other + "/" + folder).modifyNs)
                    << folder;
        }
    }
}

// Folder times with all nine digits of their nanoseconds, at every depth
// of a chain of folders and beside it, new and reused: each folder ends
// with its source's very times, as each file does.
TEST(FolderTimes, AllNineDigitsAtEveryDepth) {
    SKIP_UNLESS_ROOT("needs root: the owners of the copies");
    const std::vector<std::string> folders = {"1", "1/2", "1/2/3", "1/2/3/4", "1/2/3/4/5", "1/2/3/4/5/6", "1/side",
                                              "1/2/3/side", "other"};
    // The nanoseconds of the modification times: every digit in use, the
    // ends of the range, and a time before 1970.
    const long long nanoseconds[] = {987654321, 1, 999999999, 100000001, 123456789, 0, 555555555, 99, 314159265};
    for (bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "reused folders" : "new folders");
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        for (const std::string& folder : folders) {
            ASSERT_EQ(mkdir((src + "/" + folder).c_str(), 0755), 0);
            WriteFileBytes(src + "/" + folder + "/file", folder);
            if (reused) {
                ASSERT_EQ(mkdir((dst + "/" + folder).c_str(), 0755), 0);
                WriteFileBytes(dst + "/" + folder + "/file", "old");
            }
        }
        long long now = static_cast<long long>(std::time(nullptr)) * 1000000000LL;
        std::size_t n = 0;
        for (const std::string& folder : folders) {
            long long seconds = n == 5 ? -86400LL * 400 : 1400000000LL + static_cast<long long>(n) * 86400;
            long long modify = seconds * 1000000000LL + nanoseconds[n];
            SetTimes(src + "/" + folder + "/file", now - 7200000000000LL, modify - 1000);
            SetTimes(src + "/" + folder, now - 3600000000000LL + static_cast<long long>(n) * 1000000000LL +
                                             nanoseconds[(n + 3) % 9], modify);
            ++n;
        }
        TempDir logs;
        Outcome o = RunLogged({"-b:c", "-o:y", "-l:e", src, dst}, logs / "run.log");
        EXPECT_EQ(o.run.status, 0) << o.log;
        for (const std::string& folder : folders) {
            SCOPED_TRACE(folder);
            EXPECT_EQ(TimesOf(dst + "/" + folder), TimesOf(src + "/" + folder));
            EXPECT_EQ(TimesOf(dst + "/" + folder + "/file").modifyNs, TimesOf(src + "/" + folder + "/file").modifyNs);
        }
    }
}

}  // namespace
}  // namespace aclone::test::faults
