// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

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

// Removes a tree without following links (like rm -rf).
void RemoveTree(const std::string& path);
// Writes `data` into a new or truncated file.
void WriteFileBytes(const std::string& path, const std::string& data);
// The whole content of a file, or "" when it cannot be read.
std::string ReadFileBytes(const std::string& path);

}  // namespace aclone::test
