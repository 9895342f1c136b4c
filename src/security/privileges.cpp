// Enabling the privileges the run needs, in the token of the process.
#include "security/security.h"
#include "state/buffers.h"

namespace aclone {

namespace {

constexpr int PrivilegeCount = 6;

const WCHAR* const privilegeNames[PrivilegeCount] = {
    u"SeTakeOwnershipPrivilege",  u"SeSecurityPrivilege",     u"SeBackupPrivilege",
    u"SeRestorePrivilege",        u"SeMachineAccountPrivilege", u"SeChangeNotifyPrivilege",
};

}  // namespace

int EnablePrivileges() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return 0;

    // The request record is built in the first work buffer: the count, then
    // one entry per privilege.
    TOKEN_PRIVILEGES* request = static_cast<TOKEN_PRIVILEGES*>(WorkBufferA);
    LUID_AND_ATTRIBUTES* entries = request->Privileges;
    for (int i = 0; i < PrivilegeCount; ++i) {
        if (!LookupPrivilegeValueW(nullptr, privilegeNames[i], &entries[i].Luid)) {
            CloseHandle(token);
            return 0;
        }
        entries[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    request->PrivilegeCount = PrivilegeCount;

    // Success even when the token holds only some of them: a privilege that
    // is missing shows up item by item later.
    int accepted = AdjustTokenPrivileges(token, FALSE, request, 0, nullptr, nullptr);
    CloseHandle(token);
    return accepted;
}

}  // namespace aclone
