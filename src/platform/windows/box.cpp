// Message boxes: the real ones. A box that cannot be shown answers 0.
#include "platform/windows/layer.h"

namespace aclone {

int MessageBoxA(HWND owner, const CHAR* text, const CHAR* caption, UINT style) {
    if (CallFails(LayerCall::MessageBoxA)) return 0;
    int answer;
    if (BoxAnswered(text, caption, style, &answer)) return answer;
    return ::MessageBoxA(static_cast<::HWND>(owner), text, caption, style);
}

void SetBoxLanguage(int language) {
    (void)language;  // the system's boxes speak the system's language
}

HWND GetActiveWindow() {
    return ::GetActiveWindow();
}

}  // namespace aclone
