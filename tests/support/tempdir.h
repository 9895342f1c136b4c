// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aclone::test {

struct TempDir {
    // Creates a new folder under `base` (default: $TMPDIR or /tmp).
    explicit TempDir(const std::string& base = std::string());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

// The two folders of a run of the program, made new and empty (mode 0755)
// in a temporary folder: dir/src and dir/dst.
//     TempDir dir;
//     auto [src, dst] = MakeRunFolders(dir);
struct RunFolders {
    std::string src;
    std::string dst;
};
RunFolders MakeRunFolders(const TempDir& dir);

// Removes a tree without following links (like rm -rf).
void RemoveTree(const std::string& path);
// Writes `data` into a new or truncated file.
void WriteFileBytes(const std::string& path, const std::string& data);
// The whole content of a file, or "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// Compares what a file holds with what it should hold (another file's
// bytes, or the data written): on a difference it shows the two sizes, the
// first offset that differs and a few bytes on each side of it in hex, so
// that a large or binary content is never printed whole; short text is
// shown as it is. Used as
//     EXPECT_SAME_BYTES(ReadFileBytes(copy), ReadFileBytes(source)) << name;
::testing::AssertionResult SameBytes(const char* actualText, const char* expectedText, const std::string& actual,
                                     const std::string& expected);
#define EXPECT_SAME_BYTES(actual, expected) EXPECT_PRED_FORMAT2(::aclone::test::SameBytes, actual, expected)

// One entry of a folder: its name and whether it is a real folder (a link
// to a folder is not).
struct Entry {
    std::string name;
    bool folder;
};
// A folder's entries in the order the file system lists them, without "."
// and "..".
std::vector<Entry> Entries(const std::string& folder);

// The file system's compression flag of an item (opened without following
// a link, never blocking); false when it cannot be read.
bool HasCompressionFlag(const std::string& path);
// Sets the compression flag of a file or folder; a failure fails the test.
void SetCompressionFlag(const std::string& path);

// Milliseconds of the monotonic clock, for timeouts.
long long NowMs();

}  // namespace aclone::test
