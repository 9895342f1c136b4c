// Listing real folders: every entry in the file system's order, its kind,
// names of every byte value, single names, and the failures.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone {
namespace {

using test::WinPath;

// One listed entry, copied out of the find data because FindNextFileW overwrites that structure
// for the next entry.
struct Entry {
    std::u16string name;
    DWORD attributes;
};

// Every entry FindFirstFileW / FindNextFileW give for `pattern`.
std::vector<Entry> List(const std::u16string& pattern) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "last error " << GetLastError();
    // EXPECT_NE lets the test run on, so the invalid handle is kept away from FindNextFileW and
    // FindClose here.
    if (h == INVALID_HANDLE_VALUE) return entries;
    // FindFirstFileW has already delivered the first entry, so it is stored before the first
    // FindNextFileW call; a plain while loop would lose it.
    do entries.push_back(Entry{data.cFileName, data.dwFileAttributes});
    while (FindNextFileW(h, &data));
    // FindNextFileW returns FALSE both at the end and on an error, and only the last error tells
    // them apart. It is read before FindClose, which could replace it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    return entries;
}

// The reference the listings are compared with: raw byte names as readdir gives them, unsorted,
// with "." and ".." included. A folder that cannot be opened gives an empty list.
std::vector<std::string> ReaddirOrder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

// Turns a listed UTF-16 name back into the file system's bytes, so that it can be compared with
// readdir's names.
std::string Bytes(const std::u16string& name) {
    std::string out;
    posix::EncodeUnits(name.data(), name.size(), out, 0);
    return out;
}

// The failure code of FindFirstFileW on `pattern`, 0 when it succeeded.
DWORD FirstFails(const std::u16string& pattern) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        FindClose(h);
        return 0;
    }
    return GetLastError();
}

