// The system version and the code-page conversions.
#include "platform/windows/layer.h"

namespace aclone {

using windows::Wide;

BOOL layer::GetVersionExA(OSVERSIONINFOA* info) {
    return ::GetVersionExA(reinterpret_cast<::OSVERSIONINFOA*>(info));
}

int layer::MultiByteToWideChar(UINT codePage, DWORD flags, const CHAR* text, int bytes, WCHAR* out, int outUnits) {
    return ::MultiByteToWideChar(codePage, flags, text, bytes, Wide(out), outUnits);
}

int layer::WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* text, int units, CHAR* out, int outBytes,
                               const CHAR* defaultChar, BOOL* usedDefault) {
    return ::WideCharToMultiByte(codePage, flags, Wide(text), units, out, outBytes, defaultChar, usedDefault);
}

BOOL layer::CharToOemA(const CHAR* text, CHAR* out) {
    return ::CharToOemA(text, out);
}

BOOL layer::CharToOemBuffA(const CHAR* text, CHAR* out, DWORD bytes) {
    return ::CharToOemBuffA(text, out, bytes);
}

CHAR* CharNextA(const CHAR* text) {
    return ::CharNextA(text);
}

DWORD CharUpperBuffW(WCHAR* text, DWORD units) {
    return ::CharUpperBuffW(Wide(text), units);
}

}  // namespace aclone
