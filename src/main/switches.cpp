// The command-line switches.
#include "main/switches.h"

#include <cstdio>
#include <cstring>

#include "output/output.h"
#include "state/memory.h"
#include "state/settings.h"

namespace aclone {

namespace {

// Echoed arguments are cut at this many bytes.
constexpr std::size_t EchoBytes = 20;

// The letter of the dry run's switch, which is read before the others.
constexpr char DryRunLetter = 'n';

char LowerLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The letter of a switch argument (one that IsSwitchPrefix takes), in
// lower case.
char SwitchLetter(const char* argument) {
    return LowerLetter(argument[1]);
}

// A switch without a value (-s, -r, -m, -n): sets *setting where nothing
// follows its letter. UnknownSwitch is a bad switch proper.
SwitchReading TakeFlag(const char* argument, bool* setting) {
    if (argument[2] != 0) return UnknownSwitch;
    *setting = true;
    return SwitchTaken;
}

// A switch with a value: takes `first` or `second` (or `third`, where it is
// not 0) into *setting. UnknownSwitch is a bad switch proper.
template <typename Setting>
SwitchReading TakeValue(const char* argument, char first, Setting firstValue, char second, Setting secondValue,
                        Setting* setting, char third = 0, Setting thirdValue = Setting()) {
    if (argument[2] == 0) return BadSwitchValue;
    if (argument[2] != ':') return UnknownSwitch;
    if (argument[3] == 0 || argument[4] != 0) return BadSwitchValue;
    char value = LowerLetter(argument[3]);
    if (value == first) {
        *setting = firstValue;
    } else if (value == second) {
        *setting = secondValue;
    } else if (third != 0 && value == third) {
        *setting = thirdValue;
    } else {
        return BadSwitchValue;
    }
    return SwitchTaken;
}

// The number of workers, "-t:N" with N from 1 to MaxWorkers. Returns as
// TakeValue does.
SwitchReading TakeWorkers(const char* argument, unsigned char* workers) {
    if (argument[2] == 0) return BadSwitchValue;
    if (argument[2] != ':') return UnknownSwitch;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = argument + 3; *p != 0; ++p, ++digits) {
        if (*p < '0' || *p > '9' || digits == 2) return BadSwitchValue;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (digits == 0 || value == 0 || value > MaxWorkers) return BadSwitchValue;
    *workers = static_cast<unsigned char>(value);
    return SwitchTaken;
}

// A pattern of the items left out, "-x:PATTERN", added to
// ExcludedPatterns in UTF-16 (converted as the paths are): a leading
// backslash dropped, every "/" a "\" (no name holds either), on Windows in
// upper case. Returns as TakeValue does; a pattern that is empty, or that
// cannot be converted, is a bad value. No room for it: the run has no
// memory for it, and says so.
SwitchReading TakeExcluded(const char* argument) {
    if (argument[2] == 0) return BadSwitchValue;
    if (argument[2] != ':') return UnknownSwitch;
    const char* text = argument + 3;
    // Leading backslashes say one thing: the path is from the run folder.
    while ((text[0] == '\\' || text[0] == '/') && (text[1] == '\\' || text[1] == '/')) ++text;
    if (text[0] == 0 || ((text[0] == '\\' || text[0] == '/') && text[1] == 0)) return BadSwitchValue;
    int units = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, nullptr, 0);
    if (units <= 1) return BadSwitchValue;
    WCHAR* pattern = static_cast<WCHAR*>(AllocateMemory(static_cast<std::size_t>(units) * sizeof(WCHAR)));
    WCHAR** grown = static_cast<WCHAR**>(AllocateMemory((ExcludedPatternCount + 1) * sizeof(WCHAR*)));
    if (pattern == nullptr || grown == nullptr) {
        if (pattern != nullptr) FreeMemory(pattern);
        if (grown != nullptr) FreeMemory(grown);
        ShowNoMemory();
        return SwitchTaken;
    }
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, text, -1, pattern, units) != units) {
        FreeMemory(pattern);
        FreeMemory(grown);
        return BadSwitchValue;
    }
    for (int i = 0; i < units; ++i)
        if (pattern[i] == u'/') pattern[i] = u'\\';
    if constexpr (NamesIgnoreCase) CharUpperBuffW(pattern, static_cast<DWORD>(units - 1));
    for (std::size_t i = 0; i < ExcludedPatternCount; ++i) grown[i] = ExcludedPatterns[i];
    grown[ExcludedPatternCount++] = pattern;
    if (ExcludedPatterns != nullptr) FreeMemory(ExcludedPatterns);
    ExcludedPatterns = grown;
    return SwitchTaken;
}

}  // namespace

