/*
 * Gives tests real files to work on: temporary folders that remove themselves, whole-file reads
 * and writes, folder listings, compression flags and a clock for timeouts. A TempDir makes its
 * folder in the constructor and hands it to RemoveTree in the destructor, which also copes with
 * folders whose mode was restricted by a test. Setup problems either throw or are recorded as test
 * failures, while the reading helpers answer with an empty or false result. SameBytes explains a
 * difference between two contents without printing large data.
 */
#include "support/tempdir.h"

#include "platform/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <cstdlib>
#include <fstream>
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
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + root);
    path_ = buf.data();
    // mkdtemp makes the folder with mode 0700; chmod gives 0755 whatever the umask is.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    RemoveTree(path_);
}

namespace {
// Ignores failures and returns 0, because another value would stop the walk and leave the rest of
// the tree behind.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
    // Make a folder writable and searchable again before emptying it.
    struct stat st;
    // Uses lstat because chmod follows links: a link to a folder must not change the mode of its
    // target.
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) chmod(path, 0700);
    remove(path);
    return 0;
}
int OpenUp(const char* path, const struct stat* st, int, struct FTW*) {
    if (S_ISDIR(st->st_mode)) chmod(path, 0700);
    return 0;
}
}  // namespace

// A folder that already exists counts as a failure too, since the run must start with new ones.
// The failure is recorded and the names are still returned.
RunFolders MakeRunFolders(const TempDir& dir) {
    RunFolders folders = {dir / "src", dir / "dst"};
    for (const std::string& folder : {folders.src, folders.dst})
        if (mkdir(folder.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << folder << ": " << std::strerror(errno);
    return folders;
}

// Takes two walks: the first meets a folder before its contents and opens up its mode, the second
// goes depth first, since a folder can be removed only once it is empty. FTW_PHYS makes both treat
// a link as an item and not follow it.
void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    nftw(path.c_str(), OpenUp, 64, FTW_PHYS);
    nftw(path.c_str(), RemoveOne, 64, FTW_DEPTH | FTW_PHYS);
}

void WriteFileBytes(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
    // A log the program in this process writes: what it holds in its buffer
    // first.
    posix::FlushWrittenFiles();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // For a file that could not be opened this inserts nothing, so the result is "".
    s << in.rdbuf();
    return s.str();
}

namespace {

// Text short enough and plain enough to be shown whole.
bool ShownWhole(const std::string& data) {
    // Bytes from 0x80 up count as plain, so UTF-8 text passes; other control characters send the
    // text to the hex form.
    if (data.size() > 160) return false;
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
    // Marks the side that has no byte at this offset, as when one content is only the beginning of
    // the other.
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
    // When one content is the beginning of the other, this stops at the shorter size.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    failure << "  " << actual.size() << " bytes against " << expected.size() << ", the first difference at offset "
            << at << ":\n";
    // Starts at a multiple of 16, with some context before the difference. For at = 40, 40 - 16 =
    // 24 rounds down to 16, and the loop shows the lines at 16, 32 and 48, as 48 is below 57.
    std::size_t from = at < 16 ? 0 : (at - 16) & ~static_cast<std::size_t>(15);
    for (std::size_t line = from; line < at + 17 && line <= std::max(actual.size(), expected.size()); line += 16)
        failure << HexLine("is    ", actual, line) << HexLine("wanted", expected, line);
    return failure;
}

std::vector<Entry> Entries(const std::string& folder) {
    std::vector<Entry> out;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as an empty one.
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // lstat keeps a link to a folder from counting as a folder. An entry that vanished since
        // readdir is listed as no folder, and `st` is not looked at then.
        out.push_back({name, lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)});
    }
    closedir(d);
    return out;
}

bool HasCompressionFlag(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO without a writer from
    // holding up the test.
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
        // Added to the flags just read, so that the item keeps its others.
        flags |= FS_COMPR_FL;
        if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) ADD_FAILURE() << "cannot set compression on " << path;
    }
    close(fd);
}

// Only differences between two results mean anything. 12 s and 345678901 ns give 12345.
long long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace aclone::test
