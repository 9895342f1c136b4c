// The test controls of the platform layer: they set the layer's hooks while
// anything is armed, scripted or counted, and unset them when nothing is.
#include "support/seam.h"

#include <cstddef>

namespace aclone {

namespace {

struct SeamFault {
    SeamCall call;
    DWORD code;
    unsigned nth;
    std::u16string path;
    unsigned seen;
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
std::size_t nextAnswer = 0;
bool scripting = false;
bool counting = false;
unsigned uses[static_cast<int>(SeamCall::Count)];

bool Trip(LayerCall call, const WCHAR* path);
bool AnswerBox(const CHAR* text, const CHAR* caption, UINT style, int* answer);

void SetHooks() {
    layerFaultHook = !faults.empty() || !acts.empty() || scripting || counting ? Trip : nullptr;
    layerBoxHook = scripting ? AnswerBox : nullptr;
}

bool Trip(LayerCall call, const WCHAR* path) {
    ++uses[static_cast<int>(call)];
    for (std::size_t i = 0; i < acts.size(); ++i) {
        SeamAct& a = acts[i];
        if (a.call != call && a.call != SeamCall::Count) continue;
        if (!a.path.empty() && (path == nullptr || a.path != path)) continue;
        if (++a.seen < a.nth) continue;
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
    faults.push_back(SeamFault{call, code, nth == 0 ? 1 : nth, path, 0});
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
    for (unsigned& u : uses) u = 0;
    counting = true;
    SetHooks();
}

unsigned SeamUses(SeamCall call) {
    return uses[static_cast<int>(call)];
}

void SeamReset() {
    faults.clear();
    acts.clear();
    boxAnswers.clear();
    boxes.clear();
    nextAnswer = 0;
    scripting = false;
    counting = false;
    for (unsigned& u : uses) u = 0;
    SetHooks();
}

}  // namespace aclone
