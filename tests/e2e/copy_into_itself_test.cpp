// A copy into its own source is refused before anything is written: a
// destination that is the source folder, or lies anywhere below it, by the
// identity of the folders (so links count). A source below the destination
// is a copy like any other, but under -m, which would remove it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

const std::string Same = "Source and destination are the same folder";
const std::string SameRu = "Исходный и целевой каталоги совпадают";
const std::string Inside = "Destination folder is inside the source folder";
const std::string InsideRu = "Каталог назначения находится внутри исходного каталога";
const std::string SourceInside = "Source folder is inside the destination folder";
const std::string SourceInsideRu = "Исходный каталог находится внутри каталога назначения";

// Every path below `folder`, folders marked with a trailing '/'.
std::vector<std::string> Tree(const std::string& folder, const std::string& prefix = std::string()) {
    std::vector<std::string> all;
    for (const Entry& e : Entries(folder)) {
        all.push_back(prefix + e.name + (e.folder ? "/" : ""));
        if (e.folder) {
            std::vector<std::string> below = Tree(folder + "/" + e.name, prefix + e.name + "/");
            all.insert(all.end(), below.begin(), below.end());
        }
    }
    return all;
}

struct Job {
    TempDir dir;
    Job() {
        mkdir((dir / "src").c_str(), 0755);
        WriteFileBytes(dir / "src/a.txt", "a");
        mkdir((dir / "src/sub").c_str(), 0755);
        mkdir((dir / "src/sub/deeper").c_str(), 0755);
        WriteFileBytes(dir / "src/sub/b.txt", "b");
        symlink((dir / "src/sub").c_str(), (dir / "tosub").c_str());
        symlink((dir / "src").c_str(), (dir / "tosrc").c_str());
        symlink("sub/deeper", (dir / "src/todeeper").c_str());
    }
    RunResult Run(const std::vector<std::string>& args) {
        RunOptions o;
        o.workingFolder = dir.path();
        o.environment = {"LC_ALL=C.UTF-8"};
        return RunAclone(args, o);
    }
};

TEST(CopyIntoItself, IsRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* source;
        const char* destination;
        const std::string& english;
        const std::string& russian;
    } cases[] = {
        {"src", "src", Same, SameRu},
        {"src", "src/", Same, SameRu},
        {"src", "tosrc", Same, SameRu},             // a link to the source itself
        {"tosrc", "src", Same, SameRu},             // the source through a link
        {"src", "src/sub", Inside, InsideRu},
        {"src", "src/sub/deeper", Inside, InsideRu},
        {"src", "tosub", Inside, InsideRu},         // a link to a folder below the source
        {"src", "src/todeeper", Inside, InsideRu},  // a link inside the source
        {"tosrc", "tosub", Inside, InsideRu},
        {"src/sub/..", "src/sub", Inside, InsideRu},
    };
    for (const Case& c : cases) {
        for (const char* action : {"", "-b:c", "-b:a"}) {
            SCOPED_TRACE(std::string(c.source) + " -> " + c.destination + " " + action);
            Job job;
            std::vector<std::string> before = Tree(job.dir.path());
            std::vector<std::string> args = {"-o:y"};
            if (*action) args.push_back(action);
            args.push_back(c.source);
            args.push_back(c.destination);
            args.push_back(">run.log");
            RunResult r = job.Run(args);
            EXPECT_EQ(r.status, 0x20) << r.out << r.err;
            // The error box in every mode; without a terminal it is written
            // to the standard error, both languages on one line.
            EXPECT_EQ(r.err, "Aclone: Error / Ошибка: " + c.english + " " + c.russian +
                                 "\nAclone: no terminal, answered: OK / нет терминала, ответ: ОК\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(Tree(job.dir.path()), before) << "nothing is written, not even the log";
        }
    }
}

TEST(CopyIntoItself, TheBoxInOneLanguage) {
    Job job;
    RunResult english = job.Run({"-l:e", "src", "src/sub"});
    EXPECT_EQ(english.status, 0x20);
    EXPECT_EQ(english.err, "Aclone: Error: " + Inside + "\nAclone: no terminal, answered: OK\n");
    RunResult russian = job.Run({"-l:r", "src", "src"});
    EXPECT_EQ(russian.status, 0x20);
    EXPECT_EQ(russian.err, "Aclone: Ошибка: " + SameRu + "\nAclone: нет терминала, ответ: ОК\n");
}

TEST(CopyIntoItself, ASourceInsideTheDestinationIsCopied) {
    Job job;
    RunResult r = job.Run({"-l:e", "-b:c", "src/sub", "src"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFileBytes(job.dir / "src/b.txt"), "b");
    struct stat st;
    EXPECT_EQ(stat((job.dir / "src/deeper").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(CopyIntoItself, UnderTheMirrorASourceInsideTheDestinationIsRefused) {
    struct Case {
        const char* source;
        const char* destination;
    } cases[] = {
        {"src/sub", "src"},
        {"src/sub/deeper", "src"},
        {"tosub", "src"},           // the source through a link
        {"src/todeeper", "tosrc"},  // a link inside the destination, named through a link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        Job job;
        std::vector<std::string> before = Tree(job.dir.path());
        RunResult r = job.Run({"-m", "-b:c", "-o:y", c.source, c.destination, ">run.log"});
        EXPECT_EQ(r.status, 0x20) << r.out << r.err;
        EXPECT_EQ(r.err, "Aclone: Error / Ошибка: " + SourceInside + " " + SourceInsideRu +
                             "\nAclone: no terminal, answered: OK / нет терминала, ответ: ОК\n");
        EXPECT_EQ(Tree(job.dir.path()), before) << "nothing is removed or written, not even the log";
    }
    // Without -m such a copy is made, and under -s nothing is removed.
    Job job;
    EXPECT_EQ(job.Run({"-m", "-s", "-b:c", "src/sub", "src"}).status, 0x1);  // b.txt and deeper are not in src
    EXPECT_EQ(ReadFileBytes(job.dir / "src/a.txt"), "a");
}

TEST(CopyIntoItself, RightsOnlyOntoTheSameFolderAreNoCopy) {
    // -s writes no item: carrying a tree's rights onto itself changes nothing.
    Job job;
    std::vector<std::string> before = Tree(job.dir.path());
    RunResult r = job.Run({"-l:e", "-b:c", "-s", "src", "src"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Copying user access rights:"), std::string::npos) << r.out;
    EXPECT_EQ(Tree(job.dir.path()), before);
}

}  // namespace
}  // namespace aclone::test
