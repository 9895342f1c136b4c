// The built binary copying real trees: the data (by checksums), the lines of
// the copy passes in walk order, each once whatever the language, folders
// made and reused, and special items: links, a link to a folder, a FIFO,
// names of every byte and with a backslash.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Builds trees in a temporary folder, runs the binary over them and compares the result with the
// source. The first test predicts the log by walking the source itself, then cuts the copy section
// out of the real log and compares the two line by line, with checksums for the data. Its runs
// share one destination, so their order matters: the first makes the folders and the later ones
// find them. The second test runs once over links, a FIFO and odd names, and inspects what arrived
// with lstat, because stat would follow a link.
const char* const CopyHeadingEn = "Copying files and folders:";
const char* const RightsHeadingEn = "Copying user access rights:";


// The lines the copy passes write for `src` into `dst`, in walk order: the
// files of a folder, then each folder (its line, then its own contents).
// `existing` names what the destination already holds (folders reused).
void ExpectedLines(const std::string& src, const std::string& dst, bool reused, std::vector<std::string>& lines) {
    // Listed once and walked twice, so files and folders keep the same relative order in both
    // passes.
    std::vector<Entry> entries = Entries(src);
    for (const Entry& e : entries)
        if (!e.folder) lines.push_back(Win(src + "/" + e.name) + " => " + Win(dst + "/" + e.name));
    for (const Entry& e : entries) {
        if (!e.folder) continue;
        lines.push_back(Win(src + "/" + e.name) + (reused ? "\\ == " : "\\ => ") + Win(dst + "/" + e.name) + "\\");
        ExpectedLines(src + "/" + e.name, dst + "/" + e.name, reused, lines);
    }
}

// The lines between the copy heading and the rights heading, without CR.
std::vector<std::string> CopyLines(const std::string& log) {
    std::vector<std::string> lines;
    std::string text = log;
    // Log lines end in CR LF; with the CR left on, no line would equal a heading.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::size_t at = 0;
    bool inCopy = false;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // The headings of both languages are recognised, and a second copy heading is skipped like
        // the first, so it never counts as a copied item. Without any copy heading the result is
        // empty.
        if (line == CopyHeadingEn || line == "Копирование файлов и каталогов:") {
            inCopy = true;
            continue;
        }
        if (line == RightsHeadingEn || line == "Копирование прав доступа пользователей:") break;
        if (inCopy) lines.push_back(line);
    }
    return lines;
}

