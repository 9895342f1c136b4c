// One reset of the layer's own state (the list is in layerstate.h).
#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

void ResetLayerState() {
    SetLastError(ERROR_SUCCESS);
    CloseRunFolders();
    ForgetCloneFailures();
    ForgetPowersSource();
    ForgetLinkNames();
    DisarmPendingItem();
    ForgetSweptFolders();
    ForgetAskedFolder();
    SetBoxLanguage(-1);
    SetDryRun(FALSE);
    ForgetCopyProgress();
    lastCopyBytes = 0;
}

}  // namespace aclone::posix
