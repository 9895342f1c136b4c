// The program's own heap allocation.
#pragma once

#include <cstddef>

namespace aclone {

// Every heap block of the program comes from here (tests can make it fail).
void* AllocateMemory(std::size_t bytes);
void FreeMemory(void* block);

}  // namespace aclone
