// The Windows platform layer: each function of platform/win32.h forwards to
// the real Win32 function of the same name.
//
// Our declarations come first, the system's after them: the system header
// defines many of our constant names (TRUE, MAX_PATH, ERROR_*, ...) as
// macros, which must not reach our own declarations. Below this point the
// system's names (::DWORD, ::LUID, ...) and ours (aclone::...) stand side by
// side; our DWORD, LONG, BOOL, WORD, UINT and HANDLE are the system's types,
// and our records have the system's layouts (checked here), so a pointer
// cast at the call is all the translation there is.
#pragma once

#include "platform/calls.h"
#include "platform/hooks.h"
#include "platform/win32.h"

#include <windows.h>

#include <cstddef>
#include <type_traits>

namespace aclone {
namespace windows {

// UTF-16 text: our WCHAR is char16_t, the system's is wchar_t (16 bits here).
inline const wchar_t* Wide(const WCHAR* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* Wide(WCHAR* text) { return reinterpret_cast<wchar_t*>(text); }

// Hooks of a test build, null in the program: where the system a test runs
// on cannot give the answers of the real one, a hook stands in for the
// system call of the same name (after the call's fault check) and may ask
// the system itself.
extern decltype(&aclone::GetVolumeInformationW) volumeInformationHook;
extern decltype(&aclone::DeviceIoControl) deviceControlHook;

}  // namespace windows

static_assert(sizeof(wchar_t) == sizeof(WCHAR), "UTF-16 code units on both sides");
static_assert(std::is_same_v<DWORD, ::DWORD> && std::is_same_v<LONG, ::LONG> && std::is_same_v<BOOL, ::BOOL> &&
                  std::is_same_v<WORD, ::WORD> && std::is_same_v<UINT, ::UINT> && std::is_same_v<HANDLE, ::HANDLE> &&
                  std::is_same_v<ULONGLONG, ::ULONGLONG>,
              "our basic types are the system's");

#define ACLONE_SAME_FIELD(ours, theirs, field) \
    static_assert(offsetof(ours, field) == offsetof(theirs, field) && \
                      sizeof(ours::field) == sizeof(theirs::field), \
                  #ours "." #field)

static_assert(sizeof(aclone::FILETIME) == sizeof(::FILETIME));
static_assert(sizeof(aclone::WIN32_FIND_DATAW) == sizeof(::WIN32_FIND_DATAW));
ACLONE_SAME_FIELD(aclone::WIN32_FIND_DATAW, ::WIN32_FIND_DATAW, dwFileAttributes);
ACLONE_SAME_FIELD(aclone::WIN32_FIND_DATAW, ::WIN32_FIND_DATAW, ftLastWriteTime);
ACLONE_SAME_FIELD(aclone::WIN32_FIND_DATAW, ::WIN32_FIND_DATAW, nFileSizeLow);
ACLONE_SAME_FIELD(aclone::WIN32_FIND_DATAW, ::WIN32_FIND_DATAW, cFileName);
ACLONE_SAME_FIELD(aclone::WIN32_FIND_DATAW, ::WIN32_FIND_DATAW, cAlternateFileName);

static_assert(sizeof(aclone::OSVERSIONINFOA) == sizeof(::OSVERSIONINFOA) && sizeof(::OSVERSIONINFOA) == 148);
ACLONE_SAME_FIELD(aclone::OSVERSIONINFOA, ::OSVERSIONINFOA, dwPlatformId);
ACLONE_SAME_FIELD(aclone::OSVERSIONINFOA, ::OSVERSIONINFOA, szCSDVersion);

static_assert(sizeof(aclone::SECURITY_ATTRIBUTES) == sizeof(::SECURITY_ATTRIBUTES));
ACLONE_SAME_FIELD(aclone::SECURITY_ATTRIBUTES, ::SECURITY_ATTRIBUTES, lpSecurityDescriptor);
ACLONE_SAME_FIELD(aclone::SECURITY_ATTRIBUTES, ::SECURITY_ATTRIBUTES, bInheritHandle);

static_assert(sizeof(aclone::LUID) == sizeof(::LUID));
ACLONE_SAME_FIELD(aclone::LUID, ::LUID, HighPart);
static_assert(sizeof(aclone::LUID_AND_ATTRIBUTES) == sizeof(::LUID_AND_ATTRIBUTES));
ACLONE_SAME_FIELD(aclone::LUID_AND_ATTRIBUTES, ::LUID_AND_ATTRIBUTES, Attributes);
static_assert(sizeof(aclone::TOKEN_PRIVILEGES) == sizeof(::TOKEN_PRIVILEGES));
ACLONE_SAME_FIELD(aclone::TOKEN_PRIVILEGES, ::TOKEN_PRIVILEGES, Privileges);

#undef ACLONE_SAME_FIELD

}  // namespace aclone
