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
// A copy run (not -s) must not write into its own source: 0 after the box
// and BadPath when the destination folder is the source folder or lies
// anywhere below it, by the identity of the folders on the way up from the
// destination's real place (so links count), and under -m when the source
// folder lies below the destination in the same way (the mirror would
// remove it); 1 otherwise, also when the folders cannot be examined (the
// walk reports what it cannot reach).
int CheckCopyTarget();
// What a path argument names: the log file, the source folder or the
// destination folder.
enum PathRole : int { LogFileRole = -1, SourceRole = 0, DestinationRole = 1 };
// The argument as a full UTF-16 path on the heap; the source's gets "\*.*",
// the destination's "\". Null after a reported error.
WCHAR* MakeFullPath(const char* argument, PathRole role);
// Writes the usage text in the languages in use.
void WriteUsage();
// Puts every process-wide variable back to its initial value, as at the
// start of the process (the caller has released what was held).
void ResetRunState();

// Splits a raw command line into arguments by the program's rules (the
// Windows entry point uses it on GetCommandLineA()):
// - arguments are separated by runs of blanks and tabs;
// - a double quote opens a section that runs to the next double quote or to
//   the end of the line; blanks and tabs inside belong to the argument and
//   the quotes are dropped; a section may begin or end inside an argument;
// - a backslash directly before a double quote gives a literal double quote
//   and opens or closes nothing; every other backslash stands for itself;
// - nothing is expanded (* and ? stay as typed);
// - a byte for which `isLeadByte` is true begins a double-byte character,
//   which is copied whole: its second byte is never a quote or a backslash
//   to the splitter. `isLeadByte` may be null (no double-byte characters).
// The first argument, the program name, is always there (empty when the line
// is empty or begins with a blank) and runs to the first blank or tab outside
// a quoted section; quotes open and close sections in it, but backslashes in
// it are all literal (as the system takes the name of the program to start).
// Each argument is written into `out`, NUL-ended, and its start into argv;
// at most maxArgs arguments are taken, and argv[count] is set to null, so
// argv must have room for maxArgs + 1 pointers. Returns the count. A line of
// n bytes gives at most n / 2 + 1 arguments and at most n + 1 bytes of `out`.
int SplitCommandLine(const char* line, char* out, char** argv, int maxArgs, bool (*isLeadByte)(unsigned char));

}  // namespace aclone
