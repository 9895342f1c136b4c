// EnablePrivileges: every branch, and the token handle closed exactly once
// on every path after a successful open.
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "security/security.h"
#include "state/buffers.h"
#include "state/settings.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/seam.h"

namespace aclone::test {
namespace {

// Checks EnablePrivileges by counting the open, lookup, adjust and close calls it makes through
// the seam. The counting tests open a RunStateScope, start the counters with SeamCountUses, run
// the function and read the counters with Counted. The last test counts nothing: it runs the
// function in a child process, because dropped capabilities or a changed user would stay with the
// process for the tests after it.
struct Uses {
    unsigned opens, lookups, adjusts, closes;
};

// The initialisers are matched to the fields of Uses by position, and all are unsigned, so a
// swapped pair would still compile.
Uses Counted() {
    return Uses{SeamUses(SeamCall::OpenProcessToken), SeamUses(SeamCall::LookupPrivilegeValueW),
                SeamUses(SeamCall::AdjustTokenPrivileges), SeamUses(SeamCall::CloseHandle)};
}

TEST(EnablePrivileges, AsksForTheSixAndClosesTheToken) {
    RunStateScope state;
    SeamCountUses();
    EXPECT_NE(EnablePrivileges(), 0);
    Uses u = Counted();
    EXPECT_EQ(u.opens, 1u);
    EXPECT_EQ(u.lookups, 6u);
    EXPECT_EQ(u.adjusts, 1u);
    EXPECT_EQ(u.closes, 1u);

    // The request record, as built in the first work buffer.
    const TOKEN_PRIVILEGES* request = static_cast<const TOKEN_PRIVILEGES*>(WorkBufferA);
    const LUID_AND_ATTRIBUTES* entries = request->Privileges;
    // Compared by position, so a changed order of the entries fails here too.
    const DWORD luids[6] = {9, 8, 17, 18, 6, 23};
    EXPECT_EQ(request->PrivilegeCount, 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(entries[i].Luid.LowPart, luids[i]) << i;
        EXPECT_EQ(entries[i].Luid.HighPart, 0) << i;
        EXPECT_EQ(entries[i].Attributes, SE_PRIVILEGE_ENABLED) << i;
    }
}

TEST(EnablePrivileges, EveryFailureAfterTheOpenClosesTheTokenOnce) {
    struct Case {
        const char* what;
        SeamCall call;
        unsigned nth;
        // The failing call is counted as well: when the fourth lookup fails, the counts are 1
        // open, 4 lookups, no adjustment and 1 close. A failed open leaves no handle, hence no
        // close.
        Uses wanted;
    } cases[] = {
        {"the token cannot be opened", SeamCall::OpenProcessToken, 1, {1, 0, 0, 0}},
        {"the first lookup fails", SeamCall::LookupPrivilegeValueW, 1, {1, 1, 0, 1}},
        {"the fourth lookup fails", SeamCall::LookupPrivilegeValueW, 4, {1, 4, 0, 1}},
        {"the sixth lookup fails", SeamCall::LookupPrivilegeValueW, 6, {1, 6, 0, 1}},
        {"the adjustment is refused", SeamCall::AdjustTokenPrivileges, 1, {1, 6, 1, 1}},
    };
    for (const Case& c : cases) {
        RunStateScope state;
        SeamCountUses();
        SeamFail(c.call, ERROR_ACCESS_DENIED, c.nth);
        EXPECT_EQ(EnablePrivileges(), 0) << c.what;
        Uses u = Counted();
        EXPECT_EQ(u.opens, c.wanted.opens) << c.what;
        EXPECT_EQ(u.lookups, c.wanted.lookups) << c.what;
        EXPECT_EQ(u.adjusts, c.wanted.adjusts) << c.what;
        EXPECT_EQ(u.closes, c.wanted.closes) << c.what;
        EXPECT_EQ(RunStatus, 0u) << "it sets no bit itself: " << c.what;
    }
}

TEST(EnablePrivileges, ATokenWithoutThePrivilegesPasses) {
    SKIP_UNLESS_ROOT("needs root to drop a child's capabilities");
    struct Case {
        const char* what;
        bool changeUser;
    } cases[] = {{"no capabilities at all", false}, {"an unprivileged user", true}};
    for (const Case& c : cases) {
        // The result becomes the child's exit code: 11 for capabilities not dropped, 12 for a
        // failure of EnablePrivileges, 13 for another last error, 0 for the expected
        // ERROR_NOT_ALL_ASSIGNED.
        auto body = [&c] {
            RunStateScope state;
            if (!c.changeUser) {
                cap_t none = cap_init();
                if (cap_set_proc(none) != 0) return 11;
                cap_free(none);
            }
            SetLastError(0);
            if (EnablePrivileges() == 0) return 12;
            return GetLastError() == ERROR_NOT_ALL_ASSIGNED ? 0 : 13;
        };
        // Lies outside the exit codes 0 to 255, so it still stands after a child killed by a
        // signal.
        int status = -1;
        if (c.changeUser) {
            status = RunAsUser(UnprivilegedId, UnprivilegedId, body);
        } else {
            pid_t pid = fork();
            // _exit keeps the child from returning into the test runner, and from running exit
            // handlers and flushing buffers copied from the parent.
            if (pid == 0) _exit(body());
            int raw = 0;
            ASSERT_EQ(waitpid(pid, &raw, 0), pid);
            if (WIFEXITED(raw)) status = WEXITSTATUS(raw);
        }
        ASSERT_NE(status, -1) << "the child did not end normally: " << c.what;
        EXPECT_EQ(status, 0) << c.what;
    }
}

}  // namespace
}  // namespace aclone::test
