#include "main/state.h"

#include <cstdlib>

#include "platform/seam.h"

namespace aclone {

RunSettingsRecord RunSettings = {Both, Ask, Interactive, false, false};
DWORD RunStatus = 0;
OutputChannelRecord OutputChannel = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false, nullptr, false};
void* WorkBufferA = nullptr;
void* WorkBufferB = nullptr;
WCHAR* SourcePattern = nullptr;
WCHAR* DestinationFolder = nullptr;
WCHAR* LogPath = nullptr;
WIN32_FIND_DATAW FindData;
bool SlashSwitches = true;

void* AllocateMemory(std::size_t bytes) {
    if (SeamFails(SeamCall::Allocate)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void FreeMemory(void* block) {
    std::free(block);
}

void ResetRunState() {
    RunSettings = RunSettingsRecord{Both, Ask, Interactive, false, false};
    RunStatus = 0;
    OutputChannel = OutputChannelRecord{INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false, nullptr, false};
    WorkBufferA = nullptr;
    WorkBufferB = nullptr;
    SourcePattern = nullptr;
    DestinationFolder = nullptr;
    LogPath = nullptr;
}

}  // namespace aclone
