// The process entry of the Linux build.
#include <clocale>
#include <csignal>

#include "main/run.h"
#include "state/settings.h"

int main(int argc, char** argv) {
    // The user's locale decides the character set of the console output.
    std::setlocale(LC_ALL, "");
    // A reader of the standard output that goes away (a pipe into "head")
    // makes the writes fail, as any failed write, and the copy goes on;
    // it must not end the process in the middle of the tree.
    std::signal(SIGPIPE, SIG_IGN);
    // Every absolute Linux path begins with "/": only "-" starts a switch.
    aclone::SlashSwitches = false;
    aclone::DWORD status = aclone::RunMain(argc, argv);
    // Linux keeps 8 bits of the exit status: a status of 0x100 or more keeps
    // its low seven bits and gains 0x80, so that it never reads as success.
    return status < 0x100 ? static_cast<int>(status) : static_cast<int>((status & 0x7F) | 0x80);
}
