// The run's process-wide state back to the start of the process: each
// record takes the initial value its room defines (InitialRunSettings,
// InitialRunCounts, InitialOutputChannel, InitialStatusLine), the one place where a field's
// first value is written.
#include "main/run.h"

#include "copy/copy.h"
#include "output/output.h"
#include "state/buffers.h"
#include "state/counts.h"
#include "state/settings.h"

namespace aclone {

void ResetRunState() {
    RunSettings = InitialRunSettings;
    RunStatus = 0;
    RunCounts = InitialRunCounts;
    OutputChannel = InitialOutputChannel;
    StatusLine = InitialStatusLine;
    WorkBufferA = nullptr;
    WorkBufferB = nullptr;
    SourcePattern = nullptr;
    DestinationFolder = nullptr;
    LogPath = nullptr;
    ExcludedPatterns = nullptr;
    ExcludedPatternCount = 0;
    ForgetDestinationFolders();
}

}  // namespace aclone
