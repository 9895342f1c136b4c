// What stands at the destination, settled by the overwrite and errorAction
// settings: one table of real source and destination folders run through the
// two copy passes of the walk, with the bits, the lines, the boxes, the result
// and what the destination holds afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "copy/walk.h"
#include "output/output.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

enum class Source { File, Folder };
enum class InTheWay { Nothing, File, ReadOnlyFile, Folder };

struct Box {
    UINT style;
    const char* english;  // the English text the box begins with
};

struct Row {
    const char* name;
    Source source;
    InTheWay inTheWay;
    OverwriteRule overwrite;
    ErrorRule errorAction;
    std::vector<int> answers;  // of the boxes, in order
    bool refuse80;             // the copy itself is refused with 80
    // Expected:
    int result;
    DWORD bits;
    std::vector<Box> boxes;
    std::vector<std::string> lines;  // {S}: source item, {D}: destination item
    bool copied;                     // the destination holds the source's item afterwards
};

const UINT Question = MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2;
const UINT Warning = MB_OKCANCEL | MB_ICONWARNING;

const char* const Exists = "File already exists";
const char* const FolderInWay = "Directory already exists, file cannot be copied";
const char* const FileInWay = "File already exists, directory cannot be created";
const char* const CannotOverwrite = "File already exists and cannot be overwritten";

const std::string Copied = "{S} => {D}";
const std::string Made = "{S}\\ => {D}\\";
const std::string Reused = "{S}\\ == {D}\\";
const std::string InnerCopied = "{S}\\inner.txt => {D}\\inner.txt";

std::vector<std::string> Both(const std::string& english, const std::string& russian, const std::string& englishEnd,
                              const std::string& russianEnd) {
    return {english + ": {D}" + englishEnd, russian + ": {D}" + russianEnd};
}
std::vector<std::string> SkippedLines(const std::string& english, const std::string& russian) {
    return Both(english, russian, " - skipped", " - пропущен");
}
std::vector<std::string> AbortLines(const std::string& english, const std::string& russian) {
    return Both(english, russian, " - operation aborted", " - операция прервана");
}

const std::string ExistsRu = "Файл уже существует";
const std::string FolderInWayRu = "Уже существует каталог, невозможно скопировать файл";
const std::string FileInWayRu = "Уже существует файл, невозможно создать каталог";
const std::string CannotOverwriteRu = "Файл уже существует и не может быть переписан";

