// The end of a run by SIGINT, SIGTERM or SIGHUP: what the layer holds for
// the run is settled first (the log's buffered lines written, a named
// temporary item removed and its folder's mark with it, the folders made
// ahead of their turn removed), then the program
// ends by that very signal.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/posix.h"

namespace aclone::posix {

namespace {

// The named temporary item of the copy under way.
struct PendingItem {
    volatile sig_atomic_t armed = 0;
    int folder = -1;
    char name[4096];
};
PendingItem pending;

void EndBySignal(int signal) {
    EraseTerminalLine();  // the terminal is left on a clean line
    FlushWrittenFiles(true);
    // Directly, not through the system-call table: its hook is no call for
    // a signal handler to make.
    if (pending.armed) unlinkat(pending.folder, pending.name, 0);
    pending.armed = 0;
    UnmarkFolderOnSignal();
    RemovePreparedFoldersOnSignal();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

}  // namespace

void EndOnSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal the caller chose to ignore stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = EndBySignal;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

void IgnoreLeaseBreaks() {
    static bool ignored = false;
    if (ignored) return;
    ignored = true;
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
}

void ArmPendingItem(int folder, const char* name) {
    EndOnSignals();
    std::size_t n = std::strlen(name);
    pending.armed = 0;
    if (n >= sizeof pending.name) return;
    pending.folder = folder;
    std::memcpy(pending.name, name, n + 1);
    pending.armed = 1;
}

void DisarmPendingItem() {
    pending.armed = 0;
}

}  // namespace aclone::posix
