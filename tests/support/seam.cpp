// The test controls of the platform layer: they set the layer's hooks while
// anything is armed, scripted or counted, and unset them when nothing is.
#include "support/seam.h"

#include <cerrno>
#include <cstddef>
#include <mutex>

#include "platform/posix/posix.h"

namespace aclone {

namespace {

// One armed fault. `seen` counts only the uses that match both the call and the path, and the
// fault fires when it reaches `nth`.
struct SeamFault {
    SeamCall call;
    DWORD code;
    unsigned nth;
    std::u16string path;
    unsigned seen;
    bool persists;  // every use from the nth on fails
};

std::vector<SeamFault> faults;

struct SeamAct {
    SeamCall call;
    std::u16string path;
    std::function<void()> act;
    unsigned nth;
    unsigned seen;
};
std::vector<SeamAct> acts;
std::vector<int> boxAnswers;
std::vector<SeamBox> boxes;
// The index in boxAnswers of the next answer to give; past the end, boxes get 0.
std::size_t nextAnswer = 0;
bool scripting = false;
bool counting = false;
unsigned uses[static_cast<int>(SeamCall::Count)];

// The system calls: asked on the workers' threads too, so under a lock.
struct SystemFault {
    SeamSystemCall call;
    int err;  // 0: `act` runs instead
    std::function<void()> act;
    unsigned nth;
    unsigned seen;
    bool persists;  // every use from the nth on fails
};
// Guards systemFaults and systemUses. The Win32-level lists above are not under it.
std::mutex systemLock;
std::vector<SystemFault> systemFaults;
unsigned systemUses[static_cast<int>(posix::SystemCall::Count)];
bool systemArmed = false;  // the run's thread only: a fault or act was armed since SeamReset

bool Trip(LayerCall call, const WCHAR* path);
bool AnswerBox(const CHAR* text, const CHAR* caption, UINT style, int* answer);
bool TripSystemCall(posix::SystemCall call, int* err);

// Derives the three hooks from what is armed, so it has to run after every change to that state.
// The system hook looks at systemArmed instead of the locked list, and therefore stays set after
// the last fault is spent, until SeamReset. It takes no lock itself, so callers may hold
// systemLock.
void SetHooks() {
    layerFaultHook = !faults.empty() || !acts.empty() || scripting || counting ? Trip : nullptr;
    layerBoxHook = scripting ? AnswerBox : nullptr;
    posix::systemCallHook = systemArmed || counting ? TripSystemCall : nullptr;
}

// True makes the system call fail with *err; false lets it go on. The first entry that fires ends
// the search, so entries behind it do not count that use.
bool TripSystemCall(posix::SystemCall call, int* err) {
    std::unique_lock<std::mutex> hold(systemLock);
    ++systemUses[static_cast<int>(call)];
    for (std::size_t i = 0; i < systemFaults.size(); ++i) {
        SystemFault& f = systemFaults[i];
        // The order of the two tests matters: `seen` grows only for the matching call. With nth 3,
        // the first two uses leave it at 1 and 2 and pass on, and the third fires.
        if (f.call != call || ++f.seen < f.nth) continue;
        if (f.persists) {
            *err = f.err;
            return true;
        }
        // Taken out of the list while the lock is held, so that two threads at the same call
        // cannot both fire it. The reference f is dead after the erase.
        SystemFault fired = std::move(f);
        systemFaults.erase(systemFaults.begin() + static_cast<std::ptrdiff_t>(i));
        // The act may make system calls of its own, which come back here; holding this
        // non-recursive mutex would then deadlock.
        hold.unlock();
        if (fired.err == 0) {
            fired.act();
            return false;
        }
        *err = fired.err;
        return true;
    }
    return false;
}

// Acts run before the faults are looked at, so a fault that an act arms can hit the very use that
// the act interrupted.
bool Trip(LayerCall call, const WCHAR* path) {
    ++uses[static_cast<int>(call)];
    for (std::size_t i = 0; i < acts.size(); ++i) {
        SeamAct& a = acts[i];
        if (a.call != call && a.call != SeamCall::Count) continue;
        // A use that carries no path never matches an entry armed for a path.
        if (!a.path.empty() && (path == nullptr || a.path != path)) continue;
        if (++a.seen < a.nth) continue;
        // Removed before it runs, because the act may re-enter this function or arm more acts and
        // so change the list. For the same reason the loop stops afterwards, which means at most
        // one act for a use.
        std::function<void()> act = std::move(a.act);
        acts.erase(acts.begin() + static_cast<std::ptrdiff_t>(i));
        SetHooks();
        act();
        break;
    }
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SeamFault& f = faults[i];
        if (f.call != call) continue;
        if (!f.path.empty() && (path == nullptr || f.path != path)) continue;
        if (++f.seen < f.nth) continue;
        DWORD code = f.code;
        // A persistent fault stays in the list; its count keeps growing past nth, so each later
        // matching use fails too.
        if (f.persists) {
            SetLastError(code);
            return true;
        }
        faults.erase(faults.begin() + static_cast<std::ptrdiff_t>(i));
        SetHooks();
        SetLastError(code);
        return true;
    }
    return false;
}

bool AnswerBox(const CHAR* text, const CHAR* caption, UINT style, int* answer) {
    boxes.push_back(SeamBox{text ? text : "", caption ? caption : "", style});
    *answer = nextAnswer < boxAnswers.size() ? boxAnswers[nextAnswer++] : 0;
    return true;
}

}  // namespace

