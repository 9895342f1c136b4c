// The switches: any argument vector sets each setting to one of its values,
// warns in boxes, and never reads or writes out of bounds; the dry run is
// known before the switches are read exactly when they set it; -c is taken
// only beside -o:u. Each pattern of -x taken is whole, with no "/" left in
// it, and the matcher answers for every argument as a name, and below a
// folder of the arguments.
#include "support.h"
#include "copy/copy.h"
#include "main/switches.h"
#include "support/seam.h"

using namespace aclone;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t flags = fuzz::TakeByte(data, size);
    std::vector<std::string> args = fuzz::SplitAtNul(data, size, 64);
    std::vector<char*> argv = fuzz::ArgumentVector(args);

    ResetRunState();
    SeamReset();
    SeamAnswerBoxes({});
    SlashSwitches = (flags & 1) != 0;
    bool dryRunAsked = AsksForDryRun(static_cast<int>(argv.size() - 1), argv.data());
    ParseSwitches(static_cast<int>(argv.size() - 1), argv.data());

    fuzz::Require(RunSettings.language >= -1 && RunSettings.language <= 1);
    fuzz::Require(RunSettings.overwrite >= Ask && RunSettings.overwrite <= Update);
    fuzz::Require(RunSettings.errorAction >= -1 && RunSettings.errorAction <= 1);
    fuzz::Require(dryRunAsked == RunSettings.dryRun);
    fuzz::Require(!RunSettings.compareData || RunSettings.overwrite == Update);
    fuzz::Require((RunStatus & ~static_cast<DWORD>(BadSwitch)) == 0);
    fuzz::Require(SeamBoxes().empty() == (RunStatus == 0));
    for (std::size_t i = 0; i < ExcludedPatternCount; ++i) {
        fuzz::Require(ExcludedPatterns[i][0] != 0);
        for (const WCHAR* p = ExcludedPatterns[i]; *p != 0; ++p) fuzz::Require(*p != u'/');
    }
    if (ExcludesItems()) {
        std::u16string folder;
        for (const std::string& a : args) {
            std::u16string name(a.begin(), a.end());
            IsExcluded(folder.c_str(), folder.size(), name.c_str());
            folder += name + u"\\";
        }
    }
    ForgetExcludedPatterns();
    SeamReset();
    return 0;
}
