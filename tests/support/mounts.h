// Small real file systems for one test: a btrfs or ext4 image mounted
// through a loop device, or a tmpfs of a given size, each in a private
// temporary folder of its own.
//
//     ScratchMount volume(MountKind::Btrfs);
//     if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
//     std::string file = volume / "data.bin";
//
// The destructor unmounts, detaches the loop device and removes the folder,
// also after a failed assertion. Mounting needs root, a loop device (for the
// images) and the mkfs tool; when one is missing, ready() is false and
// skipReason() says which.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace aclone::test {

enum class MountKind { Btrfs, Ext4, Tmpfs, Xfs };

struct ScratchMount {
    // `bytes`: the size of the image or of the tmpfs; 0 picks a size that
    // the kind accepts (btrfs 256 MiB, ext4 64 MiB, tmpfs 16 MiB, XFS 320 MiB).
    // `options`: extra mount options ("compress=zstd", "nodev", ...).
    // `inodes`: for ext4, the number of inodes the image is made with (0:
    // what mkfs picks), for a file system that runs out of room for items.
    // `mkfsOptions`: extra arguments of the mkfs tool ("-O", "ea_inode" for
    // an ext4 that holds attribute values up to 64 KiB; "-I", "128" for one
    // with the least room for them).
    explicit ScratchMount(MountKind kind, std::uint64_t bytes = 0, const std::string& options = std::string(),
                          unsigned inodes = 0, const std::vector<std::string>& mkfsOptions = {});
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool ready() const { return ready_; }
    // Why the file system could not be made; empty when ready().
    const std::string& skipReason() const { return reason_; }
    // The mount point (owned by root, mode 0755).
    const std::string& path() const { return mountPoint_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return mountPoint_ + "/" + name; }
    // The loop device of an image ("/dev/loopN"); empty for a tmpfs.
    const std::string& device() const { return device_; }

    // Unmounts now (the destructor then does nothing more than clean up);
    // returns false when the file system stayed busy and was detached lazily.
    bool unmount();

   private:
    bool Prepare(MountKind kind, std::uint64_t bytes, const std::string& options, unsigned inodes,
                 const std::vector<std::string>& mkfsOptions);

    bool ready_ = false;
    bool mounted_ = false;
    std::string reason_;
    std::string folder_;      // the private temporary folder
    std::string image_;       // folder_/image, for a loop image
    std::string mountPoint_;  // folder_/mnt
    std::string device_;
};

// Runs a program (argv[0] searched in PATH and in /sbin, /usr/sbin) with
// standard input from /dev/null and no terminal; returns its exit status
// (-1 when it could not run or was killed after `timeoutSeconds`). Its
// standard output and error go to `output` when that is not null.
int RunTool(const char* const* argv, std::string* output = nullptr, int timeoutSeconds = 60);

// The path of a tool found in PATH, /sbin or /usr/sbin; empty when absent.
std::string FindTool(const std::string& name);

}  // namespace aclone::test
