// Files that replace others, copied ahead by the workers, on a real ext4
// volume: the first of them to be named flushes the volume once for all,
// and then asks each copy whether its own data was written. A copy whose
// data was not is dropped and copied in its turn, so the run still ends
// with every file whole; the file being named whose data was not fails on
// its own line, and keeps its old self.
//
// Each row is a real root run in this process; the wait for a copy's data
// fails through the layer's system-call table, at the use the row names
// (the first use is the file being named, the later ones the copies made
// ahead).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "main/run.h"
#include "platform/posix/posix.h"
#include "security/item_rights.h"
#include "state/settings.h"
#include "support/mounts.h"
#include "support/runstate.h"
#include "support/seam.h"

namespace aclone::test::faults {
namespace {

constexpr int Files = 12;

std::string NameOf(int i) {
    std::string name = "f";
    name += std::to_string(10 + i);
    return name;
}

struct FlushRow {
    const char* what;
    unsigned failedUse;  // of the wait for a copy's data
    DWORD status;        // of the run
    int oldFiles;        // files that keep their old data
};

const FlushRow FlushRows[] = {
    {.what = "a copy made ahead", .failedUse = 2, .status = 0, .oldFiles = 0},
    {.what = "the file being named", .failedUse = 1, .status = 0x800, .oldFiles = Files},
};

TEST(SharedFlush, ACopyWhoseDataWasNotWrittenIsNeverNamed) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    for (const FlushRow& row : FlushRows) {
        SCOPED_TRACE(row.what);
        ScratchMount volume(MountKind::Ext4);
        if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
        std::string src = volume / "src";
        std::string dst = volume / "dst";
        std::string log = volume / "run.log";
        Shell("mkdir " + Quoted(src) + " " + Quoted(dst));
        for (int i = 0; i < Files; ++i) {
            WriteFileBytes(dst + "/" + NameOf(i), "old " + NameOf(i));
            WriteFileBytes(src + "/" + NameOf(i), "new data of " + NameOf(i));
        }
        // The workers copy only files that have not changed for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        unsigned waits = 0;
        DWORD status = RunCounted(
            {"aclone", "-l:e", "-b:c", "-o:y", "-t:4", src, dst, ">" + log},
            [&] { SeamFailSystemCall(SeamSystemCall::SyncFileRange, EIO, row.failedUse); },
            [&] { waits = SeamSystemCallUses(SeamSystemCall::SyncFileRange); });
        std::string text = ReadFileBytes(log);
        EXPECT_GE(waits, row.failedUse) << "the volume was never flushed for many copies at once\n" << text;
        EXPECT_EQ(status, row.status) << text;
        int old = 0;
        for (int i = 0; i < Files; ++i) {
            std::string data = ReadFileBytes(dst + "/" + NameOf(i));
            if (data == "old " + NameOf(i))
                ++old;
            else
                EXPECT_EQ(data, "new data of " + NameOf(i)) << NameOf(i);
        }
        EXPECT_EQ(old, row.oldFiles) << text;
        if (row.status != 0) {
            EXPECT_TRUE(Contains(text, "System error 001117")) << text;
        }
        // Nothing but the files: no temporary name left.
        std::vector<std::string> names = Listing(dst);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(Files)) << text;
    }
}

// Files that replace others in many folders, made ahead across those
// folders: the volume is flushed once for a whole window of them, not once
// for each folder, and every file is whole at the end.
TEST(SharedFlush, OneFlushServesTheFilesReplacedInManyFolders) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    ScratchMount volume(MountKind::Ext4);
    if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
    constexpr int Folders = 6;
    std::string src = volume / "src";
    std::string dst = volume / "dst";
    std::string log = volume / "run.log";
    Shell("mkdir " + Quoted(src) + " " + Quoted(dst));
    for (int f = 0; f < Folders; ++f) {
        std::string folder = "/d" + std::to_string(f);
        Shell("mkdir " + Quoted(src + folder) + " " + Quoted(dst + folder));
        for (int i = 0; i < 4; ++i) {
            WriteFileBytes(dst + folder + "/" + NameOf(i), "old " + NameOf(i));
            WriteFileBytes(src + folder + "/" + NameOf(i), "new data of " + folder + NameOf(i));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unsigned flushes = 0;
    DWORD status = RunCounted({"aclone", "-l:e", "-b:c", "-o:y", "-t:4", src, dst, ">" + log}, nullptr,
                              [&] { flushes = SeamSystemCallUses(SeamSystemCall::Syncfs); });
    std::string text = ReadFileBytes(log);
    EXPECT_EQ(status, 0u) << text;
    EXPECT_GE(flushes, 1u) << text;
    EXPECT_LT(flushes, static_cast<unsigned>(Folders)) << "a flush for each folder\n" << text;
    for (int f = 0; f < Folders; ++f) {
        std::string folder = "/d" + std::to_string(f);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(ReadFileBytes(dst + folder + "/" + NameOf(i)), "new data of " + folder + NameOf(i));
        EXPECT_EQ(Listing(dst + folder).size(), 4u) << folder;
    }
}

}  // namespace
}  // namespace aclone::test::faults
