// STUB until implemented.
#include "main/run.h"

namespace aclone {

int SplitCommandLine(const char*, char*, char**, int, bool (*)(unsigned char)) { return 0; }

}  // namespace aclone
