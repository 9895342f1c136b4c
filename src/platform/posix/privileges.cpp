// Privileges as Linux capabilities.
//
// The token of the process is a handle on the capability sets of its
// thread. A privilege is held when every capability it stands for is in the
// permitted set; enabling it raises those into the effective set, disabling
// lowers them out of it. The process is single-threaded, so the sets of its
// thread are those of the process.
#include <sys/capability.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

// The pseudo handle of the current process, as the Win32 call returns it.
HANDLE const CurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

struct PrivilegeRow {
    const char* name;
    DWORD luid;  // the documented Win32 value; the high part is 0
    int capabilityCount;
    cap_value_t capabilities[6];
};

const PrivilegeRow privilegeTable[] = {
    {"SeTakeOwnershipPrivilege", 9, 2, {CAP_CHOWN, CAP_FOWNER}},
    {"SeSecurityPrivilege", 8, 1, {CAP_SYS_ADMIN}},
    {"SeBackupPrivilege", 17, 1, {CAP_DAC_READ_SEARCH}},
    {"SeRestorePrivilege", 18, 6, {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER, CAP_FSETID, CAP_MKNOD, CAP_SETFCAP}},
    {"SeMachineAccountPrivilege", 6, 0, {}},
    {"SeChangeNotifyPrivilege", 23, 0, {}},
};

// Privilege names compare without regard to the case of ASCII letters.
bool SameName(const WCHAR* name, const char* known) {
    for (;; ++name, ++known) {
        WCHAR a = *name;
        char16_t b = static_cast<unsigned char>(*known);
        if (a >= u'A' && a <= u'Z') a = static_cast<WCHAR>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
        if (a == 0) return true;
    }
}

const PrivilegeRow* RowOf(const LUID& luid) {
    if (luid.HighPart != 0) return nullptr;
    for (const PrivilegeRow& row : privilegeTable)
        if (row.luid == luid.LowPart) return &row;
    return nullptr;
}

}  // namespace

HANDLE GetCurrentProcess() {
    return CurrentProcess;
}

BOOL layer::OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
    if (token == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    if (process != CurrentProcess) return FailWith(ERROR_INVALID_HANDLE);
    LayerHandle* h = NewHandle(HandleKind::Token, -1);
    if (h == nullptr) return FALSE;
    h->access = access;
    *token = h;
    return TRUE;
}

BOOL layer::LookupPrivilegeValueW(const WCHAR* systemName, const WCHAR* name, LUID* luid) {
    if (name == nullptr || luid == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    // Only the local system is known.
    if (systemName != nullptr && systemName[0] != 0) return FailWith(ERROR_INVALID_PARAMETER);
    for (const PrivilegeRow& row : privilegeTable) {
        if (SameName(name, row.name)) {
            luid->LowPart = row.luid;
            luid->HighPart = 0;
            return TRUE;
        }
    }
    return FailWith(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL layer::AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                                  TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
    (void)bufferLength;
    (void)returnLength;
    LayerHandle* h = HandleOf(token, HandleKind::Token);
    if (h == nullptr) return FALSE;
    if ((h->access & TOKEN_ADJUST_PRIVILEGES) == 0)
        return FailWith(ERROR_ACCESS_DENIED);
    if (!disableAll && newState == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    // The previous state is not reported by this layer.
    if (previousState != nullptr) return FailWith(ERROR_NOT_SUPPORTED);

    cap_t sets = cap_get_proc();
    if (sets == nullptr) return FailErrno(errno);
    bool allHeld = true;
    if (disableAll) {
        if (cap_clear_flag(sets, CAP_EFFECTIVE) != 0) allHeld = false;
    } else {
        const LUID_AND_ATTRIBUTES* entries = newState->Privileges;
        for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
            const PrivilegeRow* row = RowOf(entries[i].Luid);
            if (row == nullptr) {
                allHeld = false;
                continue;
            }
            bool enable = (entries[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
            for (int c = 0; c < row->capabilityCount; ++c) {
                cap_value_t cap = row->capabilities[c];
                cap_flag_value_t permitted = CAP_CLEAR;
                if (cap_get_flag(sets, cap, CAP_PERMITTED, &permitted) != 0 || permitted != CAP_SET) {
                    allHeld = false;
                    continue;
                }
                cap_set_flag(sets, CAP_EFFECTIVE, 1, &cap, enable ? CAP_SET : CAP_CLEAR);
            }
        }
    }
    if (cap_set_proc(sets) != 0) {
        int err = errno;
        cap_free(sets);
        return FailErrno(err);
    }
    cap_free(sets);
    SetLastError(allHeld ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

}  // namespace aclone