bool IsSwitchPrefix(char c) {
    return c == '-' || (c == '/' && SlashSwitches);
}

void ParseSwitches(int argc, char** argv) {
    const char* compareSwitch = nullptr;  // the last -c, warned of when no -o:u goes with it
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (!IsSwitchPrefix(argument[0])) continue;
        SwitchReading result;
        switch (SwitchLetter(argument)) {
            case 'l':
                result = TakeValue(argument, 'e', English, 'r', Russian, &RunSettings.language);
                break;
            case 'o':
                result = TakeValue(argument, 'y', Always, 'n', Never, &RunSettings.overwrite, 'u', Update);
                break;
            case 'b':
                result = TakeValue(argument, 'a', Abort, 'c', Continue, &RunSettings.errorAction);
                break;
            case 't':
                result = TakeWorkers(argument, &RunSettings.workers);
                break;
            case 'x':
                result = TakeExcluded(argument);
                break;
            case 's':
                result = TakeFlag(argument, &RunSettings.rightsOnly);
                break;
            case 'r':
                result = TakeFlag(argument, &RunSettings.rootRights);
                break;
            case 'm':
                result = TakeFlag(argument, &RunSettings.mirror);
                break;
            case DryRunLetter:
                result = TakeFlag(argument, &RunSettings.dryRun);
                break;
            case 'c':
                // -c: compare the data of the files the update rule leaves.
                result = argument[2] == 0 ? SwitchTaken : UnknownSwitch;
                if (result == SwitchTaken) compareSwitch = argument;
                break;
            default:
                result = UnknownSwitch;
                break;
        }
        if (result != SwitchTaken) WarnBadSwitch(argument, result);
    }
    // Without -o:u every file is replaced or kept by the overwrite rule
    // alone, and -c has nothing to compare: a bad switch, ignored.
    if (compareSwitch != nullptr) {
        if (OverwritesChangedOnly())
            RunSettings.compareData = true;
        else
            WarnBadSwitch(compareSwitch, UnknownSwitch);
    }
}

bool AsksForDryRun(int argc, char** argv) {
    // The switch read as the loop above reads it, and nothing else.
    bool dryRun = false;
    for (int i = 1; i < argc; ++i)
        if (IsSwitchPrefix(argv[i][0]) && SwitchLetter(argv[i]) == DryRunLetter) TakeFlag(argv[i], &dryRun);
    return dryRun;
}

void WarnBadSwitch(const char* argument, SwitchReading reading) {
    bool badValue = reading == BadSwitchValue;
    // Room for the words around an echo of EchoBytes: 55 bytes in English,
    // 102 in Russian.
    char english[96];
    char russian[128];
    int echoBytes = static_cast<int>(std::strlen(argument) > EchoBytes ? EchoBytes : std::strlen(argument));
    std::snprintf(english, sizeof english, "Invalid %sswitch: %.*s - ignored", badValue ? "value of " : "",
                  echoBytes, argument);
    std::snprintf(russian, sizeof russian, "Недопустим%s%.*s - ключ пропущен",
                  badValue ? "ое значение ключа: " : "ый ключ: ", echoBytes, argument);
    ShowMessage({.english = english, .russian = russian}, MB_ICONWARNING);
    RunStatus |= BadSwitch;
}

void ForgetExcludedPatterns() {
    for (std::size_t i = 0; i < ExcludedPatternCount; ++i) FreeMemory(ExcludedPatterns[i]);
    if (ExcludedPatterns != nullptr) FreeMemory(ExcludedPatterns);
    ExcludedPatterns = nullptr;
    ExcludedPatternCount = 0;
}

}  // namespace aclone
