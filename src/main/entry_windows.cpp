// The process entry of the Windows build.
//
// The arguments are split here from the raw command line by the program's
// own rules, not taken from the C runtime's vector, so that they reach the
// program exactly as typed (no wildcard expansion, the program's quoting
// rules, double-byte characters of the ANSI code page kept whole).
#include <cstring>

#include "main/run.h"
#include "state/memory.h"
#include "state/settings.h"

// After our own declarations: the system header defines some of their names
// as macros.
#include <windows.h>

namespace {

bool IsAnsiLeadByte(unsigned char byte) {
    return ::IsDBCSLeadByte(byte) != 0;
}

}  // namespace

int main() {
    const char* line = ::GetCommandLineA();
    std::size_t length = std::strlen(line);
    // A line of n bytes splits into at most n / 2 + 1 arguments taking at
    // most n + 1 bytes; the vector ends with a null pointer.
    std::size_t maxArgs = length / 2 + 1;
    char* text = static_cast<char*>(aclone::AllocateMemory(length + 1));
    char** argv = static_cast<char**>(aclone::AllocateMemory((maxArgs + 1) * sizeof(char*)));
    aclone::DWORD status;
    if (text == nullptr || argv == nullptr) {
        // Not even the arguments fit in memory: no run, but never success.
        status = aclone::NoMemory;
    } else {
        int argc = aclone::SplitCommandLine(line, text, argv, static_cast<int>(maxArgs), IsAnsiLeadByte);
        // SlashSwitches keeps its default: "/" starts a switch as "-" does.
        status = aclone::RunMain(argc, argv);
    }
    if (argv != nullptr) aclone::FreeMemory(argv);
    if (text != nullptr) aclone::FreeMemory(text);
    // The exit code is the whole RunStatus.
    return static_cast<int>(status);
}
