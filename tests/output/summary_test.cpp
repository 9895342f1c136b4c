// The text of the run's summary on a real terminal: counts, amounts in
// decimal units rounded to a tenth, times from tenths of a second to hours,
// the rate, the Russian line with its decimal comma, and the terminal's
// character set.
#include <iconv.h>

#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "main/switches.h"
#include "output/output.h"
#include "state/counts.h"
#include "state/settings.h"
#include "support/pty.h"
#include "support/runstate.h"

namespace aclone::test {
namespace {

// UTF-8 text in another character set, or "" when it cannot be converted.
std::string Converted(const std::string& text, const char* set) {
    // iconv_open takes the target set first and the source second.
    iconv_t cd = iconv_open(set, "UTF-8");
    if (cd == iconv_t(-1)) return "";
    // Four bytes for each input byte are ample: in KOI8-R a Cyrillic letter shrinks from two bytes
    // to one.
    std::string out(text.size() * 4, '\0');
    // iconv wants a pointer to non-const text, but it moves only the pointer and leaves the bytes
    // alone.
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* at = out.data();
    std::size_t outLeft = out.size();
    std::size_t r = iconv(cd, &in, &inLeft, &at, &outLeft);
    // Closed before the result is looked at, so that the failing way out releases the descriptor
    // too.
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return "";
    // iconv has lowered outLeft by what it wrote. Three Cyrillic letters are 6 bytes of input with
    // 24 bytes of room; 3 are written, 21 are left over, and the string is cut to 3.
    out.resize(out.size() - outLeft);
    return out;
}

TEST(SummaryText, TheFiguresInEachLanguage) {
    // The times leave room for the moment between the start set here and the
    // reading of the clock: the figures shown stay the same for some 20 ms.
    struct Case {
        const char* what;
        Language language;
        // The values go by position: copied, left, removed, skipped, failed and bytes come first;
        // the flag is whether the passes were reached, and compared, differed and excluded close
        // the record. With the flag false the summary is empty, whatever the counts say.
        RunCountsRecord counts;
        // The form follows the rounded time: 59960 ms would be 60.0 s in tenths and is shown as "1
        // min 00 s", and 7384000 ms are 2 h 03 min 04 s. A rate below 1000 is cut to whole bytes:
        // 512 bytes in that minute are about 8.5 per second, shown as 8.
        unsigned long long ms;
        // The locale decides the bytes sent to the terminal, so the KOI8-R case expects converted
        // text and not UTF-8.
        const char* locale;
        std::string shown;
        bool dryRun = false;
        // The compared and differed figures depend on this switch, not on their values: with it
        // "differed 0" is still shown.
        bool compareData = false;
        // Likewise "excluded 0" is shown once a pattern was given, even if it left nothing out.
        bool excluding = false;  // -x was given
    } cases[] = {
        {.what = "megabytes in seconds, English", .language = English, .counts = {120, 30, 0, 2, 1, 15400000, 0, true, 0, 0, 0},
         .ms = 2800, .locale = "C.UTF-8",
         .shown = "Copied 120, left 30, removed 0, skipped 2, failed 1; 15.4 MB written in 2.8 s (5.5 MB/s)\n"},
        {.what = "rounded up into the next unit, minutes, Russian", .language = Russian,
         .counts = {3, 0, 0, 0, 0, 999950, 0, true, 0, 0, 0}, .ms = 125000, .locale = "C.UTF-8",
         .shown = "Скопировано 3, оставлено 0, удалено 0, пропущено 0, ошибок 0; "
                  "записано 1,0 МБ за 2 мин 05 с (8,0 кБ/с)\n"},
        {.what = "nothing written, hours, both languages", .language = Both, .counts = {0, 4, 0, 0, 0, 0, 0, true, 0, 0, 0},
         .ms = 7384000, .locale = "C.UTF-8",
         .shown = "Copied 0, left 4, removed 0, skipped 0, failed 0; 0 B written in 2 h 03 min 04 s\n"
                  "Скопировано 0, оставлено 4, удалено 0, пропущено 0, ошибок 0; записано 0 Б за 2 ч 03 мин 04 с\n"},
        {.what = "bytes, a minute from the tenths of a second, English", .language = English,
         .counts = {1, 0, 0, 0, 0, 512, 0, true, 0, 0, 0}, .ms = 59960, .locale = "C.UTF-8",
         .shown = "Copied 1, left 0, removed 0, skipped 0, failed 0; 512 B written in 1 min 00 s (8 B/s)\n"},
        {.what = "a terminal in KOI8-R", .language = Russian, .counts = {7, 1, 0, 0, 0, 2500, 0, true, 0, 0, 0}, .ms = 1000,
         .locale = "ru_RU.KOI8-R",
         .shown = Converted("Скопировано 7, оставлено 1, удалено 0, пропущено 0, ошибок 0; "
                            "записано 2,5 кБ за 1,0 с (2,5 кБ/с)\n",
                            "KOI8-R")},
        {.what = "a run that never reached its passes", .language = Both, .counts = {5, 0, 0, 0, 0, 100, 0, false, 0, 0, 0},
         .ms = 1000, .locale = "C.UTF-8", .shown = ""},
        {.what = "a dry run: what it would write, and no rate, both languages", .language = Both,
         .counts = {12, 3, 4, 1, 1, 15400000, 0, true, 0, 0, 0}, .ms = 2800, .locale = "C.UTF-8",
         .shown = "Dry run, nothing changed: copied 12, left 3, removed 4, skipped 1, failed 1; "
                  "15.4 MB to write; 2.8 s\n"
                  "Пробный запуск, ничего не изменено: скопировано 12, оставлено 3, удалено 4, пропущено 1, ошибок 1; "
                  "к записи 15,4 МБ; 2,8 с\n",
         .dryRun = true},
        {.what = "-c: the files compared and those that differed, a dry run in both languages", .language = Both,
         .counts = {2, 118, 0, 0, 0, 2048, 0, true, 120, 2, 0}, .ms = 2800, .locale = "C.UTF-8",
         .shown = "Dry run, nothing changed: copied 2, left 118, removed 0, skipped 0, failed 0; "
                  "2.0 kB to write; 2.8 s; compared 120, differed 2\n"
                  "Пробный запуск, ничего не изменено: скопировано 2, оставлено 118, удалено 0, пропущено 0, ошибок 0; "
                  "к записи 2,0 кБ; 2,8 с; сравнено 120, различаются 2\n",
         .dryRun = true, .compareData = true},
        {.what = "-c in a run, English", .language = English, .counts = {0, 7, 0, 0, 0, 0, 0, true, 7, 0, 0}, .ms = 100,
         .locale = "C.UTF-8",
         .shown = "Copied 0, left 7, removed 0, skipped 0, failed 0; 0 B written in 0.1 s; compared 7, differed 0\n",
         .compareData = true},
        {.what = "what -x left out, after what was removed, both languages", .language = Both,
         .counts = {2, 1, 3, 0, 0, 0, 0, true, 0, 0, 4}, .ms = 1000, .locale = "C.UTF-8",
         .shown = "Copied 2, left 1, removed 3, excluded 4, skipped 0, failed 0; 0 B written in 1.0 s\n"
                  "Скопировано 2, оставлено 1, удалено 3, исключено 4, пропущено 0, ошибок 0; "
                  "записано 0 Б за 1,0 с\n",
         .excluding = true},
        {.what = "-x that left nothing out, a dry run, both languages", .language = Both,
         .counts = {1, 0, 0, 0, 0, 10, 0, true, 0, 0, 0}, .ms = 1000, .locale = "C.UTF-8",
         .shown = "Dry run, nothing changed: copied 1, left 0, removed 0, excluded 0, skipped 0, failed 0; "
                  "10 B to write; 1.0 s\n"
                  "Пробный запуск, ничего не изменено: скопировано 1, оставлено 0, удалено 0, исключено 0, "
                  "пропущено 0, ошибок 0; к записи 10 Б; 1,0 с\n",
         .dryRun = true, .excluding = true},
        {.what = "a dry run that never reached its passes", .language = English,
         .counts = {5, 0, 0, 0, 0, 100, 0, false, 0, 0, 0}, .ms = 1000, .locale = "C.UTF-8", .shown = "", .dryRun = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyResult r = RunFunctionOnPty(
            [&c] {
                // The value 100 is kept for a locale that is not installed, so that this is not
                // mistaken for a wrong summary.
                if (std::setlocale(LC_ALL, c.locale) == nullptr) return 100;
                RunStateScope state;
                RunSettings.language = c.language;
                RunSettings.dryRun = c.dryRun;
                RunSettings.compareData = c.compareData;
                // The pattern goes through ParseSwitches, as it would from the command line. The
                // strings are arrays because argv holds pointers to writable characters, and the
                // program's name takes the first place.
                if (c.excluding) {
                    char program[] = "aclone";
                    char pattern[] = "-x:*.tmp";
                    char* argv[] = {program, pattern};
                    ParseSwitches(2, argv);
                }
                RunCounts = c.counts;
                // Has to follow the assignment of the counts, which would overwrite the start.
                // Setting the start back by ms makes the run seem that long without waiting for
                // it.
                RunCounts.startMs = GetTickCount64() - c.ms;
                WriteSummary();
                return 0;
            },
            {});
        ASSERT_NE(r.status, 100) << "locale " << c.locale << " is missing";
        EXPECT_EQ(r.status, 0);
        // A terminal commonly turns each "\n" into "\r\n", so the carriage returns are removed
        // before the comparison.
        EXPECT_EQ(WithoutCarriageReturns(r.transcript), c.shown);
    }
}

}  // namespace
}  // namespace aclone::test
