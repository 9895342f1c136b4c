// The status line on the terminal and the progress of a long copy
// (status.cpp).
#pragma once

#include <cstddef>

namespace aclone::posix {

// ---- The status line on the terminal -----------------------------------------
//
// ShowStatusLine (status.cpp) draws the run's status line on the standard
// error, when that is a terminal; nothing is written anywhere else. It is
// erased before anything else is written to a terminal or a box is shown,
// and when a signal ends the run. While a long file is copied on the run's
// thread, the program's progress routine is called for each piece.

// A copy of a regular file of `total` bytes begins on the run's thread: the
// record of its progress, which the program's routine is told, or null
// where it is told none (no routine, a short copy, no terminal).
CopyProgress* ProgressBegins(unsigned long long total);
// `written` bytes of data are written, the copy is `reached` bytes into the
// file: the program's routine is called, after one read of the clock.
// Nothing where `progress` is null.
void ProgressAt(CopyProgress* progress, unsigned long long written, unsigned long long reached);
// The largest piece (at most `most` bytes) to copy in one call so that the
// line can be redrawn in time: `most` where `progress` is null.
std::size_t ProgressPiece(const CopyProgress* progress, std::size_t most);
// Erases the status line if one is shown (from a signal handler as well).
void EraseTerminalLine();
// The same before a write to `fd`, when that is a terminal.
void EraseTerminalLineBefore(int fd);
// The progress routine and the copy under way forgotten (ResetLayerState).
void ForgetCopyProgress();
// The bytes of data the last copy wrote, or would write (BytesWrittenByLastCopy).
extern unsigned long long lastCopyBytes;

}  // namespace aclone::posix
