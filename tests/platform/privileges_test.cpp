// Privileges as capabilities: the names, the token, and the raising of the
// permitted capabilities into the effective set, in child processes whose
// capability sets are made for each case.
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/process.h"
#include "support/seam.h"

namespace aclone::test {
namespace {

// Checks privilege lookup, opening the process token and adjusting it, where enabling a privilege
// raises Linux capabilities from the permitted to the effective set. The table of names and values
// drives the lookup test and also fills the requests that AllSix builds. Tests that change
// capabilities run their body in a forked child, which sets its own sets, opens a token, adjusts
// it and reports a number as exit status, 0 for success. The other numbers tell which step failed.
struct Named {
    const char16_t* name;
    DWORD luid;
};

// The order matters: AllSix copies the entries by index, and a later test picks entries 4 and 5 as
// the two privileges without capabilities.
const Named privileges[] = {
    {u"SeTakeOwnershipPrivilege", 9}, {u"SeSecurityPrivilege", 8},         {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},      {u"SeMachineAccountPrivilege", 6}, {u"SeChangeNotifyPrivilege", 23},
};

TEST(LayerPrivileges, LooksUpTheSixNamesToTheirWin32Values) {
    for (const Named& p : privileges) {
        // Filled with wrong values so that the checks prove both halves were written.
        LUID luid = {0xDEAD, 77};
        ASSERT_TRUE(LookupPrivilegeValueW(nullptr, p.name, &luid));
        EXPECT_EQ(luid.LowPart, p.luid);
        EXPECT_EQ(luid.HighPart, 0);
    }
    LUID luid;
    EXPECT_TRUE(LookupPrivilegeValueW(u"", u"sebackupprivilege", &luid)) << "names compare without case";
    EXPECT_EQ(luid.LowPart, 17u);

    // A longer name and a mere beginning of a known one are both refused, so the comparison has to
    // cover the whole name.
    for (const char16_t* unknown : {u"SeDebugPrivilege", u"", u"SeBackupPrivilegeX", u"SeBackup"}) {
        SetLastError(0);
        EXPECT_FALSE(LookupPrivilegeValueW(nullptr, unknown, &luid));
        EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    }
    // A null or empty system name means this machine; any other host is an invalid parameter, even
    // with a known privilege.
    EXPECT_FALSE(LookupPrivilegeValueW(u"otherhost", u"SeBackupPrivilege", &luid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, nullptr, &luid));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Covers the one handle that is accepted, that of the current process, and the codes for a foreign
// handle, a missing output pointer and a failure set through the seam.
TEST(LayerPrivileges, OpensATokenOfTheCurrentProcessOnly) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    EXPECT_NE(token, nullptr);
    EXPECT_NE(token, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(token));

    // The address of a local variable serves as a handle that is not the current process.
    int other = 0;
    EXPECT_FALSE(OpenProcessToken(&other, TOKEN_ADJUST_PRIVILEGES, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SeamFail(SeamCall::OpenProcessToken, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SeamReset();
}

// The request of the program: all six, enabled.
struct Request {
    TOKEN_PRIVILEGES head;
    // TOKEN_PRIVILEGES has room for one entry of its own, so these five directly behind it make up
    // the six that PrivilegeCount announces.
    LUID_AND_ATTRIBUTES more[5];
};

Request AllSix(DWORD attributes = SE_PRIVILEGE_ENABLED) {
    Request r = {};
    r.head.PrivilegeCount = 6;
    LUID_AND_ATTRIBUTES* entries = r.head.Privileges;
    for (int i = 0; i < 6; ++i) {
        // Entry 0 lies in head and entries 1 to 5 in more, which relies on the two following each
        // other without a gap.
        entries[i].Luid = {privileges[i].luid, 0};
        entries[i].Attributes = attributes;
    }
    return r;
}

// Gives the calling process exactly these permitted and effective sets.
bool SetCapabilities(const std::vector<cap_value_t>& permitted, const std::vector<cap_value_t>& effective) {
    // cap_init starts with every flag cleared, so whatever the lists do not name is dropped from
    // the process.
    cap_t sets = cap_init();
    // An empty list is skipped, because cap_set_flag rejects a count of zero; the cleared set is
    // already what is wanted.
    if (!permitted.empty()) cap_set_flag(sets, CAP_PERMITTED, static_cast<int>(permitted.size()), permitted.data(), CAP_SET);
    if (!effective.empty()) cap_set_flag(sets, CAP_EFFECTIVE, static_cast<int>(effective.size()), effective.data(), CAP_SET);
    // The kernel refuses an effective capability that is not also permitted, and a process cannot
    // add to its permitted set, which is why the callers need root.
    bool ok = cap_set_proc(sets) == 0;
    cap_free(sets);
    return ok;
}

// The effective capabilities of the calling process among `among`.
std::vector<cap_value_t> Effective(const std::vector<cap_value_t>& among) {
    std::vector<cap_value_t> out;
    cap_t sets = cap_get_proc();
    // The result follows the order of `among`, so callers can compare it with a list written in
    // the same order.
    for (cap_value_t c : among) {
        cap_flag_value_t v = CAP_CLEAR;
        cap_get_flag(sets, c, CAP_EFFECTIVE, &v);
        if (v == CAP_SET) out.push_back(c);
    }
    cap_free(sets);
    return out;
}

// Runs `body` in a child; its result (0 for success) is the child's status.
template <typename Body>
int InChild(Body body) {
    pid_t pid = fork();
    // _exit ends the child without running the exit handlers and buffer flushes inherited from the
    // test process. Capability changes end with the child.
    if (pid == 0) _exit(body());
    int status = 0;
    // A child killed by a signal has no exit status and gives -1, which no body returns.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Also the reference order for comparing effective sets in the test below.
const std::vector<cap_value_t> everyMapped = {CAP_CHOWN,  CAP_FOWNER, CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH,
                                              CAP_DAC_OVERRIDE, CAP_FSETID, CAP_MKNOD, CAP_SETFCAP};

// Starts each child with chosen permitted capabilities and none effective, enables all six
// privileges and checks what became effective. The call succeeds even when something is missing;
// only the last error tells ERROR_NOT_ALL_ASSIGNED from full success.
TEST(LayerPrivileges, RaisesWhatIsPermittedAndSaysWhetherAllWasHeld) {
    SKIP_UNLESS_ROOT("needs root to give a child process chosen capability sets");
    struct Case {
        const char* what;
        std::vector<cap_value_t> permitted;
        DWORD lastError;
        std::vector<cap_value_t> effectiveAfter;
    } cases[] = {
        {"every mapped capability permitted", everyMapped, ERROR_SUCCESS, everyMapped},
        {"the four of an operator binary",
         {CAP_CHOWN, CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH},
         ERROR_NOT_ALL_ASSIGNED,
         {CAP_CHOWN, CAP_FOWNER, CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE}},
        {"nothing permitted", {}, ERROR_NOT_ALL_ASSIGNED, {}},
    };
    for (const Case& c : cases) {
        int result = InChild([&] {
            // The effective set starts empty, so whatever is found in it later was raised by the
            // adjustment.
            if (!SetCapabilities(c.permitted, {})) return 10;
            HANDLE token;
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return 11;
            Request r = AllSix();
            // A value no case expects. AdjustTokenPrivileges must set the last error on success
            // too, so a call that left it alone would end in 13.
            SetLastError(4242);
            if (!AdjustTokenPrivileges(token, FALSE, &r.head, 0, nullptr, nullptr)) return 12;
            if (GetLastError() != c.lastError) return 13;
            CloseHandle(token);
            std::vector<cap_value_t> after = Effective(everyMapped);
            std::vector<cap_value_t> wanted;
            // Puts the expected capabilities in the order of everyMapped, the order Effective
            // returns; comparing vectors is sensitive to order, so a case may list them freely.
            for (cap_value_t cap : everyMapped)
                for (cap_value_t e : c.effectiveAfter)
                    if (e == cap) wanted.push_back(cap);
            return after == wanted ? 0 : 14;
        });
        EXPECT_EQ(result, 0) << c.what;
    }
}

// With every capability taken away, the machine account and change notify privileges must still
// count as assigned, as no capability stands behind them.
TEST(LayerPrivileges, PrivilegesWithoutCapabilitiesAreAlwaysHeld) {
    SKIP_UNLESS_ROOT("needs root to give a child process chosen capability sets");
    int result = InChild([] {
        if (!SetCapabilities({}, {})) return 10;
        HANDLE token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return 11;
        Request r = AllSix();
        LUID_AND_ATTRIBUTES* entries = r.head.Privileges;
        // Moves the last two of the six entries to the front; the count of 2 then hides the rest
        // of the request.
        entries[0] = entries[4];  // machine account
        entries[1] = entries[5];  // change notify
        r.head.PrivilegeCount = 2;
        if (!AdjustTokenPrivileges(token, FALSE, &r.head, 0, nullptr, nullptr)) return 12;
        return GetLastError() == ERROR_SUCCESS ? 0 : 13;
    });
    EXPECT_EQ(result, 0);
}

// Both cases begin with CAP_CHOWN and CAP_DAC_READ_SEARCH effective. Turning off backup alone
// takes away CAP_DAC_READ_SEARCH and leaves CAP_CHOWN; disabling everything leaves neither.
TEST(LayerPrivileges, DisablesOnRequest) {
    SKIP_UNLESS_ROOT("needs root to give a child process chosen capability sets");
    struct Case {
        const char* what;
        bool disableAll;
        std::vector<cap_value_t> effectiveAfter;
    } cases[] = {
        {"backup with attributes 0", false, {CAP_CHOWN}},
        {"every privilege", true, {}},
    };
    for (const Case& c : cases) {
        int result = InChild([&] {
            if (!SetCapabilities({CAP_CHOWN, CAP_DAC_READ_SEARCH}, {CAP_CHOWN, CAP_DAC_READ_SEARCH})) return 10;
            HANDLE token;
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return 11;
            Request r = {};
            r.head.PrivilegeCount = 1;
            r.head.Privileges[0].Luid = {17, 0};
            // Attributes without SE_PRIVILEGE_ENABLED ask for the privilege to be turned off.
            r.head.Privileges[0].Attributes = 0;
            // With disableAll set the request may be null, whereas a null request without it is
            // refused as an invalid parameter in the next test.
            if (!AdjustTokenPrivileges(token, c.disableAll, c.disableAll ? nullptr : &r.head, 0, nullptr, nullptr))
                return 12;
            return Effective({CAP_CHOWN, CAP_DAC_READ_SEARCH}) == c.effectiveAfter ? 0 : 13;
        });
        EXPECT_EQ(result, 0) << c.what;
    }
}

// Each call breaks one condition while the rest of the request stays well formed, so the code
// belongs to that condition. No capabilities are raised on the way, so this runs in the test
// process without a child.
TEST(LayerPrivileges, RefusesWhatIsNotAValidRequest) {
    HANDLE token;
    // TOKEN_QUERY does not include the right to adjust; the token opens, and the refusal comes
    // only when it is used.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    Request r = AllSix();
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &r.head, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a token opened without the right to adjust";
    CloseHandle(token);

    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Request previous = {};
    DWORD length = 0;
    // Asking for the previous state is not supported, even with a buffer large enough for six
    // entries.
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &r.head, sizeof previous, &previous.head, &length));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    SeamFail(SeamCall::AdjustTokenPrivileges, ERROR_GEN_FAILURE);
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &r.head, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    SeamReset();
    CloseHandle(token);

    EXPECT_FALSE(AdjustTokenPrivileges(INVALID_HANDLE_VALUE, FALSE, &r.head, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// An unknown value does not make the call fail: it returns true and reports
// ERROR_NOT_ALL_ASSIGNED. This needs no chosen capability sets and so no root, and the child keeps
// the adjustment out of the test process.
TEST(LayerPrivileges, AnUnknownValueIsNotAssigned) {
    int result = InChild([] {
        HANDLE token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return 11;
        Request r = {};
        r.head.PrivilegeCount = 1;
        r.head.Privileges[0].Luid = {20, 0};  // the debug privilege: not one of ours
        r.head.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!AdjustTokenPrivileges(token, FALSE, &r.head, 0, nullptr, nullptr)) return 12;
        return GetLastError() == ERROR_NOT_ALL_ASSIGNED ? 0 : 13;
    });
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace aclone::test
