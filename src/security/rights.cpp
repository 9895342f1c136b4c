// PLACEHOLDER until the real operation lands: writes nothing, answers "go on".
#include "security/security.h"

namespace aclone {

int CopySecurity(const WCHAR* source, const WCHAR* destination, int folder) {
    (void)source;
    (void)destination;
    (void)folder;
    return 1;  // placeholder: go on, and descend into a folder
}

}  // namespace aclone
