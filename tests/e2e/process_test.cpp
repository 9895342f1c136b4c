// The child-process helper of the suite: argument bytes, environment, folder,
// session, user, capabilities and the timeout.
#include <linux/capability.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Runs small commands through RunProgram and judges the helper by what the child prints or how it
// ends. Settings go in through RunOptions and the child reports them back as text, so exact output
// is the check.
TEST(Process, PassesRawArgumentBytesAndCollectsBothStreams) {
    std::string odd = "\xff\xfe a\tb";
    // More than the 64 KiB a Linux pipe holds by default, so the child blocks unless its output is
    // read while it runs.
    std::string big(100000, 'x');
    RunResult r = RunProgram({"sh", "-c", "printf '%s|%s' \"$1\" \"$2\"; printf err >&2; exit 7", "sh", odd, big});
    EXPECT_EQ(r.status, 7);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.out, odd + "|" + big);
    EXPECT_EQ(r.err, "err");
}

TEST(Process, FolderEnvironmentAndNullInput) {
    TempDir dir;
    RunOptions o;
    o.workingFolder = dir.path();
    // The bare name unsets HOME: merely empty, it would print an empty line.
    o.environment = {"ACLONE_PROBE=1 2", "HOME"};
    RunResult r = RunProgram({"sh", "-c", "pwd; echo \"$ACLONE_PROBE\"; echo \"${HOME-unset}\"; cat"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dir.path() + "\n1 2\nunset\n");
}

TEST(Process, NewSessionHasNoControllingTerminal) {
    // The subshell confines the failed redirection, which on the special builtin `:` can end the
    // shell before `echo none`.
    RunResult r = RunProgram({"sh", "-c", "(: </dev/tty) 2>/dev/null && echo tty || echo none"});
    EXPECT_EQ(r.out, "none\n");
}

TEST(Process, TimeoutKillsTheChildAndFailsTheTest) {
    RunResult r;
    RunOptions o;
    o.timeoutSeconds = 1;
    EXPECT_NONFATAL_FAILURE(r = RunProgram({"sleep", "30"}, o), "killed after 1 s");
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.signaled);
}

TEST(Process, RunsAsAnUnprivilegedUserWithOrWithoutCapabilities) {
    SKIP_UNLESS_ROOT("changing the user needs root");
    RunOptions o;
    o.uid = UnprivilegedId;
    o.gid = UnprivilegedId;
    RunResult plain = RunProgram({"sh", "-c", "id -u; id -G; grep CapEff /proc/self/status"}, o);
    EXPECT_EQ(plain.out, "65534\n65534\nCapEff:\t0000000000000000\n") << plain.err;
    o.capabilities = {CAP_CHOWN, CAP_DAC_READ_SEARCH};
    RunResult caps = RunProgram({"sh", "-c", "id -u; grep CapEff /proc/self/status"}, o);
    // CAP_CHOWN is bit 0, CAP_DAC_READ_SEARCH bit 2: 1 + 4 = 5.
    EXPECT_EQ(caps.out, "65534\nCapEff:\t0000000000000005\n") << caps.err;
}

}  // namespace
}  // namespace aclone::test
