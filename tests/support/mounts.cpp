/*
 * Gives a test a scratch file system of its own: a tmpfs mounted directly, or btrfs, ext4 or XFS
 * made in an image file and mounted through a loop device. The constructor goes through the steps
 * in order, and the first that fails leaves its reason and no mount. External programs run with a
 * time limit and with their output collected, which becomes part of the reason when one fails. The
 * destructor unmounts first and then removes the image and the folders, also after a preparation
 * that stopped halfway.
 */
#include "support/mounts.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>


namespace aclone::test {

namespace {

// stat follows links, so a link to a program counts. The check for a regular file is needed
// because folders usually carry the execute bit as well.
bool IsExecutable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The source device of the file system mounted at `mountPoint`, from the
// mount table of this process.
std::string MountedDevice(const std::string& mountPoint) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::string found;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point options ... - type source super-options
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        if (point != mountPoint) continue;
        // The number of optional fields before the dash varies, so the type and source are counted
        // from after it. From "50 29 7:0 / /tmp/a/mnt rw shared:1 - ext4 /dev/loop0 rw" the point
        // is /tmp/a/mnt and the source /dev/loop0.
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string type, source;
        tail >> type >> source;
        found = source;  // the last mount on that point is the visible one
    }
    return found;
}

}  // namespace

// A name with a slash is tested as it stands; any other is looked up in PATH and then in the usual
// system folders, since the sbin ones are often absent from a user's PATH. An empty result means
// not found.
std::string FindTool(const std::string& name) {
    if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : std::string();
    std::string dirs;
    if (const char* p = std::getenv("PATH")) dirs = p;
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    // With "a:b" the starts are 0 and 2; the last entry ends at the size, 3, and the next start,
    // 4, ends the loop.
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        // An empty entry, such as the one before the leading colon when PATH is unset, is passed
        // over and not taken as the current folder.
        if (!dir.empty() && IsExecutable(dir + "/" + name)) return dir + "/" + name;
        start = colon + 1;
    }
    return std::string();
}

