// The switches: every valid form and every bad form from one table, with
// the settings taken and the warnings shown.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/switches.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"

namespace aclone::test {
namespace {

// The settings a case expects after parsing, compared field by field with RunSettings. An
// untouched object is the state without any switch, so a case names just what its arguments
// change. The first five fields are filled by position in With, so their order here must match the
// order there. A new field also needs its own EXPECT_EQ in EveryFormFromOneTable, or a wrong value
// in it goes unnoticed.
struct Settings {
    // The sign matters to Warning: above zero gives the Russian text, zero the English one, below
    // zero both.
    signed char language = Both;
    signed char overwrite = Ask;
    signed char errorAction = Interactive;
    bool rightsOnly = false;
    bool rootRights = false;
    // Zero means that no worker count was taken from the switches. It can't be asked for: the
    // table accepts 1, 7, 8 and 64 and expects a warning for -t:0 and -t:65.
    unsigned char workers = 0;
    bool mirror = false;
    bool dryRun = false;
    bool compareData = false;
};

// Positional shorthand for the first five fields. Those after rootRights keep their initializers
// and are set by wrapping the result in Mirrored, Dry or Compared.
Settings With(signed char language, signed char overwrite = Ask, signed char errorAction = Interactive,
              bool rightsOnly = false, bool rootRights = false) {
    return Settings{language, overwrite, errorAction, rightsOnly, rootRights};
}

// A const object may be declared without an initializer here because each field has a default
// value of its own; a field added without one would stop this line from compiling.
const Settings Defaults;

Settings Workers(unsigned char workers) {
    Settings s;
    s.workers = workers;
    return s;
}

// Takes and returns a copy, so the helpers nest without touching Defaults: Dry(Mirrored(With(Both,
// Always, Continue))) sets dryRun and mirror on top of the three values given to With.
Settings Mirrored(Settings s = Settings()) {
    s.mirror = true;
    return s;
}

Settings Dry(Settings s = Settings()) {
    s.dryRun = true;
    return s;
}

// Unlike Mirrored and Dry this has no default argument, since -c is taken only along with -o:u and
// the caller must therefore supply settings that hold Update.
Settings Compared(Settings s) {
    s.compareData = true;
    return s;
}

// The warning box for a bad switch, as it reads in `language`.
std::string Warning(bool badValue, const std::string& echo, signed char language) {
    // With badValue set and the echo -l:x this gives "Invalid value of switch: -l:x - ignored";
    // without badValue the words "value of " drop out.
    std::string english = std::string("Invalid ") + (badValue ? "value of " : "") + "switch: " + echo + " - ignored";
    // The two Russian forms share the stem and differ in the ending, which has to agree with the
    // noun that follows it.
    std::string russian = std::string("Недопустим") + (badValue ? "ое значение ключа: " : "ый ключ: ") + echo +
                          " - ключ пропущен";
    // For both languages the English text comes first, then an empty line, then the Russian one.
    // The boxes are compared as whole strings, so order and spacing count.
    return language > 0 ? russian : language == 0 ? english : english + "\n\n" + russian;
}
// The language defaults to Both because most rows give no -l before the bad switch. A row with an
// earlier valid -l must pass that language.
std::string ValueWarning(const std::string& echo, signed char language = Both) {
    return Warning(true, echo, language);
}
std::string ProperWarning(const std::string& echo, signed char language = Both) {
    return Warning(false, echo, language);
}

// One row of the table: the arguments after the program name, the settings they must leave and the
// warning texts in the order shown. An empty boxes list also means that RunStatus must stay 0. The
// slash flag stands last so that rows can leave it out.
struct SwitchCase {
    std::vector<std::string> args;
    Settings settings;
    std::vector<std::string> boxes;
    bool slashSwitches = true;  // "/" also starts a switch (the Windows build)
};

std::vector<SwitchCase> Cases() {
    // A dash and the 24 letters a to x make 25 bytes, five more than the echo keeps.
    const std::string long25 = "-abcdefghijklmnopqrstuvwx";
    // "-l:" and the 17 letters a to q make exactly 20 bytes, the longest argument echoed whole.
    // With "r" added it has 21 and must give the same warning.
    const std::string exact20 = "-l:abcdefghijklmnopq";
    std::vector<SwitchCase> c = {
        // Every valid form, both prefixes, either case.
        {{"-l:e"}, With(English), {}},
        {{"-l:r"}, With(Russian), {}},
        {{"-L:R"}, With(Russian), {}},
        {{"/l:E"}, With(English), {}},
        {{"-o:y"}, With(Both, Always), {}},
        {{"-o:n"}, With(Both, Never), {}},
        {{"/O:N"}, With(Both, Never), {}},
        {{"-o:u"}, With(Both, Update), {}},
        {{"/O:U"}, With(Both, Update), {}},
        {{"-b:a"}, With(Both, Ask, Abort), {}},
        {{"-b:c"}, With(Both, Ask, Continue), {}},
        {{"-B:C"}, With(Both, Ask, Continue), {}},
        {{"-s"}, With(Both, Ask, Interactive, true), {}},
        {{"/S"}, With(Both, Ask, Interactive, true), {}},
        {{"-r"}, With(Both, Ask, Interactive, false, true), {}},
        {{"/R"}, With(Both, Ask, Interactive, false, true), {}},
        {{"-l:r", "-o:y", "-b:a", "-s", "-r"}, With(Russian, Always, Abort, true, true), {}},
        {{"-t:1"}, Workers(1), {}},
        {{"-T:8"}, Workers(8), {}},
        {{"/t:64"}, Workers(64), {}},
        {{"-t:07"}, Workers(7), {}},
        {{"-m"}, Mirrored(), {}},
        {{"/M"}, Mirrored(), {}},
        {{"-m", "-s", "-o:u", "-m"}, Mirrored(With(Both, Update, Interactive, true)), {}},
        {{"-n"}, Dry(), {}},
        {{"/N"}, Dry(), {}},
        {{"-n", "-m", "-o:y", "-b:c", "-n"}, Dry(Mirrored(With(Both, Always, Continue))), {}},
        // A later switch of the same kind wins.
        {{"-l:r", "-l:e"}, With(English), {}},
        {{"-o:y", "-o:n"}, With(Both, Never), {}},
        {{"-o:n", "-o:u"}, With(Both, Update), {}},
        {{"-b:a", "-b:c", "-b:a"}, With(Both, Ask, Abort), {}},
        // Arguments that are no switch pass in silence.
        {{"src", "dst", ">log", ">>log", "<in", "", "l:e", "\xff"}, Defaults, {}},
        // Bad values of known switches.
        {{"-l"}, Defaults, {ValueWarning("-l")}},
        {{"-l:"}, Defaults, {ValueWarning("-l:")}},
        {{"-l:x"}, Defaults, {ValueWarning("-l:x")}},
        {{"-l:ee"}, Defaults, {ValueWarning("-l:ee")}},
        {{"-o"}, Defaults, {ValueWarning("-o")}},
        {{"-o:a"}, Defaults, {ValueWarning("-o:a")}},
        {{"-o:uu"}, Defaults, {ValueWarning("-o:uu")}},
        {{"-b:"}, Defaults, {ValueWarning("-b:")}},
        {{"/B:y"}, Defaults, {ValueWarning("/B:y")}},
        {{"-l:\xd0\xb5"}, Defaults, {ValueWarning("-l:\xd0\xb5")}},
        {{"-t"}, Defaults, {ValueWarning("-t")}},
        {{"-t:"}, Defaults, {ValueWarning("-t:")}},
        {{"-t:0"}, Defaults, {ValueWarning("-t:0")}},
        {{"-t:65"}, Defaults, {ValueWarning("-t:65")}},
        {{"-t:100"}, Defaults, {ValueWarning("-t:100")}},
        {{"-t:x"}, Defaults, {ValueWarning("-t:x")}},
        {{"-t:-1"}, Defaults, {ValueWarning("-t:-1")}},
        {{"-t:4", "-t:0"}, Workers(4), {ValueWarning("-t:0")}},
        {{"-x"}, Defaults, {ValueWarning("-x")}},
        {{"-x:"}, Defaults, {ValueWarning("-x:")}},
        {{"-X:\\"}, Defaults, {ValueWarning("-X:\\")}},
        {{"-x:\xff"}, Defaults, {}},
        {{"-xy"}, Defaults, {ProperWarning("-xy")}},
        // Bad switches proper.
        {{"-le"}, Defaults, {ProperWarning("-le")}},
        {{"-lx:e"}, Defaults, {ProperWarning("-lx:e")}},
        {{"-s:"}, Defaults, {ProperWarning("-s:")}},
        {{"-sx"}, Defaults, {ProperWarning("-sx")}},
        {{"-r:"}, Defaults, {ProperWarning("-r:")}},
        {{"-t8"}, Defaults, {ProperWarning("-t8")}},
        {{"-m:"}, Defaults, {ProperWarning("-m:")}},
        {{"-mx"}, Defaults, {ProperWarning("-mx")}},
        {{"-m:y", "-m"}, Mirrored(), {ProperWarning("-m:y")}},
        {{"-n:"}, Defaults, {ProperWarning("-n:")}},
        {{"-ny"}, Defaults, {ProperWarning("-ny")}},
        {{"-n:y", "-n"}, Dry(), {ProperWarning("-n:y")}},
        // -c goes with -o:u, before or after it; without it, or with its
        // own value, it is a bad switch.
        {{"-c", "-o:u"}, Compared(With(Both, Update)), {}},
        {{"-n", "-o:u", "/C"}, Dry(Compared(With(Both, Update))), {}},
        {{"-c"}, Defaults, {ProperWarning("-c")}},
        {{"-o:y", "-c", "-c"}, With(Both, Always), {ProperWarning("-c")}},
        {{"-o:u", "-c:y"}, With(Both, Update), {ProperWarning("-c:y")}},
        {{"-"}, Defaults, {ProperWarning("-")}},
        {{"/"}, Defaults, {ProperWarning("/")}},
        {{"-?"}, Defaults, {ProperWarning("-?")}},
        {{"-z"}, Defaults, {ProperWarning("-z")}},
        {{"--"}, Defaults, {ProperWarning("--")}},
        {{"-\xff"}, Defaults, {ProperWarning("-\xff")}},
        // The echo: at most 20 bytes, nothing added at the cut.
        {{long25}, Defaults, {ProperWarning(long25.substr(0, 20))}},
        {{exact20}, Defaults, {ValueWarning(exact20)}},
        {{exact20 + "r"}, Defaults, {ValueWarning(exact20)}},
        // The language known at the moment of the warning.
        {{"-z", "-l:e"}, With(English), {ProperWarning("-z", Both)}},
        {{"-l:e", "-z"}, With(English), {ProperWarning("-z", English)}},
        {{"-l:r", "-z"}, With(Russian), {ProperWarning("-z", Russian)}},
        {{"-l:r", "-l", "-l:e", "-o:q"}, With(English), {ValueWarning("-l", Russian), ValueWarning("-o:q", English)}},
        // Bad switches change nothing and the walk goes on.
        {{"-o:y", "-o:x", "-s", "-sx"}, With(Both, Always, Interactive, true), {ValueWarning("-o:x"), ProperWarning("-sx")}},
    };
    // On Linux only "-" starts a switch: "/" begins an absolute path.
    std::vector<SwitchCase> linuxCases = {
        {{"/s", "/l:e", "/x", "/", "/srv/data"}, Defaults, {}, false},
        {{"-s", "/r"}, With(Both, Ask, Interactive, true), {}, false},
        {{"-/", "/-"}, Defaults, {ProperWarning("-/")}, false},
    };
    // These rows run through the same loop as the others; their fourth value, false, is what turns
    // the slash off.
    c.insert(c.end(), linuxCases.begin(), linuxCases.end());
    return c;
}

TEST(ParseSwitches, EveryFormFromOneTable) {
    for (const SwitchCase& c : Cases()) {
        // Built anew for each row. Rows expect default values in the fields they don't name, so
        // nothing set by the row before may carry over.
        RunStateScope state(false);
        // Must be set before both AsksForDryRun and ParseSwitches, as the row's expectations hold
        // for this setting alone.
        SlashSwitches = c.slashSwitches;
        std::vector<std::string> strings = {"aclone"};
        strings.insert(strings.end(), c.args.begin(), c.args.end());
        // The pointers lead into the buffers of strings, so that vector must be complete before
        // the first one is taken and must not grow or go away until parsing is over.
        std::vector<char*> argv;
        for (std::string& s : strings) argv.push_back(s.data());
        // Follows the rule for main that argv[argc] is null. The count passed on is
        // strings.size(), which leaves this entry out.
        argv.push_back(nullptr);
        // The number of boxes is compared exactly below, so none from an earlier row may remain
        // when parsing starts.
        SeamAnswerBoxes({});
        // Called ahead of ParseSwitches, so the answer has to come from the arguments themselves.
        // Rejected forms count as no: "-n:y" alone gives false, "-n:y" with "-n" gives true.
        bool dryRunAsked = AsksForDryRun(static_cast<int>(strings.size()), argv.data());
        ParseSwitches(static_cast<int>(strings.size()), argv.data());
        // Put back before the checks, because a failed ASSERT_EQ leaves the test at once and would
        // otherwise carry a row's false into later tests.
        SlashSwitches = true;

        // Labels a failure with the row's arguments, for example "[-l:r] [-z] ".
        std::string where;
        for (const std::string& a : c.args) where += "[" + a + "] ";
        EXPECT_EQ(RunSettings.language, c.settings.language) << where;
        EXPECT_EQ(RunSettings.overwrite, c.settings.overwrite) << where;
        EXPECT_EQ(RunSettings.errorAction, c.settings.errorAction) << where;
        EXPECT_EQ(RunSettings.rightsOnly, c.settings.rightsOnly) << where;
        EXPECT_EQ(RunSettings.rootRights, c.settings.rootRights) << where;
        EXPECT_EQ(RunSettings.workers, c.settings.workers) << where;
        EXPECT_EQ(RunSettings.mirror, c.settings.mirror) << where;
        EXPECT_EQ(RunSettings.dryRun, c.settings.dryRun) << where;
        EXPECT_EQ(RunSettings.compareData, c.settings.compareData) << where;
        // Known before the switches are read, so that a dry run asks nothing.
        EXPECT_EQ(dryRunAsked, c.settings.dryRun) << where;
        // BadSwitch once, however many bad switches; nothing else.
        EXPECT_EQ(RunStatus, c.boxes.empty() ? 0u : DWORD{BadSwitch}) << where;
        // An assertion that stops the test, since the loop below indexes SeamBoxes() up to the
        // expected count. On a mismatch the remaining rows are not run.
        ASSERT_EQ(SeamBoxes().size(), c.boxes.size()) << where;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(SeamBoxes()[i].text, c.boxes[i]) << where;
            EXPECT_EQ(SeamBoxes()[i].caption, "Aclone") << where;
            EXPECT_EQ(SeamBoxes()[i].style, MB_ICONWARNING) << where;
        }
    }
}

TEST(WarnBadSwitch, LongArgumentsAreEchoedCut) {
    // No switch is parsed in this test, so the expected texts, built for Both, rely on the default
    // language being in force.
    RunStateScope state(false);
    SeamAnswerBoxes({});
    // The expected echo of these 100000 bytes is the dash and the first 19 letters.
    std::string huge(100000, 'z');
    huge[0] = '-';
    // The second argument picks the wording: UnknownSwitch matches ProperWarning, BadSwitchValue
    // matches ValueWarning.
    WarnBadSwitch(huge.c_str(), UnknownSwitch);
    WarnBadSwitch(huge.c_str(), BadSwitchValue);
    ASSERT_EQ(SeamBoxes().size(), 2u);
    EXPECT_EQ(SeamBoxes()[0].text, ProperWarning(huge.substr(0, 20)));
    EXPECT_EQ(SeamBoxes()[1].text, ValueWarning(huge.substr(0, 20)));
    // Two warnings leave the same status as one.
    EXPECT_EQ(RunStatus, DWORD{BadSwitch});
}

// What the rooms ask of the settings the switches give: the languages in
// use, the error rule and the overwrite rule, each by its named check.
TEST(SettingChecks, EachSwitchAnswersItsChecks) {
    // In each row exactly one of the three error answers and one of the four overwrite answers is
    // true, while both languages can be true together. The designated initializers must follow the
    // order of these fields.
    struct Case {
        std::vector<std::string> args;
        bool english, russian;
        bool asksOnError, continuesOnError, abortsOnError;
        bool asksToOverwrite, alwaysOverwrites, neverOverwrites, changedOnly;
    } cases[] = {
        {.args = {}, .english = true, .russian = true, .asksOnError = true, .continuesOnError = false,
         .abortsOnError = false, .asksToOverwrite = true, .alwaysOverwrites = false, .neverOverwrites = false,
         .changedOnly = false},
        {.args = {"-l:e", "-b:c", "-o:y"}, .english = true, .russian = false, .asksOnError = false,
         .continuesOnError = true, .abortsOnError = false, .asksToOverwrite = false, .alwaysOverwrites = true,
         .neverOverwrites = false, .changedOnly = false},
        {.args = {"-l:r", "-b:a", "-o:n"}, .english = false, .russian = true, .asksOnError = false,
         .continuesOnError = false, .abortsOnError = true, .asksToOverwrite = false, .alwaysOverwrites = false,
         .neverOverwrites = true, .changedOnly = false},
        {.args = {"-o:u"}, .english = true, .russian = true, .asksOnError = true, .continuesOnError = false,
         .abortsOnError = false, .asksToOverwrite = false, .alwaysOverwrites = false, .neverOverwrites = false,
         .changedOnly = true},
    };
    for (const Case& c : cases) {
        RunStateScope state(false);
        std::vector<std::string> strings = {"aclone"};
        strings.insert(strings.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        SeamAnswerBoxes({});
        ParseSwitches(static_cast<int>(strings.size()), argv.data());
        // The first argument is enough as a label because it differs from row to row; the row
        // without arguments has no element 0 to read.
        std::string where = c.args.empty() ? "no switch" : c.args[0];
        EXPECT_EQ(ShowsEnglish(), c.english) << where;
        EXPECT_EQ(ShowsRussian(), c.russian) << where;
        EXPECT_EQ(AsksOnError(), c.asksOnError) << where;
        EXPECT_EQ(ContinuesOnError(), c.continuesOnError) << where;
        EXPECT_EQ(AbortsOnError(), c.abortsOnError) << where;
        EXPECT_EQ(AsksToOverwrite(), c.asksToOverwrite) << where;
        EXPECT_EQ(AlwaysOverwrites(), c.alwaysOverwrites) << where;
        EXPECT_EQ(NeverOverwrites(), c.neverOverwrites) << where;
        EXPECT_EQ(OverwritesChangedOnly(), c.changedOnly) << where;
        // Every switch in these rows is valid, so a warning here means that one was rejected.
        EXPECT_TRUE(SeamBoxes().empty()) << where;
    }
}

}  // namespace
}  // namespace aclone::test
