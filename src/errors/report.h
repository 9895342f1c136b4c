// The error policy: a failed system call on a path becomes a RunStatus bit,
// a box or a batch decision, a line, and a verdict.
#pragma once

#include "output/output.h"
#include "platform/win32.h"

namespace aclone {

// What the run does after a step on an item: go on (the item done, or
// skipped by the error policy) or abort. The values are the run's 1 and 0.
enum NextStep : int { AbortRun = 0, GoOn = 1 };

// What became of an item that a pass made ready or carried over: done (a
// folder is descended into), skipped (a folder's subtree is left out), or
// the run aborts. The values are the run's 1, 0 and -1.
enum ItemOutcome : int { ItemAborts = -1, ItemSkipped = 0, ItemDone = 1 };

// The outcome of an item that was not done, by the error policy's verdict
// on it: skipped where the run goes on.
inline ItemOutcome SkippedOrAborted(NextStep verdict) {
    return verdict == GoOn ? ItemSkipped : ItemAborts;
}

// The kind of an item, which chooses the words of its reports.
enum ItemKind : int { FileItem = 0, FolderItem = 1 };

// The kind of an item of the attributes `attributes`.
inline ItemKind KindOf(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FolderItem : FileItem;
}

// Texts that the reports share with the volume check.
extern const Text AccessDeniedText;
extern const Text BadPathText;

// Whether a code says that an item, a folder on its way or a network path
// is not there (2, 3 and 67).
int IsNotFound(DWORD code);
// GoOn: the item is skipped and the run goes on; AbortRun: it aborts.
NextStep ReportError(DWORD code, const WCHAR* path, int prefixLength, ItemKind kind);
// The report of a code of no other class; always means abort.
void ReportSystemError(DWORD code, const WCHAR* path, int prefixLength, ItemKind kind);
// A conflict that is no system error (an item of the wrong kind in the way,
// a file that cannot be overwritten), settled: `bit` joins RunStatus; then
// Continue skips and Abort aborts without a box, and Interactive asks in a
// warning box naming the whole path, where OK skips and any other answer
// aborts. Its line, in each language in use: the prefix, the path and the
// outcome (ConflictOutcome); with the prefix OwnLine the caller writes a
// line of its own. GoOn: skipped; AbortRun.
NextStep SettleConflict(DWORD bit, const WCHAR* path, Text text, Text prefix);
inline constexpr Text OwnLine = {.english = nullptr, .russian = nullptr};
// The words that end the line of a settled conflict: " - skipped" (GoOn)
// or " - operation aborted".
Text ConflictOutcome(NextStep verdict);

}  // namespace aclone
