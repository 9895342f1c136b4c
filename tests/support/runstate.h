// In-process runs of the program's own operations: the process-wide state of
// one run set up before a test and released after it, the standard output
// captured, Win32 paths of real Linux folders.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "state/buffers.h"
#include "state/memory.h"
#include "state/settings.h"

namespace aclone::test {

// Resets the run state, the layer's own state and the seam; with `workBuffers`, allocates the two
// work buffers as RunMain does. The destructor releases whatever the state
// then holds (log handle, paths, buffers) and resets it again.
struct RunStateScope {
    explicit RunStateScope(bool workBuffers = true);
    ~RunStateScope();
    RunStateScope(const RunStateScope&) = delete;
    RunStateScope& operator=(const RunStateScope&) = delete;
};

// A whole run of the program in this process, as RunMain runs it (its
// arguments as the shell gives them, "aclone" first, with '-' switches),
// with the uses of every call counted from its start: `before` acts right
// before it (arming a fault, say) and `after` right after it, while the
// faults and counts still stand; then the seam is reset. Its status.
DWORD RunCounted(std::vector<std::string> args, const std::function<void()>& before = nullptr,
                 const std::function<void()>& after = nullptr);

// Points the standard output (descriptor 1 and the stdout stream) at a pipe
// or at a new file until Finish(), which returns every byte written to it.
class StdoutCapture {
   public:
    enum Kind { Pipe, File };
    explicit StdoutCapture(Kind kind);
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    std::string Finish();

   private:
    Kind kind_;
    int saved_ = -1;
    int readEnd_ = -1;
    std::string file_;
    std::string data_;
    std::thread reader_;
    bool finished_ = false;
};

// The Win32 form of a Linux path: "Z:" + the path with "\" separators; the
// bytes decode as the layer decodes names.
std::u16string WinPath(const std::string& linuxPath);
// A heap copy (AllocateMemory) of a UTF-16 string, as the run paths are held.
WCHAR* HeapPath(const std::u16string& path);
// UTF-16 to UTF-8 (for reading back paths in test messages).
std::string Utf8(const std::u16string& text);

}  // namespace aclone::test
