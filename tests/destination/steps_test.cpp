// The steps that write the destination, under -n: each answers as the step
// would, makes no system call that writes, leaves both trees as they were
// (every item's inode, mode, links, size, modification and change times),
// and notes what the later looks of the run find: a folder or file made, a
// name removed.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "destination/destination.h"
#include "platform/posix/posix.h"
#include "state/dryrun.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// What a change of an item changes: its change time above all.
using ItemState = std::tuple<ino_t, mode_t, nlink_t, off_t, long, long, long, long>;
std::map<std::string, ItemState>* snapshot = nullptr;

int Note(const char* path, const struct stat* st, int, FTW*) {
    (*snapshot)[path] = ItemState{st->st_ino,         st->st_mode,         st->st_nlink,       st->st_size,
                                  st->st_mtim.tv_sec, st->st_mtim.tv_nsec, st->st_ctim.tv_sec, st->st_ctim.tv_nsec};
    return 0;
}

std::map<std::string, ItemState> Snapshot(const std::string& root) {
    std::map<std::string, ItemState> items;
    snapshot = &items;
    EXPECT_EQ(nftw(root.c_str(), Note, 16, FTW_PHYS), 0) << root;
    snapshot = nullptr;
    return items;
}

// The uses of the layer's writing system calls, but for its opens, which
// read the source as well (an open that made an item would show in the
// trees).
unsigned WritingSystemCalls() {
    unsigned uses = 0;
    for (int call = 0; call < static_cast<int>(SeamSystemCall::Count); ++call) {
        SeamSystemCall used = static_cast<SeamSystemCall>(call);
        if (used != SeamSystemCall::Openat && used != SeamSystemCall::Openat2 && !posix::OnlyReads(used))
            uses += SeamSystemCallUses(used);
    }
    return uses;
}

bool NeverTheLog(const WCHAR*) {
    return false;
}

bool AlwaysTheLog(const WCHAR*) {
    return true;
}

struct Case {
    const char* what;
    // The step, given the Win32 forms of the two run folders (no last
    // backslash).
    std::function<BOOL(const std::u16string& src, const std::u16string& dst)> step;
    BOOL result;
    DWORD error;        // the last error where it fails
    const char* asked;  // a destination item asked of DestinationAttributes after the step (below dst)
    DWORD found;        // what it answers (INVALID_FILE_ATTRIBUTES: not there, 2; AsOnDisk)
};

// DestinationAttributes answers as the file system does: nothing noted.
constexpr DWORD AsOnDisk = 0xFFFFFFFE;

