// The summary of a run, written at its end to the standard error when that
// is a console (on Linux: a terminal), never to the log, a pipe or a file:
// one line in each language in use, English first.
//
//     Copied 120, left 30, removed 0, skipped 2, failed 1; 15.2 MB written in 3.4 s (4.5 MB/s)
//     Скопировано 120, оставлено 30, удалено 0, пропущено 2, ошибок 1; записано 15,2 МБ за 3,4 с (4,5 МБ/с)
//
// Amounts are in decimal units (1 kB is 1000 bytes) with one decimal, the
// time in tenths of a second below a minute, then in whole minutes and
// seconds (and hours); the Russian line writes a decimal comma. The figures
// are made with integers alone, so that no locale changes them. The rate is
// left out when nothing was written or no time has passed. A dry run (-n)
// says so first, and its amount is what the run would write. Under -x the
// items it left out follow what was removed ("removed 0, excluded 3,").
//
//     Dry run, nothing changed: copied 120, left 30, removed 0, skipped 2, failed 1; 15.2 MB to write; 3.4 s
//     Пробный запуск, ничего не изменено: скопировано 120, оставлено 30, удалено 0, пропущено 2, ошибок 1;
//     к записи 15,2 МБ; 3,4 с
//
// Under -c each line ends with the files whose data were compared and how
// many of them differed: "; compared 120, differed 2" ("; сравнено 120,
// различаются 2").
#include <cstdio>
#include <cstring>

#include "output/output.h"
#include "state/counts.h"
#include "state/settings.h"

