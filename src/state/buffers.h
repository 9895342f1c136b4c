// The run's shared buffers.
#pragma once

#include <cstddef>

#include "platform/win32.h"

namespace aclone {

// The two work buffers, WorkBufferBytes each, allocated when the run starts.
constexpr std::size_t WorkBufferBytes = 10240;
constexpr std::size_t WorkBufferUnits = WorkBufferBytes / sizeof(WCHAR);

extern void* WorkBufferA;
extern void* WorkBufferB;
extern WIN32_FIND_DATAW FindData;  // shared by every level of the walk

}  // namespace aclone
