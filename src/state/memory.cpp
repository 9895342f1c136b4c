#include "state/memory.h"

#include <cstdlib>

#include "platform/hooks.h"

namespace aclone {

void* AllocateMemory(std::size_t bytes) {
    if (CallFails(LayerCall::Allocate)) return nullptr;
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void FreeMemory(void* block) {
    std::free(block);
}

}  // namespace aclone
