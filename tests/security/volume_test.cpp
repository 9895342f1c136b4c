// CheckVolume: the root derived from a path, every row of its refusals
// (the codes through the seam), the box in every mode, and the real root.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "security/security.h"
#include "state/settings.h"
#include "support/mounts.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// The expected root is checked from two sides: the failure is armed for that root alone, and the
// box has to print it. A drive path gives the letter, the colon and one backslash, even when the
// path is only "Z:". A network path keeps server and share, so \\server\share\Dir\Sub\*.* gives
// \\server\share\, and a missing last backslash is added.
TEST(CheckVolume, DerivesTheRootFromThePath) {
    struct Case {
        std::u16string path;
        std::u16string root;
    } cases[] = {
        {u"Z:\\Data\\Sub\\*.*", u"Z:\\"},
        {u"Z:\\", u"Z:\\"},
        {u"D:\\copy\\", u"D:\\"},
        {u"Z:", u"Z:\\"},
        {u"\\\\server\\share\\Dir\\", u"\\\\server\\share\\"},
        {u"\\\\server\\share\\Dir\\Sub\\*.*", u"\\\\server\\share\\"},
        {u"\\\\server\\share\\", u"\\\\server\\share\\"},
        {u"\\\\server\\share", u"\\\\server\\share\\"},
        {u"\\\\server", u"\\\\server\\"},
    };
    for (const Case& c : cases) {
        RunStateScope state;
        // With one language set the box holds a single text. The next test leaves the setting
        // alone and gets the English and the Russian text together.
        RunSettings.language = English;
        SeamAnswerBoxes({IDOK});
        // The call fails only when it is asked about exactly this root.
        SeamFail(SeamCall::GetVolumeInformationW, ERROR_FILE_NOT_FOUND, 1, c.root);
        // CheckVolume gets the buffer of this copy, so the comparison with c.path below would show
        // a write through the pointer.
        std::u16string path = c.path;
        EXPECT_EQ(CheckVolume(path.c_str()), 0) << Utf8(c.path);
        EXPECT_EQ(path, c.path) << "the path itself is not changed";
        // This has to be an ASSERT: the next line reads element 0, which does not exist when no
        // box was shown.
        ASSERT_EQ(SeamBoxes().size(), 1u) << Utf8(c.path);
        EXPECT_EQ(SeamBoxes()[0].text, "The specified volume not found:\n" + Utf8(c.root)) << Utf8(c.path);
    }
}

