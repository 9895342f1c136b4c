#include "state/counts.h"

namespace aclone {

RunCountsRecord RunCounts = {0, 0, 0, 0, 0, 0, 0, false};

}  // namespace aclone
