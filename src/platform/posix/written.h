// The files open for writing, their buffers, and the writes to a
// descriptor (handles.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace aclone::posix {

// ---- Files written ---------------------------------------------------------
//
// A file opened for writing (the log) is written through a buffer: written
// out when it is full, before a box, when the file is closed or moved in,
// at least once a second while lines keep coming, before a copy that may
// take long, and when a signal ends the run.

// Writes out the buffers. `wholeLines`: only up to the last line feed (from
// a signal handler, which may have come in the middle of a line); only
// write() is used.
void FlushWrittenFiles(bool wholeLines = false);
// The same when a second has passed since they were last written: on the
// run's thread, whose log it is (a copy there calls it between the pieces
// of its data).
void FlushWrittenFilesIfDue();

// Files open for writing (the log): a copy must never replace one.
void NoteWritten(int fd, const std::string& name);
void ForgetWritten(int fd);
// Whether the item `name` in `folder` is a file open for writing (one that
// had that name when it was opened).
bool IsWritten(int folder, const char* name);
// write() of every byte of `p`, retried when a signal interrupts it; 0 or
// errno, with the bytes written in *done.
int WriteAll(int fd, const char* p, std::size_t n, std::size_t* done = nullptr);
// The monotonic clock, in nanoseconds.
long long NowNs();

}  // namespace aclone::posix