// Returns the exit code of the tool, or -1 if it was not found, could not be started, ran out of
// time or died by a signal. argv must end with a null pointer. output may be null; it receives
// standard output and errors mixed, and stays untouched when the pipe or the fork fails.
int RunTool(const char* const* argv, std::string* output, int timeoutSeconds) {
    std::string program = FindTool(argv[0]);
    if (program.empty()) {
        if (output != nullptr) *output = std::string(argv[0]) + ": not found";
        return -1;
    }
    int pipeFds[2];
    // Close-on-exec drops the two original descriptors in the tool, while the copies made by dup2
    // stay open as 1 and 2.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    if (pid == 0) {
        setsid();  // no controlling terminal: a tool can never stop to ask
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        execv(program.c_str(), const_cast<char* const*>(argv));
        // Reached only when execv fails; the caller then sees 127 as the exit code.
        _exit(127);
    }
    // The parent must give up its own write end, or read would never report the end of the output
    // and the loop would run until the deadline.
    close(pipeFds[1]);
    std::string text;
    long long deadline = NowMs() + static_cast<long long>(timeoutSeconds) * 1000;
    bool killed = false;
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p = {pipeFds[0], POLLIN, 0};
        // Waits a second at most, then the deadline is looked at again: 2500 ms left gives a wait
        // of 1000, 300 left gives 300.
        int r = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buffer[4096];
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output != nullptr) *output = text;
    if (killed || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A failure is not thrown: ready_ stays false and reason_ is never empty then, so a test can skip
// with a text.
ScratchMount::ScratchMount(MountKind kind, std::uint64_t bytes, const std::string& options, unsigned inodes,
                           const std::vector<std::string>& mkfsOptions) {
    ready_ = Prepare(kind, bytes, options, inodes, mkfsOptions);
    if (!ready_ && reason_.empty()) reason_ = "the file system could not be mounted";
}

bool ScratchMount::Prepare(MountKind kind, std::uint64_t bytes, const std::string& options, unsigned inodes,
                           const std::vector<std::string>& mkfsOptions) {
    reason_ = WhyNotRoot("mounting a scratch file system needs root");
    if (!reason_.empty()) return false;
    // Stays null for tmpfs, which needs neither a tool nor a loop device, so both checks below are
    // passed over.
    const char* mkfs = kind == MountKind::Btrfs ? "mkfs.btrfs"
                       : kind == MountKind::Ext4 ? "mkfs.ext4"
                       : kind == MountKind::Xfs  ? "mkfs.xfs"
                                                 : nullptr;
    if (mkfs != nullptr) {
        if (FindTool(mkfs).empty()) {
            reason_ = std::string(mkfs) + " is not installed";
            return false;
        }
        if (access("/dev/loop-control", F_OK) != 0) {
            reason_ = "no loop device (/dev/loop-control is missing)";
            return false;
        }
    }
    // Zero asks for the default size of the kind; the shift by 20 counts in MiB, so 64u << 20 is
    // 67108864 bytes.
    if (bytes == 0)
        bytes = kind == MountKind::Btrfs  ? (256u << 20)
                : kind == MountKind::Ext4 ? (64u << 20)
                : kind == MountKind::Xfs  ? (320u << 20)
                                          : (16u << 20);

    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/aclone-mount-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
    // own NUL.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        reason_ = std::string("cannot make a temporary folder: ") + std::strerror(errno);
        return false;
    }
    folder_ = name.data();
    chmod(folder_.c_str(), 0755);  // an unprivileged test user must reach the mount point
    mountPoint_ = folder_ + "/mnt";
    if (mkdir(mountPoint_.c_str(), 0755) != 0) {
        reason_ = std::string("cannot make the mount point: ") + std::strerror(errno);
        return false;
    }

    std::string out;
    if (kind == MountKind::Tmpfs) {
        std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
        if (!options.empty()) data += "," + options;
        if (mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, data.c_str()) != 0) {
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return false;
        }
        mounted_ = true;
        return true;
    }

    image_ = folder_ + "/image";
    int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // ftruncate sets the length without writing data, so the image takes up disk space only as it
    // is filled.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        reason_ = std::string("cannot make the image file: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    // mkfsArgv keeps only pointers, so this string has to live until RunTool returns.
    std::string inodeCount = std::to_string(inodes);
    std::vector<const char*> mkfsArgv = {mkfs, "-q"};
    if (kind == MountKind::Ext4) {
        // -F accepts a plain file in place of a device. Turning the lazy options off has the
        // tables written now, so the kernel does not go on initialising them after the mount.
        mkfsArgv.insert(mkfsArgv.end(), {"-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"});
        if (inodes != 0) mkfsArgv.insert(mkfsArgv.end(), {"-N", inodeCount.c_str()});
    } else {
        mkfsArgv.push_back("-f");
    }
    for (const std::string& option : mkfsOptions) mkfsArgv.push_back(option.c_str());
    mkfsArgv.push_back(image_.c_str());
    mkfsArgv.push_back(nullptr);
    if (RunTool(mkfsArgv.data(), &out) != 0) {
        reason_ = std::string(mkfs) + " failed" + (kind == MountKind::Xfs ? " (xfsprogs)" : "") + ": " + out;
        return false;
    }
    // mount -o loop picks a free loop device and marks it to be detached
    // when the file system is unmounted.
    std::string mountOptions = "loop";
    if (!options.empty()) mountOptions += "," + options;
    const char* type = kind == MountKind::Btrfs ? "btrfs" : kind == MountKind::Xfs ? "xfs" : "ext4";
    const char* argv[] = {"mount", "-t", type, "-o", mountOptions.c_str(), image_.c_str(), mountPoint_.c_str(), nullptr};
    if (RunTool(argv, &out) != 0) {
        reason_ = "cannot mount the " + std::string(type) + " image through a loop device: " + out;
        return false;
    }
    mounted_ = true;
    // Only known after the mount, because mount itself chose the loop device.
    device_ = MountedDevice(mountPoint_);
    // Has to follow the mount: it now changes the root folder of the new file system, not the
    // folder covered by it.
    chmod(mountPoint_.c_str(), 0755);
    return true;
}

// Returns true when nothing was mounted or the unmount went through, and false when it had to be
// detached. mounted_ is cleared first, so a second call, such as the destructor's, does nothing.
bool ScratchMount::unmount() {
    if (!mounted_) return true;
    mounted_ = false;
    sync();
    bool clean = true;
    int tries = 0;
    while (umount2(mountPoint_.c_str(), 0) != 0) {
        // Only EBUSY is worth waiting for: 20 attempts with 19 pauses of 50 ms, about 950 ms in
        // all. Any other error goes straight to the detach.
        if (errno != EBUSY || ++tries >= 20) {
            // Still busy (a descriptor left open by a failed test): detach it
            // from the tree now; the kernel finishes when the last user goes.
            umount2(mountPoint_.c_str(), MNT_DETACH);
            clean = false;
            break;
        }
        usleep(50 * 1000);
    }
    // The loop device is normally freed with the mount; detach it in case it
    // was not marked so.
    if (!image_.empty()) {
        std::string out;
        // Lists the names of loop devices backed by this image, without a header, so the output
        // can be split at white space. The image must not be unlinked yet, as it is looked up by
        // its path.
        const char* list[] = {"losetup", "-n", "-O", "NAME", "-j", image_.c_str(), nullptr};
        if (RunTool(list, &out) == 0) {
            std::istringstream names(out);
            std::string loop;
            while (names >> loop) {
                const char* detach[] = {"losetup", "-d", loop.c_str(), nullptr};
                RunTool(detach, nullptr);
            }
        }
    }
    return clean;
}

ScratchMount::~ScratchMount() {
    unmount();
    if (!folder_.empty()) {
        // Remove only what is ours: the image and an empty mount point. If
        // the file system is still attached lazily, rmdir simply fails.
        if (!image_.empty()) unlink(image_.c_str());
        // The mount point goes first, since rmdir removes only an empty folder.
        rmdir(mountPoint_.c_str());
        rmdir(folder_.c_str());
    }
}

}  // namespace aclone::test
