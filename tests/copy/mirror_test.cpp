// The mirror (-m) in the copy passes of the walk, run in the process on real
// folders, with every failure it can meet: a listing of the destination or
// of the source that fails or ends early, a removal that fails, a folder
// that cannot be looked at, under each error policy and in a box. Nothing is
// removed where a listing was not whole, a folder stays when anything in it
// stays, and an abort removes and copies nothing more.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/walk.h"
#include "output/output.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The entries of a folder as its listing gives them, "." and ".." included.
std::size_t ListedEntries(const std::string& folder) {
    std::size_t n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// The paths of one run below its temporary folder, as the walk names them.
struct Paths {
    std::string dir;
    std::u16string Win(const std::string& below) const { return WinPath(dir + "/" + below); }
    std::string Shown(const std::string& below) const { return Utf8(Win(below)); }
};

struct Row {
    const char* name;
    std::function<void(const Paths&)> fault;
    ErrorRule errorAction;
    std::vector<int> answers;  // of the boxes, in order
    int result;
    DWORD bits;
    std::vector<std::string> lines;    // with a path below the folder after '@', shown as the walk shows it
    std::vector<std::string> removed;  // below the folder; a folder ends with "/"
    std::vector<std::string> kept;
    bool copied;  // the source's files were copied
};

// The line `text` + '@' + path + suffix, with the path shown.
std::string LineOf(const Paths& p, const std::string& line) {
    std::size_t at = line.find('@');
    std::size_t end = line.find(' ', at);
    std::string below = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    bool folder = !below.empty() && below.back() == '/';
    if (folder) below.pop_back();
    return line.substr(0, at) + p.Shown(below) + (folder ? "\\" : "") +
           (end == std::string::npos ? "" : line.substr(end));
}

const std::vector<std::string> AllStale = {"dst/stale", "dst/old/", "dst/old/x", "dst/old/deep/", "dst/old/deep/y",
                                           "dst/keep/stale"};

std::vector<Row> Rows() {
    return {
        {.name = "nothing fails", .fault = nullptr, .errorAction = Abort, .answers = {}, .result = 1, .bits = 0,
         .lines = {}, .removed = AllStale, .kept = {}, .copied = true},
        {.name = "the destination cannot be listed, continue",
         .fault = [](const Paths& p) {
             SeamFail(SeamCall::FindFirstFileW, ERROR_ACCESS_DENIED, 1, p.Win("dst") + u"\\*.*");
         },
         .errorAction = Continue, .answers = {}, .result = 1, .bits = AccessDenied,
         .lines = {"Access denied: @dst/ - directory skipped"}, .removed = {"dst/keep/stale"},
         .kept = {"dst/stale", "dst/old/x", "dst/old/deep/y"}, .copied = true},
        {.name = "the destination cannot be listed, abort",
         .fault = [](const Paths& p) {
             SeamFail(SeamCall::FindFirstFileW, ERROR_ACCESS_DENIED, 1, p.Win("dst") + u"\\*.*");
         },
         .errorAction = Abort, .answers = {}, .result = 0, .bits = AccessDenied,
         .lines = {"Access denied: @dst/ - operation aborted"}, .removed = {},
         .kept = {"dst/stale", "dst/old/x", "dst/keep/stale"}, .copied = false},
        // The listing of the source's root ends with its last entry; the
        // next one of a listing is that of the destination.
        {.name = "the listing of the destination ends early",
         .fault = [](const Paths& p) {
             SeamFail(SeamCall::FindNextFileW, ERROR_PATH_NOT_FOUND,
                      static_cast<unsigned>(ListedEntries(p.dir + "/src") + 1));
         },
         .errorAction = Continue, .answers = {}, .result = 1, .bits = NotFound,
         .lines = {"File, directory or path not found: @dst/ - directory skipped"}, .removed = {"dst/keep/stale"},
         .kept = {"dst/stale", "dst/old/x"}, .copied = true},
        {.name = "the listing of the source ends early",
         .fault = [](const Paths&) { SeamFail(SeamCall::FindNextFileW, ERROR_PATH_NOT_FOUND, 1); },
         .errorAction = Continue, .answers = {}, .result = 1, .bits = NotFound,
         .lines = {"File, directory or path not found: @src/ - directory skipped"}, .removed = {"dst/keep/stale"},
         .kept = {"dst/stale", "dst/old/x"}, .copied = false},
        {.name = "the source holds nothing at all",
         .fault = [](const Paths& p) {
             SeamFail(SeamCall::FindFirstFileW, ERROR_FILE_NOT_FOUND, 1, p.Win("src") + u"\\*.*");
         },
         .errorAction = Abort, .answers = {}, .result = 1, .bits = 0, .lines = {"Removed: @dst/keep/"},
         .removed = AllStale, .kept = {}, .copied = false},
        {.name = "a folder that is not empty when it is removed, continue",
         .fault = [](const Paths& p) {
             SeamFail(SeamCall::RemoveDirectoryW, ERROR_DIR_NOT_EMPTY, 1, p.Win("dst/old"));
         },
         .errorAction = Continue, .answers = {}, .result = 1, .bits = AccessDenied,
         .lines = {"Directory is not empty: @dst/old/ - directory skipped"},
         .removed = {"dst/stale", "dst/old/x", "dst/old/deep/", "dst/keep/stale"}, .kept = {"dst/old/"},
         .copied = true},
        {.name = "a folder that is not empty when it is removed, abort",
         .fault = [](const Paths& p) {
             SeamFail(SeamCall::RemoveDirectoryW, ERROR_DIR_NOT_EMPTY, 1, p.Win("dst/old"));
         },
         .errorAction = Abort, .answers = {}, .result = 0, .bits = AccessDenied,
         .lines = {"Directory is not empty: @dst/old/ - operation aborted"}, .removed = {"dst/old/x"},
         .kept = {"dst/old/", "dst/keep/stale"}, .copied = false},
        // A file inside a stale folder stays: so does the folder, without a
        // try to remove it.
        {.name = "a file in a stale folder that cannot be removed",
         .fault = [](const Paths& p) { SeamFail(SeamCall::DeleteFileW, ERROR_ACCESS_DENIED, 1, p.Win("dst/old/x")); },
         .errorAction = Continue, .answers = {}, .result = 1, .bits = AccessDenied,
         .lines = {"Access denied: @dst/old/x - file skipped"},
         .removed = {"dst/stale", "dst/old/deep/", "dst/keep/stale"}, .kept = {"dst/old/x"}, .copied = true},
        {.name = "a stale folder that cannot be looked at",
         .fault = [](const Paths& p) { SeamFail(SeamCall::CreateFile2, ERROR_ACCESS_DENIED, 1, p.Win("dst/old")); },
         .errorAction = Continue, .answers = {}, .result = 1, .bits = AccessDenied,
         .lines = {"Access denied: @dst/old/ - directory skipped"}, .removed = {"dst/stale", "dst/keep/stale"},
         .kept = {"dst/old/x", "dst/old/deep/y"}, .copied = true},
        {.name = "a failed removal, OK in the box",
         .fault = [](const Paths& p) { SeamFail(SeamCall::DeleteFileW, ERROR_ACCESS_DENIED, 1, p.Win("dst/stale")); },
         .errorAction = Interactive, .answers = {IDOK}, .result = 1, .bits = AccessDenied,
         .lines = {"Access denied: @dst/stale - file skipped"}, .removed = {"dst/old/", "dst/keep/stale"},
         .kept = {"dst/stale"}, .copied = true},
        {.name = "a failed removal, Cancel in the box",
         .fault = [](const Paths& p) { SeamFail(SeamCall::DeleteFileW, ERROR_ACCESS_DENIED, 1, p.Win("dst/stale")); },
         .errorAction = Interactive, .answers = {IDCANCEL}, .result = 0, .bits = AccessDenied,
         .lines = {"Access denied: @dst/stale - operation aborted"}, .removed = {},
         .kept = {"dst/stale", "dst/keep/stale"}, .copied = false},
    };
}

TEST(CopyMirror, EveryFailureUnderEachPolicy) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        Paths p{dir.path()};
        for (const char* folder : {"src", "src/keep", "dst", "dst/old", "dst/old/deep", "dst/keep"})
            ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
        for (const char* file : {"src/f", "src/keep/k", "dst/stale", "dst/old/x", "dst/old/deep/y", "dst/keep/stale"})
            WriteFileBytes(dir / file, file);

        std::string out;
        int result;
        DWORD bits;
        std::vector<SeamBox> boxes;
        {
            RunStateScope state;
            StdoutCapture capture(StdoutCapture::File);
            RunSettings.mirror = true;
            RunSettings.language = English;
            RunSettings.errorAction = row.errorAction;
            ASSERT_EQ(OpenOutput(), 1);
            SeamAnswerBoxes(row.answers);
            if (row.fault) row.fault(p);
            std::u16string pattern = p.Win("src") + u"\\*.*";
            std::u16string destination = p.Win("dst") + u"\\";
            result = WalkTreeTwice(pattern.c_str(), destination.c_str(), CopyFiles);
            bits = RunStatus;
            boxes = SeamBoxes();
            out = capture.Finish();
        }
        EXPECT_EQ(result, row.result) << out;
        EXPECT_EQ(bits, row.bits) << out;
        for (const std::string& line : row.lines)
            EXPECT_NE(out.find(LineOf(p, line) + "\n"), std::string::npos) << line << "\n" << out;
        for (const std::string& item : row.removed) {
            EXPECT_FALSE(Exists(dir / item)) << item;
            EXPECT_NE(out.find(LineOf(p, "Removed: @" + item) + "\n"), std::string::npos) << item << "\n" << out;
        }
        for (const std::string& item : row.kept) {
            EXPECT_TRUE(Exists(dir / item)) << item;
            EXPECT_EQ(out.find(LineOf(p, "Removed: @" + item) + "\n"), std::string::npos) << item << "\n" << out;
        }
        EXPECT_EQ(Exists(dir / "dst/f"), row.copied) << out;
        // A folder whose contents did not all go is not tried.
        bool notEmpty = false;
        for (const std::string& line : row.lines) notEmpty = notEmpty || line.find("not empty") != std::string::npos;
        EXPECT_EQ(out.find("not empty") != std::string::npos, notEmpty) << out;
        // A box for the failure in the box rows, none otherwise.
        ASSERT_EQ(boxes.size(), row.answers.size());
        for (const SeamBox& box : boxes) {
            EXPECT_EQ(box.style, static_cast<UINT>(MB_OKCANCEL | MB_ICONWARNING));
            EXPECT_EQ(box.text, "Access denied:\n" + p.Shown("dst/stale"));
        }
    }
}

}  // namespace
}  // namespace aclone::test