std::vector<Row> Rows() {
    using S = Source;
    using W = InTheWay;
    std::vector<Row> rows = {
        // overwrite x what stands at the destination of a file.
        {.name = "Ask, nothing there", .source = S::File, .inTheWay = W::Nothing, .overwrite = Ask,
         .errorAction = Interactive, .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {},
         .lines = {Copied}, .copied = true},
        {.name = "Ask, a file, Yes", .source = S::File, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDYES}, .refuse80 = false, .result = 1, .bits = FileExists,
         .boxes = {{Question, Exists}}, .lines = {Copied}, .copied = true},
        {.name = "Ask, a file, No", .source = S::File, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDNO}, .refuse80 = false, .result = 1, .bits = 0,
         .boxes = {{Question, Exists}}, .lines = SkippedLines(Exists, ExistsRu), .copied = false},
        {.name = "Ask, a file, Cancel", .source = S::File, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDCANCEL}, .refuse80 = false, .result = 0, .bits = FileExists,
         .boxes = {{Question, Exists}}, .lines = AbortLines(Exists, ExistsRu), .copied = false},
        {.name = "Ask, a file, no box could be shown", .source = S::File, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {0}, .refuse80 = false, .result = 1, .bits = 0,
         .boxes = {{Question, Exists}}, .lines = SkippedLines(Exists, ExistsRu), .copied = false},
        {.name = "Ask, a file, a box that failed (-1)", .source = S::File, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {-1}, .refuse80 = false, .result = 1, .bits = 0,
         .boxes = {{Question, Exists}}, .lines = SkippedLines(Exists, ExistsRu), .copied = false},
        {.name = "Ask, a read-only file, Yes", .source = S::File, .inTheWay = W::ReadOnlyFile, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDYES}, .refuse80 = false, .result = 1, .bits = FileExists,
         .boxes = {{Question, Exists}}, .lines = {Copied}, .copied = true},
        {.name = "Ask, a read-only file, No", .source = S::File, .inTheWay = W::ReadOnlyFile, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDNO}, .refuse80 = false, .result = 1, .bits = 0,
         .boxes = {{Question, Exists}}, .lines = SkippedLines(Exists, ExistsRu), .copied = false},
        {.name = "Ask under Continue, Yes", .source = S::File, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Continue, .answers = {IDYES}, .refuse80 = false, .result = 1, .bits = FileExists,
         .boxes = {{Question, Exists}}, .lines = {Copied}, .copied = true},
        {.name = "Ask under Abort, No", .source = S::File, .inTheWay = W::File, .overwrite = Ask, .errorAction = Abort,
         .answers = {IDNO}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {{Question, Exists}},
         .lines = SkippedLines(Exists, ExistsRu), .copied = false},
        {.name = "Ask under Abort, Yes", .source = S::File, .inTheWay = W::ReadOnlyFile, .overwrite = Ask,
         .errorAction = Abort, .answers = {IDYES}, .refuse80 = false, .result = 1, .bits = FileExists,
         .boxes = {{Question, Exists}}, .lines = {Copied}, .copied = true},
        {.name = "Never, nothing there", .source = S::File, .inTheWay = W::Nothing, .overwrite = Never,
         .errorAction = Interactive, .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {},
         .lines = {Copied}, .copied = true},
        {.name = "Never, a file", .source = S::File, .inTheWay = W::File, .overwrite = Never,
         .errorAction = Interactive, .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {},
         .lines = SkippedLines(Exists, ExistsRu), .copied = false},
        {.name = "Never, a read-only file", .source = S::File, .inTheWay = W::ReadOnlyFile, .overwrite = Never,
         .errorAction = Abort, .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {},
         .lines = SkippedLines(Exists, ExistsRu), .copied = false},
        {.name = "Always, nothing there", .source = S::File, .inTheWay = W::Nothing, .overwrite = Always,
         .errorAction = Interactive, .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {},
         .lines = {Copied}, .copied = true},
        {.name = "Always, a file", .source = S::File, .inTheWay = W::File, .overwrite = Always,
         .errorAction = Interactive, .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {},
         .lines = {Copied}, .copied = true},
        {.name = "Always, a read-only file", .source = S::File, .inTheWay = W::ReadOnlyFile, .overwrite = Always,
         .errorAction = Abort, .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {},
         .lines = {Copied}, .copied = true},

        // errorAction x a folder in the way of a file (whatever overwrite says).
        {.name = "Interactive, a folder in the way, OK", .source = S::File, .inTheWay = W::Folder, .overwrite = Always,
         .errorAction = Interactive, .answers = {IDOK}, .refuse80 = false, .result = 1, .bits = TypeConflict,
         .boxes = {{Warning, FolderInWay}}, .lines = SkippedLines(FolderInWay, FolderInWayRu), .copied = false},
        {.name = "Interactive, a folder in the way, Cancel", .source = S::File, .inTheWay = W::Folder,
         .overwrite = Ask, .errorAction = Interactive, .answers = {IDCANCEL}, .refuse80 = false, .result = 0,
         .bits = TypeConflict, .boxes = {{Warning, FolderInWay}}, .lines = AbortLines(FolderInWay, FolderInWayRu),
         .copied = false},
        {.name = "Continue, a folder in the way", .source = S::File, .inTheWay = W::Folder, .overwrite = Never,
         .errorAction = Continue, .answers = {}, .refuse80 = false, .result = 1, .bits = TypeConflict, .boxes = {},
         .lines = SkippedLines(FolderInWay, FolderInWayRu), .copied = false},
        {.name = "Abort, a folder in the way", .source = S::File, .inTheWay = W::Folder, .overwrite = Ask,
         .errorAction = Abort, .answers = {}, .refuse80 = false, .result = 0, .bits = TypeConflict, .boxes = {},
         .lines = AbortLines(FolderInWay, FolderInWayRu), .copied = false},

        // errorAction x a file in the way of a folder: the subtree is left out.
        {.name = "Interactive, a file in the way, OK", .source = S::Folder, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDOK}, .refuse80 = false, .result = 1, .bits = TypeConflict,
         .boxes = {{Warning, FileInWay}}, .lines = SkippedLines(FileInWay, FileInWayRu), .copied = false},
        {.name = "Interactive, a file in the way, Cancel", .source = S::Folder, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDCANCEL}, .refuse80 = false, .result = 0, .bits = TypeConflict,
         .boxes = {{Warning, FileInWay}}, .lines = AbortLines(FileInWay, FileInWayRu), .copied = false},
        {.name = "Interactive, a file in the way, no box", .source = S::Folder, .inTheWay = W::File, .overwrite = Ask,
         .errorAction = Interactive, .answers = {0}, .refuse80 = false, .result = 0, .bits = TypeConflict,
         .boxes = {{Warning, FileInWay}}, .lines = AbortLines(FileInWay, FileInWayRu), .copied = false},
        {.name = "Continue, a file in the way", .source = S::Folder, .inTheWay = W::ReadOnlyFile, .overwrite = Always,
         .errorAction = Continue, .answers = {}, .refuse80 = false, .result = 1, .bits = TypeConflict, .boxes = {},
         .lines = SkippedLines(FileInWay, FileInWayRu), .copied = false},
        {.name = "Abort, a file in the way", .source = S::Folder, .inTheWay = W::File, .overwrite = Never,
         .errorAction = Abort, .answers = {}, .refuse80 = false, .result = 0, .bits = TypeConflict, .boxes = {},
         .lines = AbortLines(FileInWay, FileInWayRu), .copied = false},
        {.name = "a new folder", .source = S::Folder, .inTheWay = W::Nothing, .overwrite = Ask, .errorAction = Abort,
         .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {}, .lines = {Made, InnerCopied},
         .copied = true},
        {.name = "a folder reused", .source = S::Folder, .inTheWay = W::Folder, .overwrite = Ask, .errorAction = Abort,
         .answers = {}, .refuse80 = false, .result = 1, .bits = 0, .boxes = {}, .lines = {Reused, InnerCopied},
         .copied = true},

        // errorAction x a copy refused with 80.
        {.name = "Interactive, refused with 80, OK", .source = S::File, .inTheWay = W::Nothing, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDOK}, .refuse80 = true, .result = 1, .bits = FileExists,
         .boxes = {{Warning, CannotOverwrite}}, .lines = SkippedLines(CannotOverwrite, CannotOverwriteRu),
         .copied = false},
        {.name = "Interactive, refused with 80, Cancel", .source = S::File, .inTheWay = W::Nothing, .overwrite = Ask,
         .errorAction = Interactive, .answers = {IDCANCEL}, .refuse80 = true, .result = 0, .bits = FileExists,
         .boxes = {{Warning, CannotOverwrite}}, .lines = AbortLines(CannotOverwrite, CannotOverwriteRu),
         .copied = false},
        {.name = "Continue, refused with 80", .source = S::File, .inTheWay = W::Nothing, .overwrite = Ask,
         .errorAction = Continue, .answers = {}, .refuse80 = true, .result = 1, .bits = FileExists, .boxes = {},
         .lines = SkippedLines(CannotOverwrite, CannotOverwriteRu), .copied = false},
        {.name = "Abort, refused with 80", .source = S::File, .inTheWay = W::Nothing, .overwrite = Ask,
         .errorAction = Abort, .answers = {}, .refuse80 = true, .result = 0, .bits = FileExists, .boxes = {},
         .lines = AbortLines(CannotOverwrite, CannotOverwriteRu), .copied = false},
        {.name = "Always, a file, refused with 80", .source = S::File, .inTheWay = W::File, .overwrite = Always,
         .errorAction = Continue, .answers = {}, .refuse80 = true, .result = 1, .bits = FileExists, .boxes = {},
         .lines = SkippedLines(CannotOverwrite, CannotOverwriteRu), .copied = false},
    };
    return rows;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(CopyConflicts, SettledByTheSettings) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        std::string item = src + "/item";
        std::string target = dst + "/item";
        if (row.source == Source::File) {
            WriteFileBytes(item, "source data");
            chmod(item.c_str(), 0644);
        } else {
            mkdir(item.c_str(), 0755);
            WriteFileBytes(item + "/inner.txt", "inner data");
        }
        switch (row.inTheWay) {
            case InTheWay::Nothing: break;
            case InTheWay::File: WriteFileBytes(target, "old data"); break;
            case InTheWay::ReadOnlyFile:
                WriteFileBytes(target, "old data");
                chmod(target.c_str(), 0444);
                break;
            case InTheWay::Folder:
                mkdir(target.c_str(), 0755);
                WriteFileBytes(target + "/keep.txt", "kept");
                break;
        }

        std::string out;
        int result;
        DWORD bits;
        std::vector<SeamBox> boxes;
        {
            RunStateScope state;
            StdoutCapture capture(StdoutCapture::File);
            RunSettings.overwrite = row.overwrite;
            RunSettings.errorAction = row.errorAction;
            ASSERT_EQ(OpenOutput(), 1);
            SeamAnswerBoxes(row.answers);
            std::u16string from = WinPath(item);
            if (row.refuse80) SeamFail(SeamCall::CopyFileW, ERROR_FILE_EXISTS, 1, from);
            std::u16string pattern = WinPath(src) + u"\\*.*";
            std::u16string destination = WinPath(dst) + u"\\";
            result = WalkTree(pattern.c_str(), destination.c_str(), CopyFiles);
            if (result != 0) result = WalkTree(pattern.c_str(), destination.c_str(), CopyFolders);
            bits = RunStatus;
            boxes = SeamBoxes();
            out = capture.Finish();
        }

        EXPECT_EQ(result, row.result);
        EXPECT_EQ(bits, row.bits);
        std::string expected;
        for (const std::string& line : row.lines)
            expected += Replace(Replace(line, "{S}", Utf8(WinPath(item))), "{D}", Utf8(WinPath(target))) + "\n";
        EXPECT_EQ(out, expected);
        ASSERT_EQ(boxes.size(), row.boxes.size());
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].style, row.boxes[i].style);
            EXPECT_EQ(boxes[i].caption, "Aclone");
            std::string head = std::string(row.boxes[i].english) + ":\n" + Utf8(WinPath(target));
            EXPECT_EQ(boxes[i].text.compare(0, head.size(), head), 0) << boxes[i].text;
            if (row.boxes[i].style == Question) {
                EXPECT_NE(boxes[i].text.find(head + "\nOverwrite?\n\n"), std::string::npos) << boxes[i].text;
            }
        }

        // What the destination holds.
        struct stat st;
        if (row.source == Source::File) {
            if (row.copied) {
                EXPECT_EQ(ReadFileBytes(target), "source data");
                ASSERT_EQ(lstat(target.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0644u) << "the source's attributes, not the old file's";
            } else if (row.inTheWay == InTheWay::Folder) {
                EXPECT_EQ(ReadFileBytes(target + "/keep.txt"), "kept");
            } else if (row.inTheWay == InTheWay::Nothing) {
                EXPECT_NE(lstat(target.c_str(), &st), 0);
            } else {
                EXPECT_EQ(ReadFileBytes(target), "old data");
            }
        } else {
            if (row.copied) {
                EXPECT_EQ(ReadFileBytes(target + "/inner.txt"), "inner data");
            } else {
                EXPECT_EQ(ReadFileBytes(target), "old data") << "the file in the way stays";
                EXPECT_NE(lstat((target + "/inner.txt").c_str(), &st), 0);
            }
        }
        // The subtree of a skipped folder is left out, nothing else is made.
        int entries = 0;
        for (const char* name : {"item", "inner.txt"}) entries += lstat((dst + "/" + name).c_str(), &st) == 0;
        EXPECT_EQ(entries, row.copied || row.inTheWay != InTheWay::Nothing ? 1 : 0);
    }
}

