// PLACEHOLDER until the real operation lands: writes nothing, answers "go on".
#include "security/security.h"

namespace aclone {

int CheckVolume(const WCHAR* path) {
    (void)path;
    return 1;  // placeholder: go on
}

}  // namespace aclone
