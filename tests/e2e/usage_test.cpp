// The built binary without a job to do: the usage text, its languages, its
// bytes on each kind of standard output and in each locale, and exit codes.
#include <iconv.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/usage_text.h"

namespace aclone::test {
namespace {

// `text` (UTF-8) in the character set `charset`.
std::string Recode(const std::string& text, const char* charset) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv_open " << charset;
        return std::string();
    }
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    if (iconv(cd, &in, &inLeft, &to, &outLeft) == static_cast<std::size_t>(-1)) ADD_FAILURE() << "iconv";
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

bool HaveLocale(const std::string& name) {
    RunResult r = RunProgram({"locale", "-a"});
    std::string list = "\n" + r.out;
    std::string squeezed;
    for (char c : name)
        if (c != '-') squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = 0; (at = list.find('\n', at)) != std::string::npos; ++at) {
        std::size_t end = list.find('\n', at + 1);
        std::string entry = list.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        std::string e;
        for (char c : entry)
            if (c != '-') e += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (e == squeezed) return true;
    }
    return false;
}

RunOptions InLocale(const std::string& locale, const std::string& folder = std::string()) {
    RunOptions o;
    o.environment = {"LC_ALL=" + locale, "LANG", "LANGUAGE"};
    o.workingFolder = folder;
    return o;
}

TEST(Usage, TextAndExitCodeForEveryArgumentVectorWithoutAJob) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        signed char language;
        int status;
    } cases[] = {
        {{}, -1, 0},
        {{"-l:e"}, 0, 0},
        {{"-l:r"}, 1, 0},
        {{"-L:E", "-l:r"}, 1, 0},
        {{"src"}, -1, 0},
        {{"-l:e", "src"}, 0, 0},
        {{"src", "-l:r"}, 1, 0},
        {{"a", "b", "c"}, -1, 0x20},
        {{"-l:e", "a", "b", "c"}, 0, 0x20},
        {{"-z"}, -1, 0x10},
        {{"-z", "-l:e", "-y"}, 0, 0x10},
        {{"-z", "a", "b", "c"}, -1, 0x30},
        // On Linux "/" begins a path, never a switch.
        {{"/s"}, -1, 0},
        {{"/l:e", "/srv/b", "/srv/c"}, -1, 0x20},
    };
    for (const Case& c : cases) {
        RunResult r = RunAclone(c.args, InLocale("C.UTF-8", dir.path()));
        std::string where;
        for (const std::string& a : c.args) where += "[" + a + "] ";
        EXPECT_EQ(r.status, c.status) << where;
        EXPECT_FALSE(r.signaled) << where;
        EXPECT_EQ(r.out, UsageText(c.language, "\n")) << where;
        // Each refusal is a box, which without a terminal goes to the
        // standard error; a run without one writes nothing there.
        int boxes = BoxesOnStandardError(r.err);
        EXPECT_GE(boxes, 0) << where << r.err;
        EXPECT_EQ(boxes > 0, c.status != 0) << where << r.err;
    }
}

TEST(Usage, ConvertedToTheLocaleOnAPipeAndLeftAloneOnADisk) {
    TempDir dir;
    struct Case {
        const char* locale;
        const char* charset;  // of the pipe; null: the bytes as they are
    } cases[] = {
        {"C", nullptr},
        {"POSIX", nullptr},
        {"C.UTF-8", nullptr},
        {"ru_RU.UTF-8", nullptr},
        {"ru_RU.KOI8-R", "KOI8-R"},
        {"ru_RU.CP1251", "CP1251"},
    };
    for (const Case& c : cases) {
        if (!HaveLocale(c.locale)) {
            ADD_FAILURE() << "locale " << c.locale << " is not generated (scripts/install-deps.sh makes it)";
            continue;
        }
        std::string usage = UsageText(-1, "\n");
        RunResult pipe = RunAclone({}, InLocale(c.locale, dir.path()));
        EXPECT_EQ(pipe.status, 0);
        EXPECT_EQ(pipe.out, c.charset ? Recode(usage, c.charset) : usage) << c.locale;

        // The standard output on a disk file, and a log file: never converted.
        RunResult disk = RunProgram({"sh", "-c", "exec \"$0\" \"$@\" > out.txt", AcloneBinary()},
                                    InLocale(c.locale, dir.path()));
        EXPECT_EQ(disk.status, 0);
        EXPECT_EQ(ReadFileBytes(dir / "out.txt"), usage) << c.locale;
        RunResult log = RunAclone({">log.txt"}, InLocale(c.locale, dir.path()));
        EXPECT_EQ(log.status, 0);
        EXPECT_EQ(log.out, "");
        EXPECT_EQ(ReadFileBytes(dir / "log.txt"), UsageText(-1, "\r\n")) << c.locale;
    }
}

}  // namespace
}  // namespace aclone::test
