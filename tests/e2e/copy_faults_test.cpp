// The built binary meeting real faults: a destination that runs full, a
// source an unprivileged user cannot read, a folder that cannot be made.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/mounts.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Sorted because readdir promises no order and the tests compare whole lists. Hidden names other
// than "." and ".." stay in, so a leftover temporary file shows up. A folder that can't be opened
// gives an empty list, just as an empty one does.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// The binary run as the unprivileged user.
RunResult RunAsNobody(const std::vector<std::string>& args) {
    // User and group are both switched, since group rights alone could still open a file or folder
    // to the run.
    RunOptions options;
    options.uid = UnprivilegedId;
    options.gid = UnprivilegedId;
    return RunAclone(args, options);
}

// An empty result means the binary can be run as that user; otherwise the text is the reason to
// skip. Tests ask this before they build their folders.
std::string SkipReasonForNobody() {
    return WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId);
}

TEST(CopyFaults, AFullDestinationAbortsAndLeavesNoPartialFile) {
    // A small ext4 (a file system the volume check accepts): less than
    // 3 MiB free.
    ScratchMount full(MountKind::Ext4, 4 << 20);
    // Where the file system can't be mounted the test is skipped with the reason, not failed.
    if (!full.ready()) GTEST_SKIP() << full.skipReason();
    TempDir dir;
    std::string src = dir / "src";
    mkdir(src.c_str(), 0755);
    // 8 MiB of data against a file system of 4 MiB, so the copy must run out of space whatever the
    // file system uses for itself.
    std::string big(8 << 20, 'z');
    WriteFileBytes(src + "/big.bin", big);
    std::string dst = full / "dst";
    mkdir(dst.c_str(), 0755);
    WriteFileBytes(dst + "/big.bin", "the old content");

    struct Case {
        const char* name;
        bool existing;
    } cases[] = {{"over an existing file", true}, {"a new file", false}};
    // The order of the cases matters, as they share one destination: the first needs the old
    // big.bin and must leave it whole, and the second removes it before its run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.existing) unlink((dst + "/big.bin").c_str());
        // Under -b:c the other tests here see items skipped and the run go on; a full destination
        // aborts even so. No -l switch is given, so each message is expected in both languages.
        RunResult r = RunAclone({"-b:c", "-o:y", src, dst});
        std::string file = Win(src + "/big.bin");
        EXPECT_TRUE(Contains(r.out, "System error 000112 while processing file: " + file + " - operation aborted"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "Системная ошибка 000112 при обработке файла: " + file + " - операция прервана"))
            << r.out;
        EXPECT_FALSE(Contains(r.out, "Copying user access rights:")) << "the run stops there:\n" << r.out;
        EXPECT_NE(r.status, 0) << "an aborted run is no success";
        if (c.existing) {
            EXPECT_EQ(ReadFileBytes(dst + "/big.bin"), "the old content");
            // The list must hold big.bin alone, so a temporary file left next to the intact old
            // one fails the test too.
            EXPECT_EQ(Names(dst), std::vector<std::string>{"big.bin"});
        } else {
            EXPECT_TRUE(Names(dst).empty()) << "no file under the name, no temporary file";
        }
    }
}

TEST(CopyFaults, AnUnreadableSourceIsSkippedAndTheRestCopied) {
    std::string reason = SkipReasonForNobody();
    if (!reason.empty()) GTEST_SKIP() << reason;
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    // The unprivileged user must be able to write into the destination, or the two readable files
    // would fail as well and the test would say nothing about the unreadable one.
    ASSERT_EQ(chown(dst.c_str(), UnprivilegedId, UnprivilegedId), 0);
    WriteFileBytes(src + "/a.txt", "a");
    WriteFileBytes(src + "/secret.txt", "secret");
    WriteFileBytes(src + "/z.txt", "z");
    // The modes are set outright so that they don't depend on how the files were created. With
    // 0600 only the owner can read secret.txt, while 0644 opens the other two to everyone.
    chmod((src + "/a.txt").c_str(), 0644);
    chmod((src + "/secret.txt").c_str(), 0600);
    chmod((src + "/z.txt").c_str(), 0644);

    RunResult r = RunAsNobody({"-b:c", "-o:y", src, dst});
    std::string secret = Win(src + "/secret.txt");
    EXPECT_TRUE(Contains(r.out, "Access denied: " + secret + " - file skipped\n")) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Доступ запрещён: " + secret + " - файл пропущен\n")) << r.out;
    // Only the bit 0x2 is checked, so other bits in the status don't matter: 0x3 would pass, 0x1
    // would not.
    EXPECT_EQ(r.status & 0x2, 0x2) << r.out;
    EXPECT_EQ(ReadFileBytes(dst + "/a.txt"), "a");
    EXPECT_EQ(ReadFileBytes(dst + "/z.txt"), "z");
    struct stat st;
    // lstat doesn't follow links, so it fails only if nothing at all stands under that name, not
    // even a broken link.
    EXPECT_NE(lstat((dst + "/secret.txt").c_str(), &st), 0);
    EXPECT_TRUE(Contains(r.out, Win(src + "/a.txt") + " => " + Win(dst + "/a.txt"))) << r.out;
    EXPECT_TRUE(Contains(r.out, Win(src + "/z.txt") + " => " + Win(dst + "/z.txt"))) << r.out;
    for (const std::string& name : Names(dst)) EXPECT_EQ(name.find(".aclone"), std::string::npos) << name;
}

