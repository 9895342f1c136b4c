// Run control: the fixed order of one run, the path arguments, the usage text.
#pragma once

#include "platform/win32.h"

namespace aclone {

// The whole job, once; returns RunStatus (the exit code).
DWORD RunMain(int argc, char** argv);
// 1 on a system of the NT family; 0 after reporting the failure.
int CheckSystemVersion();
// 1 to go on (a path may still be missing); 0 after a reported error.
int ParsePathArguments(int argc, char** argv);
// The argument as a full UTF-16 path on the heap. role: -1 the log file,
// 0 the source (gets "\*.*"), 1 the destination (gets "\"). Null after a
// reported error.
WCHAR* MakeFullPath(const char* argument, int role);
// Writes the usage text in the languages in use.
void WriteUsage();

// Splits a command line into arguments by the program's rules (used by the
// Windows entry point on its raw command line). Each argument is written into
// `out` followed by a NUL; returns the number of arguments. `out` must hold
// at least strlen(line) + 1 bytes. `isLeadByte` tells whether a byte begins
// a double-byte character of the ANSI code page (may be null).
int SplitCommandLine(const char* line, char* out, char** argv, int maxArgs, bool (*isLeadByte)(unsigned char));

}  // namespace aclone