// Runs `body` in a forked child and returns its exit status (-1: killed
// after ten seconds).
template <typename Body>
int InChild(Body body) {
    pid_t pid = fork();
    // _exit ends the child without running the parent's exit handlers or the rest of the test
    // program. An exit status carries eight bits, so a body can report only 0 to 255.
    if (pid == 0) _exit(body() & 0xFF);
    int status = 0;
    // At most 2000 polls with 5 ms of sleep after each give the ten seconds. A child that dies
    // from a signal by itself gives -2, which keeps it apart from the timeout.
    for (int waited = 0; waited < 10000; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        usleep(5000);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends soon and reaps the child.
    waitpid(pid, &status, 0);
    return -1;
}

TEST(Find, EveryEntryWithItsKindInTheFileSystemsOrder) {
    test::TempDir dir;
    // These names are awkward to carry through UTF-16: bytes that are not valid UTF-8, a real '\',
    // the UTF-8 form of U+F05C that also stands for a '\' byte, and wildcard characters used as
    // plain names.
    std::vector<std::string> files = {"f", ".hidden", "..x", "a b. ", "\xff\xfe", "\xc3", "caf\xc3\xa9",
                                      "a\\b", "\\", "\xef\x81\x9c", "\xed\xa0\x80", "*.*", "?"};
    // Zero and '/' are the two byte values a Linux name cannot hold, which leaves 254 names. The
    // letters around the byte keep each name distinct and away from "." and "..".
    for (int b = 1; b < 256; ++b)
        if (b != '/') files.push_back(std::string("n") + static_cast<char>(b) + "z");
    for (const std::string& f : files) test::WriteFileBytes(dir / f, "x");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "d\\e\xff").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", (dir / "link-to-folder").c_str()), 0);
    ASSERT_EQ(symlink("f", (dir / "link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);

    std::map<std::string, DWORD> kinds;
    for (const std::string& f : files) kinds[f] = FILE_ATTRIBUTE_NORMAL;
    kinds["."] = kinds[".."] = kinds["d"] = kinds["d\\e\xff"] = FILE_ATTRIBUTE_DIRECTORY;
    // Links are reported as themselves whatever they point to: a link to a folder does not count
    // as a folder, and a dangling one is still listed.
    kinds["link-to-folder"] = kinds["link-to-file"] = kinds["dangling"] = FILE_ATTRIBUTE_REPARSE_POINT;
    kinds["fifo"] = FILE_ATTRIBUTE_NORMAL;

    const std::u16string folder = WinPath(dir.path());
    // Each spelling has to select everything. "*.*" also matches names without a dot, such as "f".
    for (const char16_t* all : {u"\\*.*", u"\\*", u"/*.*"}) {
        std::vector<Entry> entries = List(folder + all);
        std::vector<std::string> order = ReaddirOrder(dir.path());
        // Equal sizes are asserted first because the loop below indexes both lists with the same
        // i. The folder does not change between the two readings, so their order can be compared.
        ASSERT_EQ(entries.size(), order.size());
        ASSERT_EQ(entries.size(), kinds.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::u16string& name = entries[i].name;
            // The bytes come back exactly, in the order of the listing.
            EXPECT_EQ(Bytes(name), order[i]) << i;
            EXPECT_EQ(entries[i].attributes, kinds[order[i]]) << order[i];
            // A name never holds a separator: a '\' byte is U+F05C.
            EXPECT_EQ(name.find(u'\\'), std::u16string::npos);
            EXPECT_EQ(name.find(u'/'), std::u16string::npos);
            // The joined Win32 path names the very entry.
            std::string linux;
            // For the file a\b the listed name is a, U+F05C, b. Joined with a real '\' it must
            // give the folder, "/" and a\b again, so only the joining '\' turns into a separator.
            // "." and ".." must stay in the path unresolved.
            ASSERT_TRUE(posix::LinuxPath((folder + u"\\" + name).c_str(), linux));
            EXPECT_EQ(linux, dir.path() + "/" + order[i]);
            struct stat st;
            // lstat is needed because stat would follow "dangling" and fail.
            EXPECT_EQ(lstat(linux.c_str(), &st), 0) << order[i];
        }
    }
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". Reading that folder takes a
// descriptor of its own, which shows up in the count and is subtracted.
int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n - 1;  // the listing's own
}

// As deep as a walk goes, one listing is open at each level: only the
// deepest few keep their folder open, and each still gives every entry of
// its folder with its kind, in the order of the file system.
TEST(Find, ManyListingsOpenAtOnceHoldFewDescriptorsAndEachListsItsWholeFolder) {
    constexpr int Folders = 60;
    test::TempDir dir;
    // One unfinished listing: its handle, the order it should follow and the entries it has given
    // so far.
    struct Open {
        HANDLE search;
        std::vector<std::string> order;  // readdir's
        std::vector<Entry> got;
    };
    std::vector<Open> open(Folders);
    // Taken before any search starts, so that later differences come from the listings.
    int before = OpenDescriptors();
    for (int i = 0; i < Folders; ++i) {
        std::string folder = dir / "f";
        folder += std::to_string(i);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        // Folder i gets 40 + i files, and with "sub", "link", "." and ".." it holds 44 + i
        // entries: 44 in the first folder, 103 in the last. The listings therefore end in
        // different rounds, and a mix-up between folders shows in the sizes.
        for (int k = 0; k < 40 + i; ++k) {
            std::string entry = folder + "/e";
            entry += std::to_string(k);
            test::WriteFileBytes(entry, "x");
        }
        ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("sub", (folder + "/link").c_str()), 0);
        // Read once the folder is complete; nothing is added afterwards, so this order holds for
        // the whole search.
        open[i].order = ReaddirOrder(folder);
        WIN32_FIND_DATAW data;
        open[i].search = FindFirstFileW((WinPath(folder) + u"\\*.*").c_str(), &data);
        ASSERT_NE(open[i].search, INVALID_HANDLE_VALUE);
        open[i].got.push_back(Entry{data.cFileName, data.dwFileAttributes});
    }
    // One descriptor for each listing would add 60, so staying below 24 means most of the open
    // searches hold none.
    EXPECT_LT(OpenDescriptors() - before, 24) << "descriptors held by " << Folders << " listings";
    // The listings read in turns, the newest first.
    for (bool more = true; more;) {
        more = false;
        for (int i = Folders - 1; i >= 0; --i) {
            WIN32_FIND_DATAW data;
            // A listing that has given one entry too many is no longer read, so the loop ends even
            // if a search never does, and the size check below still catches the extra entry. A
            // finished listing is asked again in each round and has to keep failing.
            if (open[i].got.size() > open[i].order.size() || !FindNextFileW(open[i].search, &data)) continue;
            open[i].got.push_back(Entry{data.cFileName, data.dwFileAttributes});
            more = true;
        }
    }
    for (int i = 0; i < Folders; ++i) {
        SCOPED_TRACE(testing::Message() << "folder " << i);
        // The last round consists of failed reads, which leave this code. For later folders it
        // must also survive the successful FindClose of the folder before.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        ASSERT_EQ(open[i].got.size(), open[i].order.size());
        for (std::size_t k = 0; k < open[i].order.size(); ++k) {
            const std::string& name = open[i].order[k];
            EXPECT_EQ(Bytes(open[i].got[k].name), name);
            DWORD kind = name == "link"                                   ? FILE_ATTRIBUTE_REPARSE_POINT
                         : name == "sub" || name == "." || name == ".." ? FILE_ATTRIBUTE_DIRECTORY
                                                                          : FILE_ATTRIBUTE_NORMAL;
            EXPECT_EQ(open[i].got[k].attributes, kind) << name;
        }
        EXPECT_TRUE(FindClose(open[i].search));
    }
    // Closing the searches must give back every descriptor they held.
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Find, KindsWhereTheListingDoesNotGiveThem) {
    // An ext2 volume without the file-type feature lists every entry with
    // an unknown kind: each is then looked at on its own, never followed.
    SKIP_UNLESS_ROOT("mounting needs root");
    test::TempDir dir;
    const std::string image = dir / "image", mnt = dir / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    test::WriteFileBytes(image, "");
    // Grows the empty file to 8 MiB, enough for mke2fs to format it as a small volume.
    ASSERT_EQ(truncate(image.c_str(), 8 << 20), 0);
    std::string output;
    const char* mkfs[] = {"mke2fs", "-q", "-t", "ext2", "-O", "^filetype", "-F", image.c_str(), nullptr};
    if (test::RunTool(mkfs, &output) != 0) GTEST_SKIP() << "mke2fs failed: " << output;
    const char* mount[] = {"mount", "-o", "loop", image.c_str(), mnt.c_str(), nullptr};
    if (test::RunTool(mount, &output) != 0) GTEST_SKIP() << "no loop mount: " << output;
    // Unmounts on every way out, including an ASSERT that returns early. It is declared after dir
    // and so destroyed before it, which means the volume is gone when the temporary folder is
    // cleaned up.
    struct Unmount {
        std::string at;
        ~Unmount() {
            const char* umount[] = {"umount", at.c_str(), nullptr};
            test::RunTool(umount);
        }
    } unmount{mnt};
    ASSERT_EQ(mkdir((mnt + "/d").c_str(), 0755), 0);
    test::WriteFileBytes(mnt + "/f", "x");
    ASSERT_EQ(symlink("d", (mnt + "/l").c_str()), 0);
    ASSERT_EQ(mkfifo((mnt + "/p").c_str(), 0644), 0);
    DIR* raw = opendir(mnt.c_str());
    ASSERT_NE(raw, nullptr);
    while (dirent* e = readdir(raw)) EXPECT_EQ(e->d_type, DT_UNKNOWN) << e->d_name;
    // An open folder would keep the volume busy and make the unmount fail.
    closedir(raw);

    // mke2fs creates "lost+found" itself. "l" points to a folder, so a lookup that followed links
    // would report it as a directory.
    std::map<std::string, DWORD> kinds = {{".", FILE_ATTRIBUTE_DIRECTORY},  {"..", FILE_ATTRIBUTE_DIRECTORY},
                                          {"lost+found", FILE_ATTRIBUTE_DIRECTORY}, {"d", FILE_ATTRIBUTE_DIRECTORY},
                                          {"f", FILE_ATTRIBUTE_NORMAL},     {"l", FILE_ATTRIBUTE_REPARSE_POINT},
                                          {"p", FILE_ATTRIBUTE_NORMAL}};
    std::vector<Entry> entries = List(WinPath(mnt) + u"\\*.*");
    EXPECT_EQ(entries.size(), kinds.size());
    for (const Entry& e : entries) EXPECT_EQ(e.attributes, kinds[Bytes(e.name)]) << Bytes(e.name);
}

TEST(Find, AnEmptyFolderHoldsItselfAndItsParent) {
    test::TempDir dir;
    std::vector<Entry> entries = List(WinPath(dir.path()) + u"\\*.*");
    ASSERT_EQ(entries.size(), 2u);
    for (const Entry& e : entries) {
        // Either order is accepted, since the file system decides which of the two comes first.
        EXPECT_TRUE(e.name == u"." || e.name == u"..");
        EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_DIRECTORY);
    }
}

TEST(Find, OneName) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "f", "x");
    test::WriteFileBytes(dir / "a\\b\xff", "x");
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    const std::u16string folder = WinPath(dir.path());
    struct Case {
        std::u16string name;
        DWORD attributes;
    };
    // In the last case the '\' byte is written as U+F05C and the byte 0xFF as U+DCFF. The same
    // units must work in the pattern and come back in the result.
    const Case cases[] = {
        {u"f", FILE_ATTRIBUTE_NORMAL},
        {u"d", FILE_ATTRIBUTE_DIRECTORY},
        {std::u16string{u'a', 0xF05C, u'b', 0xDCFF}, FILE_ATTRIBUTE_NORMAL},
    };
    for (const Case& c : cases) {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((folder + u"\\" + c.name).c_str(), &data);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(std::u16string(data.cFileName), c.name);
        EXPECT_EQ(data.dwFileAttributes, c.attributes);
        // A pattern without wildcards yields a single entry and then ends like a full listing, not
        // with an error of its own.
        EXPECT_FALSE(FindNextFileW(h, &data));
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(h));
    }
}

