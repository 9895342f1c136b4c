// The hooks of the platform layer, shared by both builds: none is set.
#include "platform/hooks.h"

namespace aclone {

LayerFaultHook layerFaultHook = nullptr;
LayerBoxHook layerBoxHook = nullptr;

}  // namespace aclone
