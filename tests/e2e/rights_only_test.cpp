// Rights-only runs (-s) of the binary against destinations that do not
// match: missing items reported with the destination path, the two kind
// conflicts with their lines and (on a real terminal) their boxes; and copy
// runs, which pass over the same items without a word in the rights passes.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// src: a.txt, K/ (a folder), f (a file); dst: K as a file, f as a folder,
// no a.txt.
struct Mismatched {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string S, D;  // their Win32 forms
    Mismatched() {
        mkdir(src.c_str(), 0755);
        mkdir(dst.c_str(), 0755);
        WriteFileBytes(src + "/a.txt", "a");
        mkdir((src + "/K").c_str(), 0755);
        WriteFileBytes(src + "/f", "f");
        WriteFileBytes(dst + "/K", "a file where the source has a folder");
        mkdir((dst + "/f").c_str(), 0755);
        S = Utf8(WinPath(src));
        D = Utf8(WinPath(dst));
    }
};

bool Has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

TEST(RightsOnly, ReportsMissingItemsAndKindConflicts) {
    Mismatched t;
    RunResult r = RunAclone({"-s", "-b:c", t.src, t.dst});
    EXPECT_EQ(r.status, 0x001 | 0x008) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "File, directory or path not found: " + t.D + "\\a.txt - file skipped\n"
                           "Файл, каталог или путь не найден: " + t.D + "\\a.txt - файл пропущен\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, t.S + "\\K\\ - target is not a directory " + t.D + "\\K - skipped\n" + t.S +
                               "\\K\\ - целевой объект не является каталогом " + t.D + "\\K - пропущен\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, t.S + "\\f - target is not a file " + t.D + "\\f\\ - skipped\n" + t.S +
                               "\\f - целевой объект не является файлом " + t.D + "\\f\\ - пропущен\n"))
        << r.out;
}

TEST(RightsOnly, AbortEndsTheRunAtTheFirstConflict) {
    Mismatched t;
    RunResult r = RunAclone({"-s", "-b:a", "-l:e", t.src, t.dst});
    EXPECT_NE(r.status & (0x001 | 0x008), 0) << r.out;
    EXPECT_TRUE(Has(r.out, " - operation aborted\n")) << r.out;
    // Only one item was reported before the run ended.
    std::size_t first = r.out.find(" - operation aborted\n");
    EXPECT_EQ(r.out.find(" - operation aborted\n", first + 1), std::string::npos) << r.out;
    EXPECT_FALSE(Has(r.out, " - skipped")) << r.out;
}

TEST(RightsOnly, TheKindConflictBoxesOnATerminal) {
    // Interactive, one conflict per run: each box names the source item,
    // OK skips, Cancel aborts. The terminal ends its lines with CR LF, so
    // each step waits for one line only.
    const std::string okCancel = "Answer O or C, Enter for OK: ";
    struct Case {
        const char* item;   // the one item left in src
        const char* boxLine;
        const char* answer;
        int status;
        const char* box;   // the box text, ${S} for the source item
        const char* line;  // the outcome line, ${S} and ${D} for the items
    } cases[] = {
        {.item = "K", .boxLine = "Target is not a directory:", .answer = "o\n", .status = 0x008,
         .box = "Target is not a directory:\n${S}\n", .line = "${S}\\ - target is not a directory ${D} - skipped\n"},
        {.item = "f", .boxLine = "Target is not a file:", .answer = "c\n", .status = 0x008,
         .box = "Target is not a file:\n${S}\n", .line = "${S} - target is not a file ${D}\\ - operation aborted\n"},
        {.item = "f", .boxLine = "Target is not a file:", .answer = "\n", .status = 0x008,
         .box = "Target is not a file:\n${S}\n", .line = "${S} - target is not a file ${D}\\ - skipped\n"},
    };
    for (const Case& c : cases) {
        Mismatched t;
        for (const char* other : {"a.txt", "K", "f"}) {
            if (std::string(other) == c.item) continue;
            std::string p = t.src + "/" + other;
            if (unlink(p.c_str()) != 0) rmdir(p.c_str());
        }
        std::string S = t.S + "\\" + c.item, D = t.D + "\\" + c.item;
        auto fill = [&](std::string text) {
            for (const char* key : {"${S}", "${D}"}) {
                std::string::size_type at;
                while ((at = text.find(key)) != std::string::npos) text.replace(at, 4, key[2] == 'S' ? S : D);
            }
            return text;
        };
        std::vector<PtyStep> steps = {{c.boxLine, ""}, {okCancel, c.answer}};
        PtyResult r = RunOnPty({AcloneBinary(), "-s", "-l:e", t.src, t.dst}, steps);
        std::string shown = WithoutCarriageReturns(r.transcript);
        EXPECT_EQ(r.stepsDone, steps.size()) << shown;
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_TRUE(Has(shown, "== Aclone: Warning ==\n" + fill(c.box) + "[O] OK (default)   [C] Cancel\n"))
            << shown;
        EXPECT_TRUE(Has(shown, fill(c.line))) << shown;
    }
}

TEST(RightsOnly, ACopyRunPassesOverTheSameItemsSilently) {
    Mismatched t;
    // The copy passes report the conflicts of K and f themselves and copy
    // a.txt; the rights passes add nothing about K or f.
    RunResult r = RunAclone({"-b:c", "-l:e", t.src, t.dst});
    std::string rights = r.out.substr(r.out.find("Copying user access rights:"));
    EXPECT_FALSE(Has(rights, "target is not")) << r.out;
    EXPECT_FALSE(Has(rights, "\\K")) << r.out;
    EXPECT_FALSE(Has(rights, "\\f")) << r.out;
    EXPECT_TRUE(Has(rights, t.S + "\\a.txt => " + t.D + "\\a.txt\n")) << r.out;
    EXPECT_EQ(r.status & ~0x008, 0) << r.out;
}

TEST(RightsOnly, ACopyRunSaysNothingOfItemsTheCopySkipped) {
    if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    std::string src = dir / "src", dst = dir / "dst";
    mkdir(src.c_str(), 0755);
    mkdir(dst.c_str(), 0777);
    WriteFileBytes(src + "/secret", "s");
    chmod((src + "/secret").c_str(), 0600);  // root's, unreadable for the user
    RunOptions asNobody;
    asNobody.uid = UnprivilegedId;
    asNobody.gid = UnprivilegedId;
    RunResult r = RunAclone({"-b:c", "-l:e", src, dst}, asNobody);
    std::string rights = r.out.substr(r.out.find("Copying user access rights:"));
    EXPECT_EQ(rights, "Copying user access rights:\n") << r.out;
    EXPECT_EQ(r.status, 0x002) << r.out;
}

}  // namespace
}  // namespace aclone::test