// The walk writes the copy's own line after a failure of the compression and
// attribute step that the error policy skips, for a file and for a folder,
// and still descends into the folder.
TEST(CopyConflicts, ASkippedAttributeFailureStillEndsWithTheLine) {
    struct Case {
        const char* name;
        SeamCall call;
        DWORD code;
        bool onSource;
        unsigned nth;
        const char* prefix;
    } cases[] = {
        {.name = "attributes of the destination", .call = SeamCall::SetFileAttributesW, .code = ERROR_ACCESS_DENIED,
         .onSource = false, .nth = 1, .prefix = "Access denied: "},
        {.name = "attributes of the source", .call = SeamCall::GetFileAttributesW, .code = ERROR_FILE_NOT_FOUND,
         .onSource = true, .nth = 1, .prefix = "File, directory or path not found: "},
        {.name = "opening the destination", .call = SeamCall::CreateFileW, .code = ERROR_ACCESS_DENIED,
         .onSource = false, .nth = 1, .prefix = "Access denied: "},
    };
    for (const Case& c : cases) {
        for (bool folder : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (folder ? ", folder" : ", file"));
            TempDir dir;
            auto [src, dst] = MakeRunFolders(dir);
            std::string item = src + "/item";
            if (folder) {
                mkdir(item.c_str(), 0755);
                WriteFileBytes(item + "/inner.txt", "inner");
            } else {
                WriteFileBytes(item, "data");
            }
            std::string target = dst + "/item";
            std::string out;
            int result;
            {
                RunStateScope state;
                StdoutCapture capture(StdoutCapture::File);
                RunSettings.errorAction = Continue;
                RunSettings.language = English;
                ASSERT_EQ(OpenOutput(), 1);
                std::u16string failing = WinPath(c.onSource ? item : target);
                SeamFail(c.call, c.code, c.nth, failing);
                std::u16string pattern = WinPath(src) + u"\\*.*";
                std::u16string destination = WinPath(dst) + u"\\";
                result = WalkTree(pattern.c_str(), destination.c_str(), CopyFiles);
                if (result) result = WalkTree(pattern.c_str(), destination.c_str(), CopyFolders);
                out = capture.Finish();
            }
            std::string s = Utf8(WinPath(item));
            std::string d = Utf8(WinPath(target));
            std::string report = std::string(c.prefix) + (c.onSource ? s : d) +
                                 (folder ? " - directory skipped\n" : " - file skipped\n");
            std::string line = folder ? s + "\\ => " + d + "\\\n" : s + " => " + d + "\n";
            std::string expected = report + line;
            if (folder) expected += s + "\\inner.txt => " + d + "\\inner.txt\n";
            EXPECT_EQ(result, 1);
            EXPECT_EQ(out, expected);
        }
    }
}

}  // namespace
}  // namespace aclone::test
