// STUB until implemented.
#include "errors/report.h"

namespace aclone {

int ReportError(DWORD, const WCHAR*, int, int) { return 0; }
void ReportSystemError(DWORD, const WCHAR*, int, int) {}

}  // namespace aclone
