// The overwrite question of the built binary on a real terminal: asked under
// every errorAction, answered Yes, No and Cancel, and what each answer does
// to the file, the lines and the exit code.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/pty.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

TEST(CopyQuestion, AskedUnderEveryErrorActionOnATerminal) {
    const std::string prompt = "Answer Y, N or C, Enter for No: ";
    enum Answer { Yes, No, Cancel, Enter };
    struct Case {
        const char* batch;  // "" for the interactive mode
        Answer answer;
    } cases[] = {
        {"", Yes}, {"", No}, {"", Cancel}, {"", Enter},
        {"-b:c", Yes}, {"-b:c", No}, {"-b:c", Cancel},
        {"-b:a", Yes}, {"-b:a", No}, {"-b:a", Cancel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("errorAction '") + c.batch + "', answer " + "YNCE"[c.answer]);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        WriteFileBytes(src + "/a.txt", "new");
        WriteFileBytes(dst + "/a.txt", "old");
        WriteFileBytes(src + "/b.txt", "b");  // listed before or after a.txt: either way copied unless aborted
        std::vector<std::string> argv = {AcloneBinary(), "-l:e"};
        if (*c.batch) argv.push_back(c.batch);
        argv.push_back(src);
        argv.push_back(dst);
        const char* keys[] = {"y\n", "n\n", "c\n", "\n"};
        PtyOptions o;
        o.environment = {"LC_ALL=C.UTF-8"};
        PtyResult r = RunOnPty(argv, {{prompt, keys[c.answer]}}, o);
        std::string shown = WithoutCarriageReturns(r.transcript);
        ASSERT_FALSE(r.timedOut) << shown;
        EXPECT_EQ(r.stepsDone, 1u) << "the question was asked:\n" << shown;
        std::string target = Win(dst + "/a.txt");
        EXPECT_NE(shown.find("File already exists:\n" + target + "\nOverwrite?"), std::string::npos) << shown;
        std::string copied = Win(src + "/a.txt") + " => " + target + "\n";
        switch (c.answer) {
            case Yes:
                EXPECT_EQ(ReadFileBytes(dst + "/a.txt"), "new");
                EXPECT_NE(shown.find(copied), std::string::npos) << shown;
                EXPECT_EQ(r.status, 0x4) << "FileExists after Yes:\n" << shown;
                break;
            case No:
            case Enter:
                EXPECT_EQ(ReadFileBytes(dst + "/a.txt"), "old");
                EXPECT_NE(shown.find("File already exists: " + target + " - skipped\n"), std::string::npos) << shown;
                EXPECT_EQ(r.status, 0) << shown;
                break;
            case Cancel:
                EXPECT_EQ(ReadFileBytes(dst + "/a.txt"), "old");
                EXPECT_NE(shown.find("File already exists: " + target + " - operation aborted\n"), std::string::npos)
                    << shown;
                EXPECT_EQ(shown.find("Copying user access rights:"), std::string::npos) << "the run stops:\n" << shown;
                EXPECT_EQ(r.status, 0x4) << "FileExists after Cancel:\n" << shown;
                break;
        }
        if (c.answer != Cancel) {
            EXPECT_EQ(ReadFileBytes(dst + "/b.txt"), "b");
        }
    }
}

TEST(CopyQuestion, KeysTypedBeforeAQuestionAnswerNothing) {
    // Keys typed before the run starts, and a line typed ahead with the
    // answer to the first question while the run goes on to the next file:
    // each question waits for what is typed after it. The first question is
    // answered No, the second Yes, as typed after each.
    TempDir dir;
    auto [src, dst] = MakeRunFolders(dir);
    for (const char* name : {"a.txt", "c.txt"}) {
        WriteFileBytes(src + "/" + name, "new");
        WriteFileBytes(dst + "/" + name, "old");
    }
    const std::string prompt = "Answer Y, N or C, Enter for No: ";
    // The shell reads one line from the terminal before it starts the
    // binary; the rest of what was typed waits there, unread.
    std::vector<std::string> argv = {"sh", "-c", "read -r go && exec \"$@\"", "sh", AcloneBinary(), "-l:e", src, dst};
    PtyOptions o;
    o.environment = {"LC_ALL=C.UTF-8"};
    PtyResult r = RunOnPty(argv, {{"", "go\ny\n"}, {prompt, "n\ny\n"}, {prompt, "y\n"}}, o);
    std::string shown = WithoutCarriageReturns(r.transcript);
    ASSERT_FALSE(r.timedOut) << shown;
    EXPECT_EQ(r.stepsDone, 3u) << "both questions were asked:\n" << shown;
    std::size_t askedA = shown.find("File already exists:\n" + Win(dst + "/a.txt") + "\nOverwrite?");
    std::size_t askedC = shown.find("File already exists:\n" + Win(dst + "/c.txt") + "\nOverwrite?");
    ASSERT_NE(askedA, std::string::npos) << shown;
    ASSERT_NE(askedC, std::string::npos) << shown;
    const std::string first = askedA < askedC ? "a.txt" : "c.txt";
    const std::string second = askedA < askedC ? "c.txt" : "a.txt";
    EXPECT_EQ(ReadFileBytes(dst + "/" + first), "old") << shown;
    EXPECT_EQ(ReadFileBytes(dst + "/" + second), "new") << shown;
    EXPECT_NE(shown.find("File already exists: " + Win(dst + "/" + first) + " - skipped\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find(Win(src + "/" + second) + " => " + Win(dst + "/" + second) + "\n"), std::string::npos)
        << shown;
    // Each question asked once: what was typed before it was no wrong answer.
    std::size_t prompts = 0;
    for (std::size_t at = shown.find(prompt); at != std::string::npos; at = shown.find(prompt, at + 1)) ++prompts;
    EXPECT_EQ(prompts, 2u) << shown;
    EXPECT_EQ(r.status, 0x4) << shown;
}

}  // namespace
}  // namespace aclone::test
