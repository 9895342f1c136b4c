#include "state/settings.h"

namespace aclone {

RunSettingsRecord RunSettings = {Both, Ask, Interactive, false, false, 0, false, false};
DWORD RunStatus = 0;
WCHAR* SourcePattern = nullptr;
WCHAR* DestinationFolder = nullptr;
WCHAR* LogPath = nullptr;
bool SlashSwitches = true;

}  // namespace aclone