TEST(CopyFaults, AFolderThatCannotBeMadeIsReportedWithItsParent) {
    std::string reason = SkipReasonForNobody();
    if (!reason.empty()) GTEST_SKIP() << reason;
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);  // dst is root's: the unprivileged user may not make anything in it
    // Two folders to make, so that under -b:c there is a second one to meet after the first is
    // skipped.
    mkdir((src + "/sub").c_str(), 0755);
    WriteFileBytes(src + "/sub/inside.txt", "inside");
    mkdir((src + "/sub2").c_str(), 0755);

    struct Case {
        const char* batch;
        std::string englishEnd;
        std::string russianEnd;
    } cases[] = {
        {"-b:c", " - directory skipped", " - каталог пропущен"},
        {"-b:a", " - operation aborted", " - операция прервана"},
    };
    // The cases can share the folders because neither run may create anything in dst. Both report
    // the same error, and the batch switch decides only how the line ends: skipped for -b:c,
    // aborted for -b:a.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.batch);
        RunResult r = RunAsNobody({c.batch, src, dst});
        // The message names the folder that refused the new entry, written with a closing
        // backslash, and not sub or sub2.
        std::string parent = Win(dst) + "\\";
        EXPECT_TRUE(Contains(r.out, "Access denied: " + parent + c.englishEnd + "\n")) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "Доступ запрещён: " + parent + c.russianEnd + "\n")) << r.out;
        EXPECT_EQ(r.status & 0x2, 0x2);
        EXPECT_FALSE(Contains(r.out, "inside.txt")) << "nothing inside a folder that was not made";
        EXPECT_TRUE(Names(dst).empty());
    }
}

// A destination folder that is not there: each item of the source is
// reported once, where the walk meets it (a folder that cannot be made with
// its parent), and the flush at the end of the copy adds nothing, since the
// run never opened that folder.
TEST(CopyFaults, AMissingDestinationIsReportedOnceForEachItem) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> folders;
    } cases[] = {
        {"files only", {"a.txt", "b.txt"}, {}},
        {"files and folders", {"a.txt"}, {"sub", "sub2"}},
        {"folders only", {}, {"sub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string src = dir / "src", dst = dir / "missing";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        // One line per item, built from the case. A file is named by its own path, but a folder by
        // its parent, so sub and sub2 give two identical lines and the second case expects three
        // lines in all.
        std::vector<std::string> expected;
        for (const std::string& f : c.files) {
            WriteFileBytes(src + "/" + f, f);
            expected.push_back("File, directory or path not found: " + Win(dst + "/" + f) + " - file skipped");
        }
        for (const std::string& f : c.folders) {
            ASSERT_EQ(mkdir((src + "/" + f).c_str(), 0755), 0);
            // This file must not add a line: the folder around it can't be made, so it is not
            // reported separately.
            WriteFileBytes(src + "/" + f + "/inside.txt", "inside");
            expected.push_back("File, directory or path not found: " + Win(dst) + "\\ - directory skipped");
        }
        RunResult r = RunAclone({"-b:c", "-l:e", src, dst});
        EXPECT_EQ(r.status, 0x1) << r.out << r.err;
        std::vector<std::string> reported;
        // Cuts the output at each line feed: in "x\ny\n" the lines start at 0 and 2, and the
        // search from 4 finds nothing and ends the loop. Text after the last line feed is not
        // looked at.
        for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = r.out.substr(at, end - at);
            if (Contains(line, "not found")) reported.push_back(line);
        }
        // Both lists are sorted, so the order of the walk is left open. Duplicates remain, so a
        // line reported once too often, at the final flush for example, makes the lists differ.
        std::sort(reported.begin(), reported.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(reported, expected) << r.out;
        // Skipped items don't end the run: the rights phase still starts.
        EXPECT_TRUE(Contains(r.out, "Copying user access rights:\n")) << r.out;
    }
}

}  // namespace
}  // namespace aclone::test
