// STUB until implemented.
#include "main/switches.h"

namespace aclone {

void ParseSwitches(int, char**) {}
void WarnBadSwitch(const char*, int) {}

}  // namespace aclone
