// CopySecurity in process, on real items: its lines, results and bits, the
// kind conflicts of a rights-only run, and through the seam the failures
// that cannot be made for real. Under the sanitizers a descriptor buffer
// left allocated on any path fails the run.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/output.h"
#include "security/item_rights.h"
#include "security/security.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// One in-process run: the state, a log file as the output, and a source
// and a destination folder.
struct RightsRun {
    // Member order matters: dir must exist before the paths built from it, and state comes first
    // so that it is set up before the constructor changes RunSettings and is torn down after the
    // other members.
    RunStateScope state;
    TempDir dir;
    std::string log = dir / "log.txt";
    std::string source = dir / "src";
    std::string destination = dir / "dst";

    // The default is a copy run that continues after errors and writes both languages. The
    // settings are changed before OpenOutput runs, and LogPath must by then name the file that Log
    // reads back.
    explicit RightsRun(bool rightsOnly = false, ErrorRule errorAction = Continue, Language language = Both) {
        RunSettings.rightsOnly = rightsOnly;
        RunSettings.errorAction = errorAction;
        RunSettings.language = language;
        mkdir(source.c_str(), 0755);
        mkdir(destination.c_str(), 0755);
        LogPath = HeapPath(WinPath(log));
        EXPECT_EQ(OpenOutput(), 1);
    }
    // Reads the file while the output is still open, so the tests count on each line having
    // reached it by the time CopySecurity returns.
    std::string Log() const { return ReadFileBytes(log); }
    std::u16string Src(const std::string& name) const { return WinPath(source + "/" + name); }
    std::u16string Dst(const std::string& name) const { return WinPath(destination + "/" + name); }
    // The path as the log shows it: the layer's form in UTF-8, without the backslash that some
    // lines add for a folder.
    std::string SrcText(const std::string& name) const { return Utf8(Src(name)); }
    std::string DstText(const std::string& name) const { return Utf8(Dst(name)); }
};