void SeamFail(SeamCall call, DWORD code, unsigned nth, const std::u16string& path) {
    faults.push_back(SeamFault{call, code, nth == 0 ? 1 : nth, path, 0, false});
    SetHooks();
}

void SeamFailFrom(SeamCall call, DWORD code, unsigned nth, const std::u16string& path) {
    faults.push_back(SeamFault{call, code, nth == 0 ? 1 : nth, path, 0, true});
    SetHooks();
}

void SeamPause(SeamCall call, const std::u16string& path, std::function<void()> act, unsigned nth) {
    acts.push_back(SeamAct{call, path, std::move(act), nth == 0 ? 1 : nth, 0});
    SetHooks();
}

void SeamAnswerBoxes(const std::vector<int>& answers) {
    boxAnswers = answers;
    nextAnswer = 0;
    boxes.clear();
    scripting = true;
    SetHooks();
}

const std::vector<SeamBox>& SeamBoxes() {
    return boxes;
}

void SeamCountUses() {
    // Only the totals start again; faults and acts already armed keep their own `seen` counts.
    for (unsigned& u : uses) u = 0;
    {
        std::lock_guard<std::mutex> hold(systemLock);
        for (unsigned& u : systemUses) u = 0;
    }
    counting = true;
    SetHooks();
}

unsigned SeamUses(SeamCall call) {
    return uses[static_cast<int>(call)];
}

void SeamFailSystemCall(SeamSystemCall call, int err, unsigned nth) {
    std::lock_guard<std::mutex> hold(systemLock);
    // An err of 0 would mark the entry as an act, and its empty function would throw when called,
    // so EIO stands in. An nth of 0 counts as 1.
    systemFaults.push_back(SystemFault{call, err == 0 ? EIO : err, nullptr, nth == 0 ? 1 : nth, 0, false});
    systemArmed = true;
    SetHooks();
}

void SeamFailSystemCallFrom(SeamSystemCall call, int err, unsigned nth) {
    std::lock_guard<std::mutex> hold(systemLock);
    systemFaults.push_back(SystemFault{call, err == 0 ? EIO : err, nullptr, nth == 0 ? 1 : nth, 0, true});
    systemArmed = true;
    SetHooks();
}

void SeamAtSystemCall(SeamSystemCall call, std::function<void()> act, unsigned nth) {
    std::lock_guard<std::mutex> hold(systemLock);
    systemFaults.push_back(SystemFault{call, 0, std::move(act), nth == 0 ? 1 : nth, 0, false});
    systemArmed = true;
    SetHooks();
}

unsigned SeamSystemCallUses(SeamSystemCall call) {
    std::lock_guard<std::mutex> hold(systemLock);
    return systemUses[static_cast<int>(call)];
}

void SeamReset() {
    {
        std::lock_guard<std::mutex> hold(systemLock);
        systemFaults.clear();
        for (unsigned& u : systemUses) u = 0;
    }
    systemArmed = false;
    faults.clear();
    acts.clear();
    boxAnswers.clear();
    boxes.clear();
    nextAnswer = 0;
    scripting = false;
    counting = false;
    for (unsigned& u : uses) u = 0;
    // With nothing armed, scripted or counted any more, this sets all three hooks to null.
    SetHooks();
}

}  // namespace aclone
