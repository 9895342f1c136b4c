// PLACEHOLDER until the real operation lands: writes nothing, answers "go on".
#include "copy/copy.h"

namespace aclone {

int MakeFolder(const WCHAR* source, const WCHAR* destination) {
    (void)source;
    (void)destination;
    return 1;  // placeholder: descend
}

}  // namespace aclone