// The destination folder starts at 0777 and must end at the 0750 of its source. The log gets one
// success line per item although both languages are on, and the paths of a folder end in a
// backslash there, those of a file do not.
TEST(CopySecurity, CarriesAFileAndAFolderAndLogsTheSuccessLine) {
    RightsRun run;
    WriteFileBytes(run.source + "/a.txt", "a");
    WriteFileBytes(run.destination + "/a.txt", "a");
    mkdir((run.source + "/Sub").c_str(), 0750);
    mkdir((run.destination + "/Sub").c_str(), 0777);
    chmod((run.source + "/a.txt").c_str(), 0640);
    // mkdir lets the umask clear bits, chmod does not, so this makes the starting mode a certain
    // 0777.
    chmod((run.destination + "/Sub").c_str(), 0777);

    EXPECT_EQ(CopySecurity(run.Src("a.txt").c_str(), run.Dst("a.txt").c_str(), FileItem), 1);
    EXPECT_EQ(CopySecurity(run.Src("Sub").c_str(), run.Dst("Sub").c_str(), FolderItem), 1);
    EXPECT_EQ(run.Log(), run.SrcText("a.txt") + " => " + run.DstText("a.txt") + "\r\n" + run.SrcText("Sub") +
                             "\\ => " + run.DstText("Sub") + "\\\r\n");
    EXPECT_EQ(RunStatus, 0u);
    struct stat st;
    ASSERT_EQ(stat((run.destination + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat((run.destination + "/Sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// Each call gives the backslash to one side only. That side is logged as it came and the other
// gets one added, which shows that the two paths are handled apart.
TEST(CopySecurity, PathsThatEndWithABackslashGetNoSecondOne) {
    RightsRun run;
    std::u16string source = WinPath(run.source) + u"\\", destination = WinPath(run.destination) + u"\\";
    EXPECT_EQ(CopySecurity(source.c_str(), WinPath(run.destination).c_str(), FolderItem), 1);
    EXPECT_EQ(CopySecurity(WinPath(run.source).c_str(), destination.c_str(), FolderItem), 1);
    EXPECT_EQ(run.Log(), Utf8(source) + " => " + Utf8(WinPath(run.destination)) + "\\\r\n" +
                             Utf8(WinPath(run.source)) + "\\ => " + Utf8(destination) + "\r\n");
}

TEST(CopySecurity, CarriesEveryPartAsRoot) {
    SKIP_UNLESS_ROOT("needs root and the ACL and attribute tools");
    if (!RightsToolsPresent()) GTEST_SKIP() << "needs root and the ACL and attribute tools";
    for (bool folder : {false, true}) {
        RightsRun run;
        std::string s = run.source + "/item", d = run.destination + "/item";
        if (folder) {
            mkdir(s.c_str(), 0755);
            mkdir(d.c_str(), 0755);
        } else {
            WriteFileBytes(s, "s");
            WriteFileBytes(d, "s");
        }
        // The two sides get different sets, and the destination also entries that the source
        // lacks, such as trusted.aclone.extra. Equal text in the end therefore needs the old
        // entries removed as well as the new ones written.
        GiveRichRights(s, folder);
        GiveOtherRights(d, folder);
        if (!folder) AsTheCopyOf(d, s);  // so that it may become set-id again
        ItemKind kind = folder ? FolderItem : FileItem;
        EXPECT_EQ(CopySecurity(run.Src("item").c_str(), run.Dst("item").c_str(), kind), 1);
        EXPECT_EQ(ItemRights(d), ItemRights(s));
        EXPECT_EQ(RunStatus, 0u);
    }
}

// Covers a missing file, a missing folder, a missing parent and a conflict of kinds in both
// directions. The item "x" is missing in the source too, yet nothing is logged: the destination is
// looked at first, and its absence ends the call.
TEST(CopySecurity, ACopyRunPassesOverMissingAndMismatchedItemsSilently) {
    RightsRun run(false);
    WriteFileBytes(run.source + "/gone.txt", "g");
    mkdir((run.source + "/GoneDir").c_str(), 0755);
    mkdir((run.source + "/Dir").c_str(), 0755);
    WriteFileBytes(run.destination + "/Dir", "file where a folder was");
    WriteFileBytes(run.source + "/file", "f");
    mkdir((run.destination + "/file").c_str(), 0755);
    EXPECT_EQ(CopySecurity(run.Src("gone.txt").c_str(), run.Dst("gone.txt").c_str(), FileItem), 0);
    EXPECT_EQ(CopySecurity(run.Src("GoneDir").c_str(), run.Dst("GoneDir").c_str(), FolderItem), 0);
    EXPECT_EQ(CopySecurity(run.Src("x").c_str(), run.Dst("nowhere/x").c_str(), FileItem), 0);
    EXPECT_EQ(CopySecurity(run.Src("Dir").c_str(), run.Dst("Dir").c_str(), FolderItem), 0);
    EXPECT_EQ(CopySecurity(run.Src("file").c_str(), run.Dst("file").c_str(), FileItem), 0);
    EXPECT_EQ(run.Log(), "");
    EXPECT_EQ(RunStatus, 0u);
}

TEST(CopySecurity, ARightsOnlyRunReportsAMissingDestinationItem) {
    struct Case {
        ErrorRule action;
        // Despite its name this holds the kind passed to CopySecurity. The source item on disk is
        // a file in each row, so "directory skipped" in the second row comes from the argument
        // alone.
        ItemKind folder;
        int result;
        const char* english;
        const char* russian;
    } cases[] = {
        {Continue, FileItem, 0, " - file skipped", " - файл пропущен"},
        {Continue, FolderItem, 0, " - directory skipped", " - каталог пропущен"},
        {Abort, FileItem, -1, " - operation aborted", " - операция прервана"},
    };
    for (const Case& c : cases) {
        RightsRun run(true, c.action);
        WriteFileBytes(run.source + "/item", "i");
        EXPECT_EQ(CopySecurity(run.Src("item").c_str(), run.Dst("item").c_str(), c.folder), c.result);
        // With both languages on, the message is written as two lines, English first, with the
        // same path. The path gets no backslash here, even for FolderItem.
        EXPECT_EQ(run.Log(), "File, directory or path not found: " + run.DstText("item") + c.english +
                                 "\r\nФайл, каталог или путь не найден: " + run.DstText("item") + c.russian + "\r\n");
        EXPECT_EQ(RunStatus, static_cast<DWORD>(NotFound));
    }
}

// The destination exists, so the call gets as far as the source. A missing source is reported in a
// copy run too, unlike a missing destination, which such a run passes over.
TEST(CopySecurity, AMissingSourceIsReportedInEveryRun) {
    for (bool rightsOnly : {false, true}) {
        RightsRun run(rightsOnly, Continue, English);
        WriteFileBytes(run.destination + "/item", "i");
        EXPECT_EQ(CopySecurity(run.Src("item").c_str(), run.Dst("item").c_str(), FileItem), 0);
        EXPECT_EQ(run.Log(), "File, directory or path not found: " + run.SrcText("item") + " - file skipped\r\n");
        EXPECT_EQ(RunStatus, static_cast<DWORD>(NotFound));
    }
}

TEST(CopySecurity, ARightsOnlyRunSettlesAKindConflict) {
    // In the log tails ${D} stands for the destination path, and the source path goes in front. A
    // backslash at the start of a tail or after ${D} marks the side that is a folder. A null tail
    // means that its language is not written.
    struct Case {
        const char* what;
        bool sourceIsFolder;
        ErrorRule action;
        Language language;
        // An empty list under Interactive stands for a box that could not be shown, which ends in
        // -1 just as Cancel does; OK skips the item and gives 0.
        std::vector<int> answers;  // scripted boxes (Interactive only)
        int result;
        const char* box;  // English text of the box, or null for none
        const char* english;
        const char* russian;
    } cases[] = {
        {.what = "folder against file, Continue", .sourceIsFolder = true, .action = Continue, .language = Both,
         .answers = {}, .result = 0, .box = nullptr, .english = "\\ - target is not a directory ${D} - skipped",
         .russian = "\\ - целевой объект не является каталогом ${D} - пропущен"},
        {.what = "file against folder, Interactive, Cancel", .sourceIsFolder = false, .action = Interactive,
         .language = Both, .answers = {IDCANCEL}, .result = -1, .box = "Target is not a file",
         .english = " - target is not a file ${D}\\ - operation aborted",
         .russian = " - целевой объект не является файлом ${D}\\ - операция прервана"},
        {.what = "file against folder, Interactive, OK", .sourceIsFolder = false, .action = Interactive,
         .language = English, .answers = {IDOK}, .result = 0, .box = "Target is not a file",
         .english = " - target is not a file ${D}\\ - skipped", .russian = nullptr},
        {.what = "folder against file, Interactive, OK", .sourceIsFolder = true, .action = Interactive,
         .language = Russian, .answers = {IDOK}, .result = 0, .box = "Target is not a directory", .english = nullptr,
         .russian = "\\ - целевой объект не является каталогом ${D} - пропущен"},
        {.what = "folder against file, Interactive, no box could be shown", .sourceIsFolder = true,
         .action = Interactive, .language = English, .answers = {}, .result = -1, .box = "Target is not a directory",
         .english = "\\ - target is not a directory ${D} - operation aborted", .russian = nullptr},
        {.what = "file against folder, Abort", .sourceIsFolder = false, .action = Abort, .language = English,
         .answers = {}, .result = -1, .box = nullptr, .english = " - target is not a file ${D}\\ - operation aborted",
         .russian = nullptr},
    };
    for (const Case& c : cases) {
        RightsRun run(true, c.action, c.language);
        if (c.sourceIsFolder) {
            mkdir((run.source + "/item").c_str(), 0755);
            WriteFileBytes(run.destination + "/item", "file");
        } else {
            WriteFileBytes(run.source + "/item", "file");
            mkdir((run.destination + "/item").c_str(), 0755);
        }
        SeamAnswerBoxes(c.answers);
        ItemKind kind = c.sourceIsFolder ? FolderItem : FileItem;
        EXPECT_EQ(CopySecurity(run.Src("item").c_str(), run.Dst("item").c_str(), kind), c.result) << c.what;
        EXPECT_EQ(RunStatus, static_cast<DWORD>(TypeConflict)) << c.what;
        // Only the Interactive rows expect a box; Continue and Abort settle the conflict without
        // one. A box that could not be shown is still recorded and checked.
        if (c.box == nullptr) {
            EXPECT_TRUE(SeamBoxes().empty()) << c.what;
        } else {
            ASSERT_EQ(SeamBoxes().size(), 1u) << c.what;
            std::string russianBox = c.sourceIsFolder ? "Целевой объект не является каталогом" : "Целевой объект не является файлом";
            // The box names only the source path, with no backslash for a folder, while the log
            // line names both paths. With both languages on, a blank line parts the English text
            // from the Russian one.
            std::string text = c.language == Russian ? russianBox + ":\n" + run.SrcText("item")
                                : c.language == English
                                    ? std::string(c.box) + ":\n" + run.SrcText("item")
                                    : std::string(c.box) + ":\n" + run.SrcText("item") + "\n\n" + russianBox + ":\n" +
                                          run.SrcText("item");
            EXPECT_EQ(SeamBoxes()[0].text, text) << c.what;
            EXPECT_EQ(SeamBoxes()[0].style, static_cast<UINT>(MB_ICONWARNING | MB_OKCANCEL)) << c.what;
        }
        // Builds a log line around ${D}, which each tail must contain; "at + 4" steps over its 4
        // characters. For a folder source the result is the source path, a backslash, " - target
        // is not a directory ", the destination path, " - skipped" and the line end.
        auto line = [&](const char* tail) {
            std::string t = tail;
            std::string::size_type at = t.find("${D}");
            return run.SrcText("item") + t.substr(0, at) + run.DstText("item") + t.substr(at + 4) + "\r\n";
        };
        std::string wanted;
        if (c.english) wanted += line(c.english);
        if (c.russian) wanted += line(c.russian);
        EXPECT_EQ(run.Log(), wanted) << c.what;
    }
}

// The failures that cannot be made for real, one call failing through the
// seam. ${S} and ${D} stand for the source and the destination path.
TEST(CopySecurity, TableOfFailures) {
    struct Case {
        const char* what;
        SeamCall call;
        DWORD code;
        // Picks the step by the order of the calls: GetFileAttributesW asks about the destination
        // first and the source second, and GetFileSecurityW asks for the size first and reads the
        // descriptor second. Changing that order in CopySecurity would shift the rows onto other
        // steps.
        unsigned nth;
        bool rightsOnly;
        // Continue turns access errors and reported missing items into a skip with 0, and Abort
        // turns them into -1. Lack of memory and system errors give -1 even under Continue.
        ErrorRule action;
        int result;
        // The whole of RunStatus after the call, not one bit of it; 0 goes with the rows that log
        // nothing.
        DWORD status;
        // A system error shows its code as six decimal digits: ERROR_SHARING_VIOLATION is 32 and
        // appears as 000032, ERROR_GEN_FAILURE is 31 and appears as 000031. The path names the
        // side concerned: ${D} for the destination probe and the write, ${S} for the source probe,
        // the size probe, the allocation and the read.
        const char* line;  // English line, or "" for none
    } cases[] = {
        {.what = "destination probe, access denied", .call = SeamCall::GetFileAttributesW, .code = ERROR_ACCESS_DENIED,
         .nth = 1, .rightsOnly = false, .action = Continue, .result = 0, .status = AccessDenied,
         .line = "Access denied: ${D} - file skipped"},
        {.what = "destination probe, path not found, copy run", .call = SeamCall::GetFileAttributesW,
         .code = ERROR_PATH_NOT_FOUND, .nth = 1, .rightsOnly = false, .action = Continue, .result = 0, .status = 0,
         .line = ""},
        {.what = "destination probe, bad net name, rights only", .call = SeamCall::GetFileAttributesW,
         .code = ERROR_BAD_NET_NAME, .nth = 1, .rightsOnly = true, .action = Abort, .result = -1, .status = NotFound,
         .line = "File, directory or path not found: ${D} - operation aborted"},
        {.what = "source probe, access denied", .call = SeamCall::GetFileAttributesW, .code = ERROR_ACCESS_DENIED,
         .nth = 2, .rightsOnly = false, .action = Continue, .result = 0, .status = AccessDenied,
         .line = "Access denied: ${S} - file skipped"},
        {.what = "size probe, access denied", .call = SeamCall::GetFileSecurityW, .code = ERROR_ACCESS_DENIED,
         .nth = 1, .rightsOnly = false, .action = Continue, .result = 0, .status = AccessDenied,
         .line = "Access denied: ${S} - file skipped"},
        {.what = "size probe, privilege not held, Abort", .call = SeamCall::GetFileSecurityW,
         .code = ERROR_PRIVILEGE_NOT_HELD, .nth = 1, .rightsOnly = false, .action = Abort, .result = -1,
         .status = AccessDenied, .line = "Access denied: ${S} - operation aborted"},
        {.what = "size probe, buffer overflow with no length: nothing to carry", .call = SeamCall::GetFileSecurityW,
         .code = ERROR_BUFFER_OVERFLOW, .nth = 1, .rightsOnly = true, .action = Continue, .result = 0, .status = 0,
         .line = ""},
        {.what = "size probe, a system error", .call = SeamCall::GetFileSecurityW, .code = ERROR_SHARING_VIOLATION,
         .nth = 1, .rightsOnly = false, .action = Continue, .result = -1, .status = SystemError,
         .line = "System error 000032 while processing file: ${S} - operation aborted"},
        {.what = "allocation fails: abort even with Continue", .call = SeamCall::Allocate,
         .code = ERROR_NOT_ENOUGH_MEMORY, .nth = 1, .rightsOnly = false, .action = Continue, .result = -1,
         .status = NoMemory,
         .line = "Insufficient memory or system resources to process file: ${S} - operation aborted"},
        {.what = "read: the descriptor grew", .call = SeamCall::GetFileSecurityW, .code = ERROR_INSUFFICIENT_BUFFER,
         .nth = 2, .rightsOnly = false, .action = Continue, .result = -1, .status = NoMemory,
         .line = "Insufficient memory or system resources to process file: ${S} - operation aborted"},
        {.what = "read, access denied", .call = SeamCall::GetFileSecurityW, .code = ERROR_ACCESS_DENIED, .nth = 2,
         .rightsOnly = false, .action = Continue, .result = 0, .status = AccessDenied,
         .line = "Access denied: ${S} - file skipped"},
        {.what = "write, file not found, copy run", .call = SeamCall::SetFileSecurityW, .code = ERROR_FILE_NOT_FOUND,
         .nth = 1, .rightsOnly = false, .action = Continue, .result = 0, .status = 0, .line = ""},
        {.what = "write, file not found, rights only", .call = SeamCall::SetFileSecurityW,
         .code = ERROR_FILE_NOT_FOUND, .nth = 1, .rightsOnly = true, .action = Continue, .result = 0,
         .status = NotFound, .line = "File, directory or path not found: ${D} - file skipped"},
        {.what = "write, owner refused", .call = SeamCall::SetFileSecurityW, .code = ERROR_INVALID_OWNER, .nth = 1,
         .rightsOnly = false, .action = Continue, .result = 0, .status = AccessDenied,
         .line = "Access denied: ${D} - file skipped"},
        {.what = "write, privilege not held, Abort", .call = SeamCall::SetFileSecurityW,
         .code = ERROR_PRIVILEGE_NOT_HELD, .nth = 1, .rightsOnly = true, .action = Abort, .result = -1,
         .status = AccessDenied, .line = "Access denied: ${D} - operation aborted"},
        {.what = "write, access denied", .call = SeamCall::SetFileSecurityW, .code = ERROR_ACCESS_DENIED, .nth = 1,
         .rightsOnly = false, .action = Continue, .result = 0, .status = AccessDenied,
         .line = "Access denied: ${D} - file skipped"},
        {.what = "write, a system error", .call = SeamCall::SetFileSecurityW, .code = ERROR_GEN_FAILURE, .nth = 1,
         .rightsOnly = false, .action = Continue, .result = -1, .status = SystemError,
         .line = "System error 000031 while processing file: ${D} - operation aborted"},
    };
    for (const Case& c : cases) {
        // Both items exist and are files, so the failure in each row comes from the armed call.
        // FileItem is passed throughout, hence "file skipped" in the table.
        RightsRun run(c.rightsOnly, c.action, English);
        WriteFileBytes(run.source + "/item", "s");
        WriteFileBytes(run.destination + "/item", "d");
        // The log file is open: the next allocation is the descriptor's.
        SeamFail(c.call, c.code, c.nth);
        EXPECT_EQ(CopySecurity(run.Src("item").c_str(), run.Dst("item").c_str(), FileItem), c.result) << c.what;
        EXPECT_EQ(RunStatus, c.status) << c.what;
        std::string wanted = c.line;
        // key[2] is the letter inside the braces and chooses the path; 4 is the length of the
        // mark. A line holds at most one mark, so replacing the first match is enough.
        for (const char* key : {"${S}", "${D}"}) {
            std::string::size_type at = wanted.find(key);
            if (at != std::string::npos)
                wanted.replace(at, 4, key[2] == 'S' ? run.SrcText("item") : run.DstText("item"));
        }
        // An empty line means that nothing was logged, so it must not gain a line end.
        if (!wanted.empty()) wanted += "\r\n";
        EXPECT_EQ(run.Log(), wanted) << c.what;
    }
}

// Both items are files on disk, so FolderItem causes no kind conflict even in a rights-only run;
// the argument shows only in "directory skipped".
TEST(CopySecurity, AFolderFlagOnlyChoosesTheWording) {
    RightsRun run(true, Continue, English);
    WriteFileBytes(run.source + "/item", "s");
    WriteFileBytes(run.destination + "/item", "d");
    // The refused write comes after the probes and the read, so those have already accepted two
    // files passed as folders.
    SeamFail(SeamCall::SetFileSecurityW, ERROR_ACCESS_DENIED);
    EXPECT_EQ(CopySecurity(run.Src("item").c_str(), run.Dst("item").c_str(), FolderItem), 0);
    EXPECT_EQ(run.Log(), "Access denied: " + run.DstText("item") + " - directory skipped\r\n");
}

}  // namespace
}  // namespace aclone::test
