// The error policy over every class of code, every errorAction mode, both
// kinds of item and every language: the bit, the box, the lines, the verdict.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/report.h"
#include "output/output.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// What one class of codes does.
struct ErrorClassCase {
    std::vector<DWORD> codes;
    DWORD bit;
    bool offersSkip;          // not found, access denied, attributes that do not fit, not empty: OK skips
    UINT boxStyle;            // the style of its box in Interactive mode
    bool writesLine;
    const char* boxEnglish[2];  // [file, folder]; "%" stands for the code
    const char* boxRussian[2];
};

const ErrorClassCase Classes[] = {
    {.codes = {2, 3, 67}, .bit = NotFound, .offersSkip = true, .boxStyle = 0x31, .writesLine = true,
     .boxEnglish = {"File, directory or path not found", "File, directory or path not found"},
     .boxRussian = {"Файл, каталог или путь не найден", "Файл, каталог или путь не найден"}},
    {.codes = {5, 1307, 1314}, .bit = AccessDenied, .offersSkip = true, .boxStyle = 0x31, .writesLine = true,
     .boxEnglish = {"Access denied", "Access denied"}, .boxRussian = {"Доступ запрещён", "Доступ запрещён"}},
    {.codes = {275}, .bit = NotNtfs, .offersSkip = true, .boxStyle = 0x31, .writesLine = true,
     .boxEnglish = {"Extended attributes do not fit on the destination volume",
                    "Extended attributes do not fit on the destination volume"},
     .boxRussian = {"Расширенные атрибуты не помещаются на томе назначения",
                    "Расширенные атрибуты не помещаются на томе назначения"}},
    {.codes = {145}, .bit = AccessDenied, .offersSkip = true, .boxStyle = 0x31, .writesLine = true,
     .boxEnglish = {"Directory is not empty", "Directory is not empty"},
     .boxRussian = {"Каталог не пуст", "Каталог не пуст"}},
    {.codes = {8, 111, 113, 122}, .bit = NoMemory, .offersSkip = false, .boxStyle = 0x10, .writesLine = true,
     .boxEnglish = {"Insufficient memory or system resources to process file",
                    "Insufficient memory or system resources to process directory"},
     .boxRussian = {"Недостаточно памяти или системных ресурсов для обработки файла",
                    "Недостаточно памяти или системных ресурсов для обработки каталога"}},
    {.codes = {15, 123}, .bit = BadPath, .offersSkip = false, .boxStyle = 0x30, .writesLine = false,
     .boxEnglish = {"Invalid drive or another error in the path definition",
                    "Invalid drive or another error in the path definition"},
     .boxRussian = {"Недоступное устройство или другая ошибка в задании пути",
                    "Недоступное устройство или другая ошибка в задании пути"}},
    {.codes = {206}, .bit = BadPath, .offersSkip = true, .boxStyle = 0x31, .writesLine = true,
     .boxEnglish = {"The file name is too long", "The file name is too long"},
     .boxRussian = {"Слишком длинное имя файла", "Слишком длинное имя файла"}},
    {.codes = {0, 1, 4, 19, 31, 32, 50, 80, 87, 112, 183, 1117, 1295, 1921, 999999, 4294967295u},
     .bit = SystemError, .offersSkip = false, .boxStyle = 0x10, .writesLine = true,
     .boxEnglish = {"System error % while processing file", "System error % while processing directory"},
     .boxRussian = {"Системная ошибка % при обработке файла", "Системная ошибка % при обработке каталога"}},
};

// The modes of a run, with the answer the box gets in Interactive mode.
struct ModeCase {
    ErrorRule errorAction;
    int answer;
    const char* name;
};
const ModeCase Modes[] = {
    {Interactive, IDOK, "Interactive, OK"},
    {Interactive, IDCANCEL, "Interactive, Cancel"},
    {Interactive, 0, "Interactive, no box"},
    {Continue, 0, "Continue"},
    {Abort, 0, "Abort"},
};

std::string Code6(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "%06lu", static_cast<unsigned long>(code));
    return text;
}

std::string WithCode(const char* text, DWORD code) {
    std::string s = text;
    std::size_t at = s.find('%');
    if (at != std::string::npos) s.replace(at, 1, Code6(code));
    return s;
}

