// Message boxes: the real ones. A box that cannot be shown answers 0. A dry
// run (-n) shows none: each box is answered at once, as one that cannot be
// shown, and its text (its line feeds joined by blanks) and the answer
// taken go to the standard error, in the console's character set.
#include "platform/windows/layer.h"

#include <cstring>
#include <string>

namespace aclone {

namespace {

int boxLanguage = -1;  // the run's language: -1 both, 0 English, 1 Russian
bool dryRun = false;

// The words in the languages of the run, English first.
std::string InLanguages(const char* english, const char* russian) {
    std::string words;
    if (boxLanguage <= 0) words = english;
    if (boxLanguage != 0) {
        if (!words.empty()) words += " / ";
        words += russian;
    }
    return words;
}

// The box of a dry run on the standard error: its text, then its answer.
void WriteUnasked(const CHAR* text, const CHAR* caption, UINT style) {
    std::string head = caption != nullptr ? caption : "Error";
    std::string lines = head + ": ";
    for (const char* p = text != nullptr ? text : ""; *p != 0; ++p)
        if (*p != '\n')
            lines += *p;
        else if (lines.back() != ' ')
            lines += ' ';
    lines += "\r\n" + head + ": ";
    lines += (style & 0xF) == MB_OK ? InLanguages("dry run, answered: OK", "пробный запуск, ответ: ОК")
                                    : InLanguages("dry run, no answer (0)", "пробный запуск, ответа нет (0)");
    lines += "\r\n";
    std::string shown(lines.size() + 1, '\0');
    if (!::CharToOemA(lines.c_str(), shown.data())) shown = lines;
    ::DWORD written;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), shown.c_str(), static_cast<::DWORD>(std::strlen(shown.c_str())),
                &written, nullptr);
}

}  // namespace

int layer::MessageBoxA(HWND owner, const CHAR* text, const CHAR* caption, UINT style) {
    if (dryRun) {
        WriteUnasked(text, caption, style);
        return 0;
    }
    int answer;
    if (BoxAnswered(text, caption, style, &answer)) return answer;
    return ::MessageBoxA(static_cast<::HWND>(owner), text, caption, style);
}

void SetBoxLanguage(int language) {
    // The system's boxes speak the system's language; only the lines of a
    // dry run have words of their own.
    boxLanguage = language < 0 ? -1 : language > 0 ? 1 : 0;
}

void SetDryRun(BOOL dry) {
    dryRun = dry != FALSE;
}

HWND GetActiveWindow() {
    return ::GetActiveWindow();
}

}  // namespace aclone
