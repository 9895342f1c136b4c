/*
 * Gives tests real folders and files to work on, and reports what a run left in them. TempDir
 * makes a uniquely named folder and its destructor passes it to RemoveTree, which walks down and
 * up through descriptors and lets EmptyOfAllButAFolder clear each level. Failures are told in
 * different ways: TempDir and WriteFileBytes throw, MakeRunFolders and SetCompressionFlag record a
 * test failure, while removing, listing and reading stay silent. SameBytes turns two contents into
 * a short report through HexLine.
 */
#include "support/tempdir.h"

#include "platform/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace aclone::test {

TempDir::TempDir(const std::string& base) {
    std::string root = base;
    if (root.empty()) {
        const char* t = std::getenv("TMPDIR");
        root = t && *t ? t : "/tmp";
    }
    std::string tmpl = root + "/aclone-test-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs a writable copy that ends
    // in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + root);
    path_ = buf.data();
    // mkdtemp creates the folder with mode 0700; this lets other users list and enter it as well.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

RunFolders MakeRunFolders(const TempDir& dir) {
    RunFolders folders = {dir / "src", dir / "dst"};
    for (const std::string& folder : {folders.src, folders.dst})
        if (mkdir(folder.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << folder << ": " << std::strerror(errno);
    return folders;
}

namespace {

// The first entry of the folder `fd` that is a folder still to be
// entered (not among `kept`, the folders that could not be removed),
// after every other entry is removed; "" when none is left.
std::string EmptyOfAllButAFolder(int fd, const std::set<std::pair<dev_t, ino_t>>& kept) {
    // closedir also closes the descriptor it reads from, so the listing works on a duplicate and
    // the caller's `fd` stays open.
    int listing = dup(fd);
    DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
    if (folder == nullptr) {
        if (listing >= 0) close(listing);
        return "";
    }
    std::string next;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Without following links, a link to a folder counts as a plain entry: the link is removed
        // and its target is left alone.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            // Plain entries go in this same pass, and only the first folder is remembered. Its
            // siblings are found when the walk comes back up and lists this level again.
            unlinkat(fd, name.c_str(), 0);
        } else if (next.empty() && kept.count({st.st_dev, st.st_ino}) == 0) {
            next = name;
        }
    }
    closedir(folder);
    return next;
}

}  // namespace

void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    // Through descriptors, a folder at a time and without a call per level:
    // a tree deeper than any path the system takes goes as well. Each
    // folder is made writable and searchable again before it is emptied.
    chmod(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> names;  // the folders entered below `path`
    // Device and inode of each folder that could not be removed. Without this set, the listing of
    // its parent would offer the same folder again and the walk would never end.
    std::set<std::pair<dev_t, ino_t>> kept;
    for (;;) {
        std::string next = EmptyOfAllButAFolder(fd, kept);
        if (!next.empty()) {
            fchmodat(fd, next.c_str(), 0700, 0);
            int below = openat(fd, next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below >= 0) {
                // Only the current level stays open, so the depth of the tree does not use up
                // descriptors.
                close(fd);
                fd = below;
                names.push_back(next);
                continue;
            }
            if (unlinkat(fd, next.c_str(), AT_REMOVEDIR) != 0 &&
                fstatat(fd, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                kept.insert({st.st_dev, st.st_ino});
            continue;
        }
        // Back at the top folder with nothing left to enter; it has no name in `names` and is
        // removed by its path after the loop.
        if (names.empty()) break;
        // Climbs one level. For path/a/b, `names` holds a and b when b is empty: its parent is
        // opened through "..", b is removed from there by name, and the fresh descriptor lists a
        // from its start.
        int above = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat own;
        // The identity has to be read while the folder is still open, as it is needed only if the
        // removal below fails.
        bool known = fstat(fd, &own) == 0;
        close(fd);
        if (above < 0) return;
        if (unlinkat(above, names.back().c_str(), AT_REMOVEDIR) != 0 && known) kept.insert({own.st_dev, own.st_ino});
        names.pop_back();
        fd = above;
    }
    close(fd);
    rmdir(path.c_str());
}

void WriteFileBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open is caught here too, since the stream then already carries its fail bit.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
    // A log the program in this process writes: what it holds in its buffer
    // first.
    posix::FlushWrittenFiles();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

// Text short enough and plain enough to be shown whole.
bool ShownWhole(const std::string& data) {
    if (data.size() > 160) return false;
    // Bytes from 0x80 up pass the test, so UTF-8 text is shown as text; other control characters
    // than line feed, tab and carriage return call for hex.
    for (unsigned char c : data)
        if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
    return true;
}

// One line: 16 bytes of `data` from `from` (fewer at its end) in hex.
std::string HexLine(const char* which, const std::string& data, std::size_t from) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "  %s %08zx:", which, from);
    std::string out(line, static_cast<std::size_t>(n));
    for (std::size_t i = from; i < from + 16 && i < data.size(); ++i) {
        std::snprintf(line, sizeof line, " %02x", static_cast<unsigned char>(data[i]));
        out += line;
    }
    // A line that starts at or past the end has no bytes to show, which tells a shorter content
    // from a differing one.
    if (from >= data.size()) out += " (end)";
    return out + "\n";
}

}  // namespace

::testing::AssertionResult SameBytes(const char* actualText, const char* expectedText, const std::string& actual,
                                     const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << actualText << " differs from " << expectedText << "\n";
    if (ShownWhole(actual) && ShownWhole(expected)) {
        failure << "  " << ::testing::PrintToString(actual) << "\n  " << ::testing::PrintToString(expected) << "\n";
        return failure;
    }
    // When one content is the beginning of the other, this stops at the length of the shorter.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    failure << "  " << actual.size() << " bytes against " << expected.size() << ", the first difference at offset "
            << at << ":\n";
    // Starts one full line of 16 before the line with the difference. For offset 37, (37 - 16)
    // rounded down to 16 gives 16, and the loop shows the lines at 16, 32 and 48, the last one
    // below 54, as far as the longer content reaches.
    std::size_t from = at < 16 ? 0 : (at - 16) & ~static_cast<std::size_t>(15);
    for (std::size_t line = from; line < at + 17 && line <= std::max(actual.size(), expected.size()); line += 16)
        failure << HexLine("is    ", actual, line) << HexLine("wanted", expected, line);
    return failure;
}

std::vector<Entry> Entries(const std::string& folder) {
    std::vector<Entry> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // An entry that vanishes before lstat is still listed, as not a folder.
        out.push_back({name, lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)});
    }
    closedir(d);
    return out;
}

bool HasCompressionFlag(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait; with O_NOFOLLOW, a link
    // fails to open and reads as not compressed.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool on = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL) != 0;
    close(fd);
    return on;
}

void SetCompressionFlag(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ADD_FAILURE() << "cannot read the flags of " << path;
    } else {
        // The flags are written back as a whole, so the bit is added to those just read; setting
        // it alone would clear the others.
        flags |= FS_COMPR_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) ADD_FAILURE() << "cannot set compression on " << path;
    }
    close(fd);
}

long long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication. 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace aclone::test
