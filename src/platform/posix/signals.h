// The end of the run by a signal (signals.cpp).
#pragma once

namespace aclone::posix {

// ---- The end of the run by a signal ------------------------------------------

// SIGINT, SIGTERM and SIGHUP end the run by that signal once the layer has
// settled what it holds: the buffered lines of the log written, the named
// temporary item armed here removed. Installed once; a signal ignored by
// the caller stays ignored.
void EndOnSignals();
// The signal by which the kernel tells the holder of a lease that another
// wants to open the file for writing (SIGIO) is ignored: it would end the
// process; the run lets the lease go with its descriptor, and the writer
// waits until then.
void IgnoreLeaseBreaks();
void ArmPendingItem(int folder, const char* name);
void DisarmPendingItem();

}  // namespace aclone::posix
