// PLACEHOLDER until the real operation lands: writes nothing, answers "go on".
#include "copy/copy.h"

namespace aclone {

int CopyCompressionAndAttributes(const WCHAR* source, const WCHAR* destination, int folder) {
    (void)source;
    (void)destination;
    (void)folder;
    return 1;  // placeholder: go on
}

}  // namespace aclone
