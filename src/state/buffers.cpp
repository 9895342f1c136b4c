#include "state/buffers.h"

namespace aclone {

void* WorkBufferA = nullptr;
void* WorkBufferB = nullptr;
WIN32_FIND_DATAW FindData;

}  // namespace aclone
