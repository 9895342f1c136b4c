// The system version and the code-page conversions.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    if (CallFails(LayerCall::GetVersionExA)) return FALSE;
    return ::GetVersionExA(reinterpret_cast<::OSVERSIONINFOA*>(info));
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const CHAR* text, int bytes, WCHAR* out, int outUnits) {
    if (CallFails(LayerCall::MultiByteToWideChar)) return 0;
    return ::MultiByteToWideChar(codePage, flags, text, bytes, Wide(out), outUnits);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int units, CHAR* out, int outBytes,
                        const CHAR* defaultChar, BOOL* usedDefault) {
    if (CallFails(LayerCall::WideCharToMultiByte)) return 0;
    return ::WideCharToMultiByte(codePage, flags, Wide(text), units, out, outBytes, defaultChar, usedDefault);
}

BOOL CharToOemA(const CHAR* text, CHAR* out) {
    if (CallFails(LayerCall::CharToOemA)) return FALSE;
    return ::CharToOemA(text, out);
}

BOOL CharToOemBuffA(const CHAR* text, CHAR* out, DWORD bytes) {
    if (CallFails(LayerCall::CharToOemA)) return FALSE;
    return ::CharToOemBuffA(text, out, bytes);
}

CHAR* CharNextA(const CHAR* text) {
    return ::CharNextA(text);
}

DWORD CharUpperBuffW(WCHAR* text, DWORD units) {
    return ::CharUpperBuffW(Wide(text), units);
}

}  // namespace aclone