TEST(Find, Failures) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "f", "x");
    const std::u16string folder = WinPath(dir.path());
    struct Case {
        std::u16string pattern;
        DWORD code;
    };
    // The code depends on where the path breaks. A missing last name is "file not found"; a
    // missing folder before it, or a file used as a folder, is "path not found". A pattern ending
    // in a separator names no entry and counts as a missing file.
    const Case cases[] = {
        {folder + u"\\missing", ERROR_FILE_NOT_FOUND},
        {folder + u"\\missing\\*.*", ERROR_PATH_NOT_FOUND},
        {folder + u"\\missing\\x", ERROR_PATH_NOT_FOUND},
        {folder + u"\\f\\*.*", ERROR_PATH_NOT_FOUND},
        {folder + u"\\", ERROR_FILE_NOT_FOUND},
        {u"Y:\\*.*", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\*.*", ERROR_BAD_NET_NAME},
    };
    for (const Case& c : cases) EXPECT_EQ(FirstFails(c.pattern), c.code) << test::Utf8(c.pattern);

    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FindNextFileW(INVALID_HANDLE_VALUE, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Another kind of handle is no search.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    EXPECT_FALSE(FindClose(out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Find, AFolderWithoutRightsIsDenied) {
    SKIP_UNLESS_ROOT("needs root to become another user");
    test::TempDir dir;
    ASSERT_EQ(mkdir((dir / "closed").c_str(), 0700), 0);
    const std::u16string pattern = WinPath(dir.path()) + u"\\closed\\*.*";
    // Root passes the permission checks of a 0700 folder, so the search has to run as another user
    // to be refused.
    int status = test::RunAsUser(test::UnprivilegedId, test::UnprivilegedId,
                                 [&pattern] { return static_cast<int>(FirstFails(pattern)); });
    EXPECT_EQ(status, static_cast<int>(ERROR_ACCESS_DENIED));
}

TEST(Find, NoDescriptorLeftIsOutOfSearchHandles) {
    test::TempDir dir;
    const std::u16string pattern = WinPath(dir.path()) + u"\\*.*";
    // The lowered limit and the used-up descriptors stay in the child, so the test process can go
    // on opening files.
    int status = InChild([&pattern] {
        rlimit limit = {32, 32};
        // 200 and 201 mark a setup that failed, apart from 0 for a search that succeeded and 113
        // for the expected error.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 200;
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        // Only EMFILE shows that the process's own limit stopped the loop and not some other
        // failure of open.
        if (errno != EMFILE) return 201;
        return static_cast<int>(FirstFails(pattern));
    });
    EXPECT_EQ(status, static_cast<int>(ERROR_NO_MORE_SEARCH_HANDLES));
}

TEST(Find, SuccessLeavesTheLastErrorAndTheSeamCanFail) {
    test::TempDir dir;
    const std::u16string pattern = WinPath(dir.path()) + u"\\*.*";
    WIN32_FIND_DATAW data;
    // An arbitrary marker: if a successful call set the last error, even to 0, the check for 77
    // below would notice.
    SetLastError(77);
    HANDLE h = FindFirstFileW(pattern.c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), 77u);
    // The injected code differs from ERROR_NO_MORE_FILES, so the failure cannot be mistaken for
    // the end of this two-entry folder.
    SeamFail(SeamCall::FindNextFileW, ERROR_IO_DEVICE);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    SeamFail(SeamCall::FindClose, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(h));  // released all the same, as after a real failure
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // This failure is tied to one path. The search for another pattern must neither trigger it nor
    // use it up, as the second call shows.
    SeamFail(SeamCall::FindFirstFileW, ERROR_ACCESS_DENIED, 1, pattern);
    EXPECT_EQ(FirstFails(pattern + u"x"), ERROR_FILE_NOT_FOUND);  // another path: not armed
    EXPECT_EQ(FirstFails(pattern), ERROR_ACCESS_DENIED);
    // Clears the seam so that no armed failure reaches a later test in the same process.
    SeamReset();
}

}  // namespace
}  // namespace aclone