TEST(DestinationSteps, UnderADryRunEachStepWritesNothingAndNotesWhatTheRunLooksAtLater) {
    FILETIME time = {.dwLowDateTime = 0x12345678, .dwHighDateTime = 0x01d00000};
    char descriptor[64] = {};
    const Case cases[] = {
        {"a folder made",
         [](auto& s, auto& d) { return MakeDestinationFolder((s + u"\\d").c_str(), (d + u"\\new").c_str()); }, TRUE, 0,
         "new", FILE_ATTRIBUTE_DIRECTORY},
        {"nothing in a folder made",
         [](auto& s, auto& d) { return MakeDestinationFolder((s + u"\\d").c_str(), (d + u"\\new").c_str()); }, TRUE, 0,
         "new/f", INVALID_FILE_ATTRIBUTES},
        {"a file copied to a free name",
         [](auto& s, auto& d) {
             return CopyOrExamineFile((s + u"\\f").c_str(), (d + u"\\copy").c_str(), INVALID_FILE_ATTRIBUTES,
                                      NeverTheLog);
         },
         TRUE, 0, "copy", FILE_ATTRIBUTE_NORMAL},
        {"a file copied over a link",
         [](auto& s, auto& d) {
             return CopyOrExamineFile((s + u"\\f").c_str(), (d + u"\\link").c_str(), FILE_ATTRIBUTE_REPARSE_POINT,
                                      NeverTheLog);
         },
         TRUE, 0, "link", FILE_ATTRIBUTE_NORMAL},
        {"a file copied over the run's log",
         [](auto& s, auto& d) {
             return CopyOrExamineFile((s + u"\\f").c_str(), (d + u"\\old").c_str(), FILE_ATTRIBUTE_ARCHIVE,
                                      AlwaysTheLog);
         },
         FALSE, ERROR_SHARING_VIOLATION, "old", AsOnDisk},
        {"a source that is not there",
         [](auto& s, auto& d) {
             return CopyOrExamineFile((s + u"\\gone").c_str(), (d + u"\\copy").c_str(), INVALID_FILE_ATTRIBUTES,
                                      NeverTheLog);
         },
         FALSE, ERROR_FILE_NOT_FOUND, "copy", INVALID_FILE_ATTRIBUTES},
        {"a second name",
         [](auto&, auto& d) { return MakeSecondName((d + u"\\second").c_str(), (d + u"\\old").c_str()); }, TRUE, 0,
         "second", FILE_ATTRIBUTE_NORMAL},
        {"a name put in place",
         [](auto&, auto& d) { return PutInPlace((d + u"\\old").c_str(), (d + u"\\other").c_str()); }, TRUE, 0, "other",
         INVALID_FILE_ATTRIBUTES},
        {"a removal", [](auto&, auto& d) { return RemoveDestinationItem((d + u"\\old").c_str(), false, false); }, TRUE,
         0, "old", AsOnDisk},
        {"a removal of a name the source has as another kind",
         [](auto&, auto& d) { return RemoveDestinationItem((d + u"\\folder").c_str(), true, true); }, TRUE, 0, "folder",
         INVALID_FILE_ATTRIBUTES},
        {"attributes",
         [](auto&, auto& d) { return SetDestinationAttributes((d + u"\\old").c_str(), FILE_ATTRIBUTE_READONLY); }, TRUE,
         0, "old", AsOnDisk},
        {"compression",
         [](auto&, auto& d) { return GiveCompression((d + u"\\old").c_str(), COMPRESSION_FORMAT_DEFAULT); }, TRUE, 0,
         "old", AsOnDisk},
        {"user attributes",
         [](auto& s, auto& d) { return GiveUserAttributes((s + u"\\f").c_str(), (d + u"\\old").c_str()); }, TRUE, 0,
         "old", AsOnDisk},
        {"a folder's times", [&](auto&, auto& d) { return SetFolderTimes((d + u"\\folder").c_str(), &time, &time); },
         TRUE, 0, "folder", AsOnDisk},
        {"the times of a link where the folder was",
         [&](auto&, auto& d) { return SetFolderTimes((d + u"\\link").c_str(), &time, &time); }, FALSE,
         ERROR_PATH_NOT_FOUND, "link", AsOnDisk},
        {"security",
         [&](auto&, auto& d) {
             return SetDestinationSecurity((d + u"\\old").c_str(),
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor);
         },
         TRUE, 0, "old", AsOnDisk},
        {"the flush", [](auto&, auto& d) { bool opened = false;
             return FlushDestinationFolder(d.c_str(), &opened); }, TRUE, 0, "old", AsOnDisk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        WriteFileBytes(src + "/f", "data");
        ASSERT_EQ(mkdir((src + "/d").c_str(), 0750), 0);
        WriteFileBytes(dst + "/old", "old");
        ASSERT_EQ(mkdir((dst + "/folder").c_str(), 0700), 0);
        ASSERT_EQ(symlink("old", (dst + "/link").c_str()), 0);
        auto before = std::make_pair(Snapshot(src), Snapshot(dst));

        RunStateScope state;
        RunSettings.dryRun = true;
        std::u16string from = WinPath(src);
        std::u16string to = WinPath(dst);
        OpenRunFolders((from + u"\\*.*").c_str(), (to + u"\\").c_str());
        SeamCountUses();
        SetLastError(ERROR_SUCCESS);
        BOOL result = c.step(from, to);
        DWORD error = GetLastError();
        EXPECT_EQ(WritingSystemCalls(), 0u);
        EXPECT_EQ(result, c.result);
        if (!c.result) {
            EXPECT_EQ(error, c.error);
        }
        std::string asked = c.asked;
        for (char& ch : asked)
            if (ch == '/') ch = '\\';
        std::u16string item = to + u"\\" + std::u16string(asked.begin(), asked.end());
        DWORD found = DestinationAttributes(item.c_str());
        DWORD code = GetLastError();
        EXPECT_EQ(found, c.found == AsOnDisk ? GetFileAttributesW(item.c_str()) : c.found) << c.asked;
        if (found == INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(code, DWORD{ERROR_FILE_NOT_FOUND}) << c.asked;
        }
        SeamReset();
        CloseRunFolders();
        ForgetDryRun();
        EXPECT_EQ(Snapshot(src), before.first);
        EXPECT_EQ(Snapshot(dst), before.second);
    }
}

// Files are announced ahead to workers only where the run copies them, and
// copies more than one at a time.
TEST(DestinationSteps, FilesAreCopiedAheadOnlyByARunThatWrites) {
    struct {
        bool dryRun;
        unsigned char workers;
        bool ahead;
    } const cases[] = {{false, 4, true}, {false, 1, false}, {true, 4, false}, {true, 1, false}};
    for (const auto& c : cases) {
        RunStateScope state;
        RunSettings.dryRun = c.dryRun;
        RunSettings.workers = c.workers;
        EXPECT_EQ(CopiesAhead(), c.ahead) << "dry run " << c.dryRun << ", workers " << int{c.workers};
    }
}

}  // namespace
}  // namespace aclone::test
