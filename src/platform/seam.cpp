// The test seam, shared by both builds.
#include "platform/seam.h"

namespace aclone {

int seamArmed = 0;
unsigned long long layerCallsBegun = 0;

namespace {

std::vector<SeamFault> faults;
std::vector<int> boxAnswers;
std::vector<SeamBox> boxes;
std::size_t nextAnswer = 0;
bool scripting = false;
bool counting = false;
unsigned uses[static_cast<int>(SeamCall::Count)];

void Recount() {
    seamArmed = static_cast<int>(faults.size()) + (scripting ? 1 : 0) + (counting ? 1 : 0);
}

}  // namespace

void SeamFail(SeamCall call, DWORD code, unsigned nth, const std::u16string& path) {
    faults.push_back(SeamFault{call, code, nth == 0 ? 1 : nth, path, 0});
    Recount();
}

void SeamAnswerBoxes(const std::vector<int>& answers) {
    boxAnswers = answers;
    nextAnswer = 0;
    boxes.clear();
    scripting = true;
    Recount();
}

const std::vector<SeamBox>& SeamBoxes() {
    return boxes;
}

void SeamCountUses() {
    for (unsigned& u : uses) u = 0;
    counting = true;
    Recount();
}

unsigned SeamUses(SeamCall call) {
    return uses[static_cast<int>(call)];
}

void SeamReset() {
    faults.clear();
    boxAnswers.clear();
    boxes.clear();
    nextAnswer = 0;
    scripting = false;
    counting = false;
    for (unsigned& u : uses) u = 0;
    Recount();
}

bool SeamTrip(SeamCall call, const WCHAR* path) {
    ++uses[static_cast<int>(call)];
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SeamFault& f = faults[i];
        if (f.call != call) continue;
        if (!f.path.empty() && (path == nullptr || f.path != path)) continue;
        if (++f.seen < f.nth) continue;
        DWORD code = f.code;
        faults.erase(faults.begin() + static_cast<std::ptrdiff_t>(i));
        Recount();
        SetLastError(code);
        return true;
    }
    return false;
}

bool SeamBoxAnswer(const CHAR* text, const CHAR* caption, UINT style, int* answer) {
    if (!scripting) return false;
    boxes.push_back(SeamBox{text ? text : "", caption ? caption : "", style});
    *answer = nextAnswer < boxAnswers.size() ? boxAnswers[nextAnswer++] : 0;
    return true;
}

}  // namespace aclone
