// STUB until implemented.
#include "output/output.h"

namespace aclone {

int ShowMessage(const char*, UINT) { return 0; }
int ShowPathMessage(const WCHAR*, int, const char*, const char*, const char*, const char*, UINT) { return 0; }
int OpenOutput() { return 1; }
void WriteText(const char*, int) {}
void WriteHeading(const char*, const char*) {}
void WritePath(const WCHAR*, char*, int) {}
void LogPathLine(const WCHAR*, int, const char*, const char*, const char*, const char*) {}

}  // namespace aclone
