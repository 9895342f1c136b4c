// STUB until implemented.
#include "copy/walk.h"

namespace aclone {

int WalkTree(const WCHAR*, const WCHAR*, int) { return 1; }
WCHAR* JoinPath(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int) { return nullptr; }
int SplitPath(const WCHAR*) { return 0; }

}  // namespace aclone
