#include "state/counts.h"

namespace aclone {

RunCountsRecord RunCounts = InitialRunCounts;

}  // namespace aclone
