// The command-line switches.
#pragma once

namespace aclone {

// What a switch argument is found to be: taken into RunSettings, a known
// switch with a bad value, or no switch the program knows.
enum SwitchReading : int { BadSwitchValue = -1, UnknownSwitch = 0, SwitchTaken = 1 };

// Whether an argument that starts with `c` is a switch: '-', or '/' while
// SlashSwitches.
bool IsSwitchPrefix(char c);
// Reads the switches into RunSettings; warns about bad ones in boxes.
void ParseSwitches(int argc, char** argv);
// Whether the arguments hold the dry run's switch (-n), wherever it stands:
// known before ParseSwitches, so that no box about a bad switch is asked.
bool AsksForDryRun(int argc, char** argv);
// Shows the warning for one bad switch: BadSwitchValue for a bad value of a
// known switch, UnknownSwitch for a bad switch proper. Sets BadSwitch.
void WarnBadSwitch(const char* argument, SwitchReading reading);
// Frees the patterns of -x (the end of the run).
void ForgetExcludedPatterns();

}  // namespace aclone
