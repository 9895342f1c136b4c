// The run's process-wide state back to the start of the process.
#include "main/run.h"

#include "output/output.h"
#include "state/buffers.h"
#include "state/counts.h"
#include "state/settings.h"

namespace aclone {

void ResetRunState() {
    RunSettings = RunSettingsRecord{Both, Ask, Interactive, false, false, 0, false, false};
    RunStatus = 0;
    RunCounts = RunCountsRecord{0, 0, 0, 0, 0, 0, 0, false};
    OutputChannel = OutputChannelRecord{INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false, nullptr, false};
    WorkBufferA = nullptr;
    WorkBufferB = nullptr;
    SourcePattern = nullptr;
    DestinationFolder = nullptr;
    LogPath = nullptr;
}

}  // namespace aclone
