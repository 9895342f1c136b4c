#include "state/settings.h"

namespace aclone {

RunSettingsRecord RunSettings = InitialRunSettings;
DWORD RunStatus = 0;
WCHAR** ExcludedPatterns = nullptr;
std::size_t ExcludedPatternCount = 0;
WCHAR* SourcePattern = nullptr;
WCHAR* DestinationFolder = nullptr;
WCHAR* LogPath = nullptr;
bool SlashSwitches = true;

}  // namespace aclone
