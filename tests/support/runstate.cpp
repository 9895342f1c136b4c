/*
 * Lets a test run the program's operations inside its own process. A RunStateScope clears the
 * seam, the run state and the layer state on entry, and on exit frees what the state still holds.
 * RunCounted puts a whole RunMain inside such a scope, so runs share the globals but not their
 * contents. StdoutCapture swaps descriptor 1 for a pipe or a file and restores it once, in Finish.
 */
#include "support/runstate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "main/run.h"
#include "main/switches.h"
#include "output/output.h"
#include "platform/posix/posix.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {

namespace {

// Frees first and resets last, because the handle and the pointers are read out of the very state
// that is reset.
void ReleaseRunState() {
    if (OutputChannel.logHandle != INVALID_HANDLE_VALUE) CloseHandle(OutputChannel.logHandle);
    for (void* block : {static_cast<void*>(SourcePattern), static_cast<void*>(DestinationFolder),
                        static_cast<void*>(LogPath), static_cast<void*>(OutputChannel.oemBuffer), WorkBufferA,
                        WorkBufferB})
        if (block != nullptr) FreeMemory(block);
    ForgetExcludedPatterns();
    ResetRunState();
    posix::ResetLayerState();
}

}  // namespace

RunStateScope::RunStateScope(bool workBuffers) {
    SeamReset();
    ResetRunState();
    posix::ResetLayerState();
    if (workBuffers) {
        WorkBufferA = std::malloc(WorkBufferBytes);
        WorkBufferB = std::malloc(WorkBufferBytes);
    }
}

RunStateScope::~RunStateScope() {
    // Disarmed before the release, so that no armed fault reaches the calls the release makes.
    SeamReset();
    ReleaseRunState();
}

StdoutCapture::StdoutCapture(Kind kind) : kind_(kind) {
    // Text buffered before the capture must leave for the old output now, or it would turn up in
    // the captured bytes.
    std::fflush(stdout);
    saved_ = dup(1);
    int target;
    if (kind == Pipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        readEnd_ = fds[0];
        target = fds[1];
        // The pipe is drained while the test writes: it holds only so much, and a writer facing a
        // full pipe would block.
        reader_ = std::thread([this] {
            char chunk[65536];
            for (;;) {
                ssize_t n = read(readEnd_, chunk, sizeof chunk);
                if (n > 0) {
                    data_.append(chunk, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    break;
                }
            }
        });
    } else {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/aclone-stdout-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        target = mkstemp(name.data());
        if (target < 0) throw std::runtime_error("mkstemp failed");
        file_ = name.data();
    }
    dup2(target, 1);
    // Leaves descriptor 1 as this process's write end, so that restoring it in Finish lets the
    // reader see the end.
    close(target);
}

std::string StdoutCapture::Finish() {
    if (finished_) return data_;
    finished_ = true;
    std::fflush(stdout);
    // For a pipe this also closes the write end. It must come before the join, which would
    // otherwise wait for a reader that never gets its end of file.
    dup2(saved_, 1);
    close(saved_);
    if (kind_ == Pipe) {
        reader_.join();
        close(readEnd_);
    } else {
        data_ = ReadFileBytes(file_);
        unlink(file_.c_str());
    }
    return data_;
}

StdoutCapture::~StdoutCapture() {
    Finish();
}

// Empty components are dropped: "//tmp/a/" gives "Z:\tmp\a". The root has no component at all and
// gets its backslash at the end.
std::u16string WinPath(const std::string& linuxPath) {
    std::u16string out = u"Z:";
    std::size_t start = 0;
    while (start <= linuxPath.size()) {
        std::size_t slash = linuxPath.find('/', start);
        if (slash == std::string::npos) slash = linuxPath.size();
        if (slash > start) {
            out += u'\\';
            std::size_t need = posix::DecodeBytes(linuxPath.data() + start, slash - start, nullptr, 0, true);
            std::u16string part(need, u'\0');
            posix::DecodeBytes(linuxPath.data() + start, slash - start, part.data(), need, true);
            out += part;
        }
        start = slash + 1;
    }
    if (out.size() == 2) out += u'\\';
    return out;
}

WCHAR* HeapPath(const std::u16string& path) {
    WCHAR* p = static_cast<WCHAR*>(std::malloc((path.size() + 1) * sizeof(WCHAR)));
    std::memcpy(p, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return p;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    posix::EncodeUnits(text.data(), text.size(), out, 0);
    return out;
}

DWORD RunCounted(std::vector<std::string> args, const std::function<void()>& before,
                 const std::function<void()>& after) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunStateScope state(false);
    SlashSwitches = false;
    // Must follow the scope, whose constructor resets the seam and would switch the counting off
    // again.
    SeamCountUses();
    if (before) before();
    DWORD status = RunMain(static_cast<int>(args.size()), argv.data());
    if (after) after();
    SeamReset();
    SlashSwitches = true;
    return status;
}

}  // namespace aclone::test