// Nine error codes under three error rules make 27 passes. The rule must make no difference:
// Continue and Abort show the same box as Interactive, and the result is 0 in each pass.
TEST(CheckVolume, RefusesEachFailureWithItsBoxAndBit) {
    struct Case {
        DWORD code;
        // Compared with the whole of RunStatus, so a second bit set beside the expected one fails
        // the case too.
        DWORD status;
        const char* english;  // the whole box text in English, ${R} for the root
        const char* russian;
    } cases[] = {
        {ERROR_FILE_NOT_FOUND, NotFound, "The specified volume not found:\n${R}", "Указанный том не обнаружен:\n${R}"},
        {ERROR_PATH_NOT_FOUND, NotFound, "The specified volume not found:\n${R}", "Указанный том не обнаружен:\n${R}"},
        {ERROR_BAD_NET_NAME, NotFound, "The specified volume not found:\n${R}", "Указанный том не обнаружен:\n${R}"},
        {ERROR_ACCESS_DENIED, AccessDenied, "Access denied:\n${R}", "Доступ запрещён:\n${R}"},
        {ERROR_NOT_ENOUGH_MEMORY, NoMemory, "Insufficient memory", "Недостаточно памяти для запуска программы"},
        {ERROR_INVALID_DRIVE, BadPath, "Invalid drive or another error in the path definition:\n${R}",
         "Недоступное устройство или другая ошибка в задании пути:\n${R}"},
        {ERROR_INVALID_NAME, BadPath, "Invalid drive or another error in the path definition:\n${R}",
         "Недоступное устройство или другая ошибка в задании пути:\n${R}"},
        {ERROR_SHARING_VIOLATION, VolumeError, "Error checking volume:\n${R}", "Ошибка при проверке тома:\n${R}"},
        {ERROR_GEN_FAILURE, VolumeError, "Error checking volume:\n${R}", "Ошибка при проверке тома:\n${R}"},
    };
    // Puts the root in place of the four characters ${R}: "Access denied:\n${R}" becomes "Access
    // denied:\nZ:\". The text about memory has no such mark and comes back unchanged.
    auto withRoot = [](std::string text) {
        std::string::size_type at = text.find("${R}");
        if (at != std::string::npos) text.replace(at, 4, "Z:\\");
        return text;
    };
    for (const Case& c : cases) {
        for (ErrorRule action : {Interactive, Continue, Abort}) {
            // The scope belongs inside both loops: the exact comparison of RunStatus below cannot
            // hold if a bit of an earlier pass is still set.
            RunStateScope state;
            RunSettings.errorAction = action;
            SeamAnswerBoxes({IDOK});
            // No root is named here, since this test is about the code and not about which volume
            // is asked.
            SeamFail(SeamCall::GetVolumeInformationW, c.code);
            EXPECT_EQ(CheckVolume(u"Z:\\Data\\*.*"), 0) << c.code;
            EXPECT_EQ(RunStatus, c.status) << c.code;
            ASSERT_EQ(SeamBoxes().size(), 1u) << "the box is shown in every mode: " << c.code << " " << int(action);
            EXPECT_EQ(SeamBoxes()[0].text, withRoot(c.english) + "\n\n" + withRoot(c.russian)) << c.code;
            // MB_OK is zero, so a style equal to MB_ICONERROR alone also means a box with just the
            // OK button.
            EXPECT_EQ(SeamBoxes()[0].style, static_cast<UINT>(MB_ICONERROR)) << c.code;
            EXPECT_EQ(SeamBoxes()[0].caption, "Aclone");
        }
    }
}

