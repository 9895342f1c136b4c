// Test tool of the Windows smoke suite, run under Wine: starts a program with
// an exact raw command line and records its whole exit code.
//
//   launch.exe LINEFILE CODEFILE
//
// LINEFILE holds the command line, as bytes of the ANSI code page, exactly as
// the started program's GetCommandLineA() is to return it (its first token
// names the program). The program inherits the standard handles. When it has
// ended, its exit code is written to CODEFILE in decimal (a Linux exit status
// keeps only 8 bits, too few for the program's exit codes). The tool's own
// exit status is 0 when all of that worked, else 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: launch LINEFILE CODEFILE\n");
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "launch: cannot read %s\n", argv[1]);
        return 1;
    }
    static char line[32768];
    std::size_t length = std::fread(line, 1, sizeof line - 1, in);
    std::fclose(in);
    line[length] = '\0';

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "launch: cannot start [%s]: error %lu\n", line, GetLastError());
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    BOOL known = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (!known) {
        std::fprintf(stderr, "launch: no exit code: error %lu\n", GetLastError());
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fprintf(out, "%lu\n", code) < 0 || std::fclose(out) != 0) {
        std::fprintf(stderr, "launch: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
