// The texts of the status line and the one form of an amount of bytes that
// it shares with the summary.
#include <string>

#include <gtest/gtest.h>

#include "output/output.h"

namespace aclone::test {
namespace {

// Units go up in steps of 1000, not 1024, and tenths are rounded half up: 1049 gives 1.0 kB and
// 1050 gives 1.1 kB. The unit is chosen after rounding, so 999950 does not appear as "1000.0 kB".
// Below 1000 the bytes are exact and have no decimals.
TEST(Amounts, DecimalUnitsRoundedToATenthInEachLanguage) {
    struct Case {
        // The last case is the largest value of 64 bits, about 18.447 EB: rounding must not make
        // it overflow.
        unsigned long long bytes;
        const char* english;
        const char* russian;
    } cases[] = {
        {0, "0 B", "0 Б"},
        {999, "999 B", "999 Б"},
        {1000, "1.0 kB", "1,0 кБ"},
        {1049, "1.0 kB", "1,0 кБ"},
        {1050, "1.1 kB", "1,1 кБ"},
        {999949, "999.9 kB", "999,9 кБ"},
        {999950, "1.0 MB", "1,0 МБ"},        // rounded up into the next unit
        {1048576, "1.0 MB", "1,0 МБ"},       // a MiB
        {1073741824, "1.1 GB", "1,1 ГБ"},    // a GiB
        {12582912, "12.6 MB", "12,6 МБ"},
        {2500000000000ull, "2.5 TB", "2,5 ТБ"},
        {18446744073709551615ull, "18.4 EB", "18,4 ЭБ"},
    };
    for (const Case& c : cases) {
        char out[64];
        // The language is an argument and not taken from the run's settings, so no run state is
        // set up. The second call reuses the buffer and must replace the whole first text.
        FormatAmount(out, sizeof out, c.bytes, English);
        EXPECT_EQ(std::string(out), c.english) << c.bytes;
        FormatAmount(out, sizeof out, c.bytes, Russian);
        EXPECT_EQ(std::string(out), c.russian) << c.bytes;
    }
}

// The rate is bytes over time: 15200000 bytes in 3400 ms are 4.47 MB/s, shown as 4.5. It is left
// out when nothing is written yet, in the rights pass and in a dry run. The share appears for the
// case with a file size: 1218000000 of 2900000000 is 42%.
TEST(StatusText, ThePassTheItemsTheBytesTheRateAndTheShare) {
    struct Case {
        const char* what;
        // In a dry run the bytes are worded as still to be written, in either pass, and the words
        // for the dry run come before the name of the pass.
        StatusFigures figures;
        const char* english;
        const char* russian;
    } cases[] = {
        {"copying", {.pass = CopyPass, .dryRun = false, .done = 1204, .bytes = 15200000, .ms = 3400, .fileSize = 0, .fileAt = 0},
         "copy: 1204 done, 15.2 MB written, 4.5 MB/s: ", "копирование: готово 1204, записано 15,2 МБ, 4,5 МБ/с: "},
        {"nothing written yet: no rate", {.pass = CopyPass, .dryRun = false, .done = 0, .bytes = 0, .ms = 600, .fileSize = 0, .fileAt = 0},
         "copy: 0 done, 0 B written: ", "копирование: готово 0, записано 0 Б: "},
        {"a long file under way",
         {.pass = CopyPass, .dryRun = false, .done = 12, .bytes = 1200000000, .ms = 14000, .fileSize = 2900000000, .fileAt = 1218000000},
         "copy: 12 done, 1.2 GB written, 85.7 MB/s, 42% of 2.9 GB: ",
         "копирование: готово 12, записано 1,2 ГБ, 85,7 МБ/с, 42% из 2,9 ГБ: "},
        {"the rights pass: no rate", {.pass = RightsPass, .dryRun = false, .done = 310, .bytes = 15200000, .ms = 9000, .fileSize = 0, .fileAt = 0},
         "rights: 310 done, 15.2 MB written: ", "права: готово 310, записано 15,2 МБ: "},
        {"a dry run", {.pass = CopyPass, .dryRun = true, .done = 7, .bytes = 2500, .ms = 800, .fileSize = 0, .fileAt = 0},
         "dry run, copy: 7 done, 2.5 kB to write: ", "пробный запуск, копирование: готово 7, к записи 2,5 кБ: "},
        {"a dry run's rights pass", {.pass = RightsPass, .dryRun = true, .done = 3, .bytes = 2500, .ms = 800, .fileSize = 0, .fileAt = 0},
         "dry run, rights: 3 done, 2.5 kB to write: ", "пробный запуск, права: готово 3, к записи 2,5 кБ: "},
    };
    for (const Case& c : cases) {
        // Cyrillic letters take two bytes each in UTF-8, so the Russian line needs far more room
        // than its count of characters suggests.
        char out[320];
        StatusText(out, sizeof out, c.figures, English);
        EXPECT_EQ(std::string(out), c.english) << c.what;
        StatusText(out, sizeof out, c.figures, Russian);
        EXPECT_EQ(std::string(out), c.russian) << c.what;
    }
}

}  // namespace
}  // namespace aclone::test
