// The test controls of the platform layer, set through its hooks
// (platform/hooks.h); linked into the test programs only.
//
// A test can make any single platform call fail with a chosen code, on its
// Nth use (or on every use from the Nth on), optionally only for one path,
// or act itself at such a use before
// the call goes on; it can also answer message boxes from a script and read
// back every box that was shown, and count the uses of every call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/hooks.h"

namespace aclone {

namespace posix {
enum class SystemCall;  // the system-call table of the Linux layer (platform/posix/syscalls.h)
}

using SeamCall = LayerCall;
using SeamSystemCall = posix::SystemCall;

// A message box as the layer was asked to show it.
struct SeamBox {
    std::string text;
    std::string caption;
    UINT style;
};

// Arms a fault: `call` fails with `code` on its `nth` use (counting from 1)
// among the uses that match `path` (an empty path matches every use). A
// fault fires once and is then spent.
void SeamFail(SeamCall call, DWORD code, unsigned nth = 1, const std::u16string& path = std::u16string());
// The same, for good: from its `nth` use on, every use of `call` that
// matches `path` fails with `code` (a volume that stays broken), until
// SeamReset.
void SeamFailFrom(SeamCall call, DWORD code, unsigned nth = 1, const std::u16string& path = std::u16string());
// Pauses the run where a test acts: `act` runs at the `nth` use of `call`
// (SeamCall::Count: of any call) among the uses for `path` (an empty path
// matches every use), before the call does anything, which then goes on as
// usual. Fires once.
void SeamPause(SeamCall call, const std::u16string& path, std::function<void()> act, unsigned nth = 1);
// Scripts the answers of the next boxes, in order, and starts recording. Once
// the script is spent, boxes answer 0 (a box that could not be shown).
void SeamAnswerBoxes(const std::vector<int>& answers);
// The boxes recorded since SeamAnswerBoxes.
const std::vector<SeamBox>& SeamBoxes();
// Starts counting the uses of every call; lets a test check, say, that a
// handle was closed exactly once.
void SeamCountUses();
// How many times `call` was used since SeamCountUses.
unsigned SeamUses(SeamCall call);
// The system calls of the Linux layer's table, inside its Win32 calls:
// the `nth` use of `call` (counting from 1, on any thread) fails with errno
// `err` (not 0), without the call being made. Fires once.
void SeamFailSystemCall(SeamSystemCall call, int err, unsigned nth = 1);
// The same, for good: from its `nth` use on, every use of `call` fails
// with `err` (a volume that stays full through every retry), until
// SeamReset.
void SeamFailSystemCallFrom(SeamSystemCall call, int err, unsigned nth = 1);
// `act` runs at the `nth` use of `call`, before the call is made, which
// then goes on as usual. Fires once.
void SeamAtSystemCall(SeamSystemCall call, std::function<void()> act, unsigned nth = 1);
// How many times `call` was used since SeamCountUses.
unsigned SeamSystemCallUses(SeamSystemCall call);

// Disarms everything and forgets the recorded boxes; the hooks are unset.
void SeamReset();

}  // namespace aclone