TEST(CheckVolume, AcceptsTheRealRootWithoutAWord) {
    // The Linux root of the machine that runs the tests: ext4 or btrfs keep
    // ACLs and the compression flag. Elsewhere this says what it has.
    RunStateScope state;
    SeamAnswerBoxes({});
    DWORD flags = 0;
    // Asks for the flags and nothing else; the label, serial number and file system name are
    // optional outputs, left null.
    ASSERT_TRUE(GetVolumeInformationW(u"Z:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    // Both flags have to be there. With ACLs but no compression the masked value differs from the
    // pair, and the skip leaves the test before CheckVolume is called.
    if ((flags & (FILE_PERSISTENT_ACLS | FILE_FILE_COMPRESSION)) != (FILE_PERSISTENT_ACLS | FILE_FILE_COMPRESSION))
        GTEST_SKIP() << "the root file system of this machine lacks ACLs or the compression flag";
    EXPECT_EQ(CheckVolume(u"Z:\\srv\\data\\*.*"), 1);
    EXPECT_EQ(RunStatus, 0u);
    EXPECT_TRUE(SeamBoxes().empty());
}

// The drive root is "/": a child makes a real file system its root (a
// private mount namespace and chroot) and checks a path there.
TEST(CheckVolume, TheFlagsOfARealRootDecide) {
    SKIP_UNLESS_ROOT("needs root for a private mount namespace and chroot");
    // No language is set in the child, so the box carries both texts, separated by an empty line.
    const std::string refused =
        "The specified volume is not an NTFS volume:\nZ:\\\n\nУказанный том не является томом NTFS:\nZ:\\";
    struct Case {
        const char* what;
        bool tmpfs;  // else a scratch image of `kind`
        // Not read when tmpfs is true, because no image is made for that case.
        MountKind kind;
        int result;
    } cases[] = {
        {"tmpfs: no compression flag", true, MountKind::Tmpfs, 0},
        {"btrfs", false, MountKind::Btrfs, 1},
        {"ext4", false, MountKind::Ext4, 1},
    };
    for (const Case& c : cases) {
        TempDir place;
        std::string root = place.path();
        std::unique_ptr<ScratchMount> volume;
        if (!c.tmpfs) {
            // Made before the fork, so the parent owns the image and unmounts it when this pass of
            // the loop ends.
            volume = std::make_unique<ScratchMount>(c.kind);
            if (!volume->ready()) {
                // A file system that cannot be made here is noted and passed over; the remaining
                // cases still run and the test can still succeed.
                std::cout << "[ note ] " << c.what << " left out: " << volume->skipReason() << "\n";
                continue;
            }
            root = volume->path();
        }
        pid_t pid = fork();
        // The child leaves only through _exit, which runs no destructors. Its copies of place and
        // volume therefore never unmount or delete what the parent still owns. A gtest failure in
        // the child would not reach the parent, so the outcome travels as the exit code: 10 to 12
        // for the preparation, 13 to 16 for the checks.
        if (pid == 0) {
            // A new namespace starts with the propagation of the old one. Without MS_PRIVATE on
            // the whole tree, a mount made below could spread to the namespace of the machine.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
            if (c.tmpfs && mount("aclone-test", root.c_str(), "tmpfs", 0, "size=4m") != 0) _exit(11);
            // chroot does not move the working directory, so chdir must follow, or the process
            // would still stand outside the new root.
            if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(12);
            RunStateScope state;
            SeamAnswerBoxes({});
            // The new file system is fresh and has no Data folder, so the answer must not depend
            // on the path being there.
            int result = CheckVolume(u"Z:\\Data\\Sub\\*.*");
            if (result != c.result) _exit(13);
            if (result == 1) _exit(RunStatus == 0 && SeamBoxes().empty() ? 0 : 14);
            if (RunStatus != NotNtfs) _exit(15);
            if (SeamBoxes().size() != 1 || SeamBoxes()[0].text != refused || SeamBoxes()[0].style != MB_ICONERROR)
                _exit(16);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child that crashed ended by a signal and has no exit code to read.
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    }
}

// The volume of each folder is examined: in a private mount namespace whose
// root (by chroot) is one real file system, another is mounted on a folder
// inside, and the check of a path decides by the file system that holds it.
TEST(CheckVolume, TheFileSystemThatHoldsTheFolderDecides) {
    SKIP_UNLESS_ROOT("needs root for a private mount namespace and chroot");
    auto refusal = [](const std::string& root) {
        return "The specified volume is not an NTFS volume:\n" + root + "\n\nУказанный том не является томом NTFS:\n" +
               root;
    };
    // In each case exactly one of the two file systems is tmpfs, the one that is refused. The
    // folder xyzzy only shares its first letters with the mount point xyz: matching bare text
    // without the separator would put it on the tmpfs, while it really lies on the ext4 root.
    struct Case {
        const char* what;
        MountKind root;   // the file system at "/"
        MountKind inner;  // mounted on /tmp/xyz
        std::u16string path;
        const char* refusedRoot;  // null: accepted
    } cases[] = {
        {"a tmpfs destination under an ext4 root", MountKind::Ext4, MountKind::Tmpfs, u"Z:\\tmp\\xyz\\dst\\",
         "Z:\\tmp\\xyz\\"},
        {"a tmpfs mount point itself", MountKind::Ext4, MountKind::Tmpfs, u"Z:\\tmp\\xyz\\", "Z:\\tmp\\xyz\\"},
        {"a folder beside the tmpfs", MountKind::Ext4, MountKind::Tmpfs, u"Z:\\tmp\\xyzzy\\*.*", nullptr},
        {"ext4 under a tmpfs root", MountKind::Tmpfs, MountKind::Ext4, u"Z:\\tmp\\xyz\\Data\\*.*", nullptr},
        {"btrfs under a tmpfs root", MountKind::Tmpfs, MountKind::Btrfs, u"Z:\\tmp\\xyz\\Data\\", nullptr},
        {"the tmpfs root beside an ext4", MountKind::Tmpfs, MountKind::Ext4, u"Z:\\Data\\*.*", "Z:\\"},
    };
    for (const Case& c : cases) {
        // The images are made here; the tmpfs mounts only in the child.
        std::unique_ptr<ScratchMount> image;
        // Picks the one of the pair that is not tmpfs, so a single image serves as root or as
        // inner file system.
        MountKind kind = c.root != MountKind::Tmpfs ? c.root : c.inner;
        image = std::make_unique<ScratchMount>(kind);
        if (!image->ready()) {
            std::cout << "[ note ] " << c.what << " left out: " << image->skipReason() << "\n";
            continue;
        }
        TempDir place;
        std::string root = c.root == MountKind::Tmpfs ? place.path() : image->path();
        pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
            if (c.root == MountKind::Tmpfs && mount("aclone-test", root.c_str(), "tmpfs", 0, "size=4m") != 0) _exit(11);
            std::string inner = root + "/tmp/xyz";
            // The mount point is made inside the root file system, which is already in place. A
            // folder that exists is accepted.
            if ((mkdir((root + "/tmp").c_str(), 0755) != 0 && errno != EEXIST) ||
                (mkdir(inner.c_str(), 0755) != 0 && errno != EEXIST))
                _exit(12);
            // The parent has already mounted the image, so the bind shows the same file system in
            // a second place. It must come before chroot, after which the path of the image no
            // longer leads there.
            if (c.inner == MountKind::Tmpfs ? mount("aclone-test", inner.c_str(), "tmpfs", 0, "size=4m") != 0
                                            : mount(image->path().c_str(), inner.c_str(), nullptr, MS_BIND, nullptr) != 0)
                _exit(13);
            // The mount table of the new root is read from its /proc.
            if ((mkdir((root + "/proc").c_str(), 0755) != 0 && errno != EEXIST) ||
                mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0)
                _exit(14);
            if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(14);
            RunStateScope state;
            SeamAnswerBoxes({});
            int result = CheckVolume(c.path.c_str());
            if (c.refusedRoot == nullptr) _exit(result == 1 && RunStatus == 0 && SeamBoxes().empty() ? 0 : 15);
            if (result != 0 || RunStatus != NotNtfs) _exit(16);
            if (SeamBoxes().size() != 1 || SeamBoxes()[0].text != refusal(c.refusedRoot)) {
                // _exit does not flush streams, but std::cerr writes at once, so the wrong text is
                // still seen.
                std::cerr << c.what << ": " << (SeamBoxes().empty() ? std::string("no box") : SeamBoxes()[0].text) << "\n";
                _exit(17);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.what;
    }
}

TEST(CheckVolume, TheRootByTheTextWhenTheSystemCannotNameTheMountPoint) {
    RunStateScope state;
    RunSettings.language = English;
    SeamAnswerBoxes({IDOK});
    // This error is not the one reported: the box below names the failure of
    // GetVolumeInformationW, so failing to find the mount point only changes how the root is
    // derived.
    SeamFail(SeamCall::GetVolumePathNameW, ERROR_NOT_ENOUGH_MEMORY);
    // Z:\tmp\ would be the one asked about were it a mount point; the root
    // by the text is Z:\ in any case.
    SeamFail(SeamCall::GetVolumeInformationW, ERROR_FILE_NOT_FOUND, 1, u"Z:\\");
    EXPECT_EQ(CheckVolume(u"Z:\\tmp\\Data\\*.*"), 0);
    ASSERT_EQ(SeamBoxes().size(), 1u);
    EXPECT_EQ(SeamBoxes()[0].text, "The specified volume not found:\nZ:\\");
}

}  // namespace
}  // namespace aclone::test