namespace aclone {

namespace {

constexpr std::size_t NumberBytes = 24;  // the largest count of tenths, with its point
constexpr std::size_t FigureBytes = 80;
constexpr std::size_t LineBytes = 512;

// A count of tenths as "15.2" (or "15,2").
void Tenths(char* out, unsigned long long tenths, char point) {
    std::snprintf(out, NumberBytes, "%llu%c%llu", tenths / 10, point, tenths % 10);
}

}  // namespace

void FormatAmount(char* out, std::size_t room, unsigned long long bytes, Language language) {
    bool russian = language == Russian;
    static const Text units[] = {
        {.english = "B", .russian = "Б"},   {.english = "kB", .russian = "кБ"}, {.english = "MB", .russian = "МБ"},
        {.english = "GB", .russian = "ГБ"}, {.english = "TB", .russian = "ТБ"}, {.english = "PB", .russian = "ПБ"},
        {.english = "EB", .russian = "ЭБ"},
    };
    if (bytes < 1000) {
        std::snprintf(out, room, "%llu %s", bytes, russian ? units[0].russian : units[0].english);
        return;
    }
    int k = 1;
    unsigned long long unit = 1000;
    while (k < 6 && bytes / unit >= 1000) {
        unit *= 1000;
        ++k;
    }
    // Rounded to the tenth; 999.95 kB is 1.0 MB.
    unsigned long long tenths = bytes / unit * 10 + (bytes % unit * 10 + unit / 2) / unit;
    if (tenths >= 10000 && k < 6) {
        unit *= 1000;
        ++k;
        tenths = bytes / unit * 10 + (bytes % unit * 10 + unit / 2) / unit;
    }
    char number[NumberBytes];
    Tenths(number, tenths, russian ? ',' : '.');
    std::snprintf(out, room, "%s %s", number, russian ? units[k].russian : units[k].english);
}

unsigned long long BytesPerSecond(unsigned long long bytes, unsigned long long ms) {
    // Without overflow for any amount a run can write.
    return ms == 0 ? 0 : bytes / ms * 1000 + bytes % ms * 1000 / ms;
}

namespace {

// A time: "3.4 s", "12 min 05 s", "2 h 03 min 05 s"; in Russian "3,4 с",
// "12 мин 05 с", "2 ч 03 мин 05 с".
void Duration(char* out, unsigned long long ms, Language language) {
    bool russian = language == Russian;
    const char* s = russian ? "с" : "s";
    const char* min = russian ? "мин" : "min";
    const char* h = russian ? "ч" : "h";
    if (ms < 59950) {
        char number[NumberBytes];
        Tenths(number, (ms + 50) / 100, russian ? ',' : '.');
        std::snprintf(out, FigureBytes, "%s %s", number, s);
        return;
    }
    unsigned long long seconds = (ms + 500) / 1000;
    if (seconds < 3600)
        std::snprintf(out, FigureBytes, "%llu %s %02llu %s", seconds / 60, min, seconds % 60, s);
    else
        std::snprintf(out, FigureBytes, "%llu %s %02llu %s %02llu %s", seconds / 3600, h, seconds / 60 % 60, min,
                      seconds % 60, s);
}

// The line of one language (English or Russian), with its line feed.
void SummaryLine(char* line, unsigned long long ms, Language language) {
    bool russian = language == Russian;
    char written[FigureBytes];
    char spent[FigureBytes];
    char rate[FigureBytes + 16];
    FormatAmount(written, sizeof written, RunCounts.bytes, language);
    Duration(spent, ms, language);
    rate[0] = 0;
    if (RunCounts.bytes > 0 && ms > 0 && !RunSettings.dryRun) {
        unsigned long long perSecond = BytesPerSecond(RunCounts.bytes, ms);
        char amount[FigureBytes];
        FormatAmount(amount, sizeof amount, perSecond, language);
        std::snprintf(rate, sizeof rate, russian ? " (%s/с)" : " (%s/s)", amount);
    }
    // Under -x, what it left out, after what was removed.
    char excluded[FigureBytes];
    excluded[0] = 0;
    if (ExcludesItems())
        std::snprintf(excluded, sizeof excluded, russian ? ", исключено %llu" : ", excluded %llu", RunCounts.excluded);
    const RunCountsRecord& c = RunCounts;
    if (RunSettings.dryRun && russian)
        std::snprintf(line, LineBytes,
                      "Пробный запуск, ничего не изменено: скопировано %llu, оставлено %llu, удалено %llu%s, "
                      "пропущено %llu, ошибок %llu; к записи %s; %s\n",
                      c.copied, c.left, c.removed, excluded, c.skipped, c.failed, written, spent);
    else if (RunSettings.dryRun)
        std::snprintf(line, LineBytes,
                      "Dry run, nothing changed: copied %llu, left %llu, removed %llu%s, skipped %llu, failed %llu; "
                      "%s to write; %s\n",
                      c.copied, c.left, c.removed, excluded, c.skipped, c.failed, written, spent);
    else if (russian)
        std::snprintf(line, LineBytes,
                      "Скопировано %llu, оставлено %llu, удалено %llu%s, пропущено %llu, ошибок %llu; "
                      "записано %s за %s%s\n",
                      c.copied, c.left, c.removed, excluded, c.skipped, c.failed, written, spent, rate);
    else
        std::snprintf(line, LineBytes,
                      "Copied %llu, left %llu, removed %llu%s, skipped %llu, failed %llu; %s written in %s%s\n",
                      c.copied, c.left, c.removed, excluded, c.skipped, c.failed, written, spent, rate);
    // Under -c: the files compared and those that differed, before the line feed.
    if (RunSettings.compareData) {
        std::size_t end = std::strlen(line) - 1;
        std::snprintf(line + end, LineBytes - end,
                      russian ? "; сравнено %llu, различаются %llu\n" : "; compared %llu, differed %llu\n",
                      c.compared, c.differed);
    }
}

}  // namespace

void WriteSummary() {
    EraseStatus();
    if (!RunCounts.due) return;
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (errors == INVALID_HANDLE_VALUE || errors == nullptr || !GetConsoleMode(errors, &mode)) return;
    unsigned long long ms = GetTickCount64() - RunCounts.startMs;
    char text[2 * LineBytes];
    text[0] = 0;
    if (ShowsEnglish()) SummaryLine(text, ms, English);
    if (ShowsRussian()) SummaryLine(text + std::strlen(text), ms, Russian);
    // In the console's character set; the lines of the run, where they go
    // to the same console, come first.
    char shown[2 * LineBytes];
    const char* out = CharToOemA(text, shown) ? shown : text;
    std::fflush(stdout);
    DWORD done;
    WriteFile(errors, out, static_cast<DWORD>(std::strlen(out)), &done, nullptr);
}

}  // namespace aclone
