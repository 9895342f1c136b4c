// STUB until implemented.
#include "main/run.h"

namespace aclone {

DWORD RunMain(int, char**) { return 0; }
int CheckSystemVersion() { return 1; }
int ParsePathArguments(int, char**) { return 1; }
WCHAR* MakeFullPath(const char*, int) { return nullptr; }
void WriteUsage() {}

}  // namespace aclone