TEST(ReportError, EveryClassModeKindAndLanguage) {
    const std::u16string pattern = u"C:\\Src\\*.*";
    for (const ErrorClassCase& cls : Classes) {
        for (DWORD code : cls.codes) {
            for (const ModeCase& mode : Modes) {
                for (ItemKind folder : {FileItem, FolderItem}) {
                    for (int prefix : {-1, 7}) {
                        for (Language language : {Both, English, Russian}) {
                            RunStateScope state;
                            RunSettings.errorAction = mode.errorAction;
                            RunSettings.language = language;
                            TempDir dir;
                            LogPath = HeapPath(WinPath(dir / "log"));
                            ASSERT_EQ(OpenOutput(), 1);
                            SeamAnswerBoxes({mode.answer});
                            int verdict = ReportError(code, pattern.c_str(), prefix, folder);
                            CloseHandle(OutputChannel.logHandle);
                            OutputChannel.logHandle = INVALID_HANDLE_VALUE;
                            std::string lines = ReadFileBytes(dir / "log");

                            std::string where = std::to_string(code) + ", " + mode.name + ", folder " +
                                                std::to_string(folder) + ", prefix " + std::to_string(prefix) +
                                                ", language " + std::to_string(language);
                            bool interactive = mode.errorAction == Interactive;
                            bool skip = cls.offersSkip &&
                                        (mode.errorAction == Continue || (interactive && mode.answer == IDOK));
                            std::string path = prefix < 0 ? "C:\\Src\\*.*" : "C:\\Src\\";
                            std::string english = WithCode(cls.boxEnglish[folder], code);
                            std::string russian = WithCode(cls.boxRussian[folder], code);

                            EXPECT_EQ(verdict, skip ? 1 : 0) << where;
                            EXPECT_EQ(RunStatus, cls.bit) << where;

                            if (interactive) {
                                ASSERT_EQ(SeamBoxes().size(), 1u) << where;
                                std::string e = english + ":\n" + path, r = russian + ":\n" + path;
                                std::string text = language == Both ? e + "\n\n" + r : language == English ? e : r;
                                EXPECT_EQ(SeamBoxes()[0].text, text) << where;
                                EXPECT_EQ(SeamBoxes()[0].style, cls.boxStyle) << where;
                                EXPECT_EQ(SeamBoxes()[0].caption, "Aclone");
                            } else {
                                EXPECT_TRUE(SeamBoxes().empty()) << where;
                            }

                            std::string want;
                            if (cls.writesLine) {
                                const char* es = !skip ? " - operation aborted"
                                                 : folder ? " - directory skipped"
                                                          : " - file skipped";
                                const char* rs = !skip ? " - операция прервана"
                                                 : folder ? " - каталог пропущен"
                                                          : " - файл пропущен";
                                if (language <= 0) want += english + ": " + path + es + "\r\n";
                                if (language != 0) want += russian + ": " + path + rs + "\r\n";
                            }
                            EXPECT_EQ(lines, want) << where;
                        }
                    }
                }
            }
        }
    }
}

TEST(ReportSystemError, MeansAbortAndMarksTheRun) {
    RunStateScope state;
    RunSettings.errorAction = Continue;
    TempDir dir;
    LogPath = HeapPath(WinPath(dir / "log"));
    ASSERT_EQ(OpenOutput(), 1);
    SeamAnswerBoxes({});
    RunStatus = NotFound;
    ReportSystemError(32, u"C:\\Dst\\a.txt", -1, FileItem);
    EXPECT_EQ(RunStatus, DWORD{NotFound | SystemError});
    EXPECT_TRUE(SeamBoxes().empty());
    CloseHandle(OutputChannel.logHandle);
    OutputChannel.logHandle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ReadFileBytes(dir / "log"),
              "System error 000032 while processing file: C:\\Dst\\a.txt - operation aborted\r\n"
              "Системная ошибка 000032 при обработке файла: C:\\Dst\\a.txt - операция прервана\r\n");
}

TEST(ReportError, TheBitIsSetBeforeTheBoxIsShown) {
    // A box that fails (answer 0) still leaves the class bit, and the abort.
    RunStateScope state;
    TempDir dir;
    LogPath = HeapPath(WinPath(dir / "log"));
    ASSERT_EQ(OpenOutput(), 1);
    SeamAnswerBoxes({0, 0});
    EXPECT_EQ(ReportError(2, u"Z:\\a", -1, FileItem), 0);
    EXPECT_EQ(ReportError(122, u"Z:\\a", -1, FolderItem), 0);
    EXPECT_EQ(RunStatus, DWORD{NotFound | NoMemory});
    EXPECT_EQ(SeamBoxes().size(), 2u);
}

}  // namespace
}  // namespace aclone::test