// "checksum  ./relative/path" lines of every regular file under `root`,
// sorted, from sha256sum.
std::string Checksums(const std::string& root) {
    RunOptions o;
    o.workingFolder = root;
    // NUL separators keep names with spaces whole, and -r stops sha256sum from reading standard
    // input when there are no files. Paths are relative to the working folder, so the output for
    // two roots can be compared directly.
    RunResult r = RunProgram({"sh", "-c", "find . -type f -print0 | sort -z | xargs -0 -r sha256sum"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

void MakeSampleTree(const std::string& src) {
    mkdir(src.c_str(), 0755);
    WriteFileBytes(src + "/readme.txt", "hello\n");
    WriteFileBytes(src + "/empty", "");
    std::string big;
    // Byte i is the low eight bits of i * 7919 / 8: i = 1 gives 989, stored as 221. The largest
    // product, 2375692081, exceeds a signed 32-bit int, hence the unsigned arithmetic.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
    WriteFileBytes(src + "/big.bin", big);
    WriteFileBytes(src + "/.hidden-name", "dot");
    WriteFileBytes(src + "/имя файла.txt", "cyrillic");
    mkdir((src + "/docs").c_str(), 0750);
    WriteFileBytes(src + "/docs/minutes.txt", "minutes");
    mkdir((src + "/docs/old").c_str(), 0755);
    WriteFileBytes(src + "/docs/old/2019.txt", "archive");
    mkdir((src + "/docs/old/deeper").c_str(), 0755);
    WriteFileBytes(src + "/docs/old/deeper/leaf", "leaf");
    mkdir((src + "/empty-folder").c_str(), 0755);
    mkdir((src + "/a b c").c_str(), 0755);
    WriteFileBytes(src + "/a b c/x", "x");
}

TEST(CopyTree, CopiesARealTreeWithItsLinesInWalkOrder) {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    MakeSampleTree(src);
    mkdir(dst.c_str(), 0755);

    // Both lists come from the source alone, before any run, so nothing the binary does can shape
    // what is expected of it.
    std::vector<std::string> fresh;
    ExpectedLines(src, dst, false, fresh);
    std::vector<std::string> again;
    ExpectedLines(src, dst, true, again);

    struct Case {
        const char* language;  // the switch, or "" for both languages
        bool second;           // a second run over the copy made by the first
    } cases[] = {{"", false}, {"-l:e", true}, {"-l:r", true}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("language switch '") + c.language + "', " + (c.second ? "again" : "first"));
        std::vector<std::string> args = {"-b:c", "-o:y"};
        if (*c.language) args.push_back(c.language);
        args.push_back(src);
        args.push_back(dst);
        // The mark and the path form one argument. The log then goes to that file, which is why
        // standard output must be empty.
        std::string log = ">";
        log += dir / "copy.log";
        args.push_back(log);
        RunResult r = RunAclone(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> lines = CopyLines(ReadFileBytes(dir / "copy.log"));
        EXPECT_EQ(lines, c.second ? again : fresh);
        EXPECT_EQ(Checksums(src), Checksums(dst));
    }
    struct stat st;
    ASSERT_EQ(lstat((dst + "/docs").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Checksums cover regular files only, so an empty folder needs its own check.
    EXPECT_EQ(Entries(dst + "/empty-folder").size(), 0u);
}

TEST(CopyTree, CopiesLinksFifosAndEveryNameAsTheyAre) {
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    mkdir((src + "/folder").c_str(), 0755);
    WriteFileBytes(src + "/folder/inside", "inside");
    WriteFileBytes(src + "/target", "target");
    ASSERT_EQ(symlink("target", (src + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink("folder", (src + "/folder-link").c_str()), 0);
    // The target does not exist, so a copy that followed the link would have nothing to open.
    ASSERT_EQ(symlink("/nowhere/at/all", (src + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
    std::vector<std::string> odd;
    std::string run;
    // Zero ends a C string and '/' separates folders, so neither can be in a name. The other 254
    // byte values are split into names of 100, 100 and 54 bytes.
    for (int b = 1; b < 256; ++b) {
        if (b == '/') continue;
        run += static_cast<char>(b);
        if (run.size() == 100) {
            odd.push_back(run);
            run.clear();
        }
    }
    // The last 54 bytes never reach the 100 that would push them inside the loop.
    odd.push_back(run);
    odd.push_back("back\\slash");
    odd.push_back("\\");
    odd.push_back("trailing dot.");
    odd.push_back("\xff\xfe invalid \xc3");
    // Each file holds its own name, so data that landed under the wrong name shows up.
    for (const std::string& name : odd) WriteFileBytes(src + "/" + name, "named " + name);

    RunOptions o;
    o.timeoutSeconds = 30;  // a FIFO opened for reading would hang the run
    RunResult r = RunAclone({"-b:c", "-o:y", src, dst}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;

    struct stat st;
    char target[256];
    ASSERT_EQ(lstat((dst + "/file-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // readlink writes no terminating zero; the returned length bounds the string.
    ssize_t n = readlink((dst + "/file-link").c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), "target");
    ASSERT_EQ(lstat((dst + "/folder-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a link to a folder is copied as the link";
    n = readlink((dst + "/folder-link").c_str(), target, sizeof target);
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), "folder");
    EXPECT_EQ(r.out.find("folder-link\\inside"), std::string::npos) << "never descended into:\n" << r.out;
    EXPECT_NE(r.out.find(Win(src + "/folder-link") + " => " + Win(dst + "/folder-link")), std::string::npos);
    ASSERT_EQ(lstat((dst + "/dangling").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((dst + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mask drops the file type bits and leaves the permission bits to compare with those given
    // to mkfifo.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileBytes(dst + "/folder/inside"), "inside");

    for (const std::string& name : odd) EXPECT_EQ(ReadFileBytes(dst + "/" + name), "named " + name) << name;
    std::vector<std::string> a, b;
    for (const Entry& e : Entries(src)) a.push_back(e.name);
    for (const Entry& e : Entries(dst)) b.push_back(e.name);
    // The two folders may list their entries in different orders, so both sides are sorted before
    // comparing.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "the same names, byte for byte, and nothing else";
}

}  // namespace
}  // namespace aclone::test
