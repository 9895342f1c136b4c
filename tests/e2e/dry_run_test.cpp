// The dry run (-n) on real trees: a copy that its source moved away from,
// under every overwrite rule, the mirror, the rights-only run and the error
// rules. The -n run changes nothing anywhere (every item of the source, the
// destination and what the destination's links name keeps its names, kind,
// inode, owner, mode, size, data, extended attributes and ACLs, and all
// three of its times: the change time says that nothing was written, the
// access time that no folder was listed or file read so that it shows),
// and its log, its exit code and its boxes are those of the real run that
// follows on the same tree. A source the run cannot read gives the real
// run's errors; no system call that writes is made; a question on a
// terminal is not asked.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"
#include "security/item_rights.h"
#include "support/trace.h"

namespace aclone::test::faults {
namespace {

// The tree of every case, in `dir`: a source, a first copy of it made by a
// real run, and then what users did since, on both sides; with `conflict`
// also a folder in the copy where the source now has a file; without
// `copied`, no first copy and an empty destination. Outside the two trees,
// a folder that links in the copy name.
struct Trees {
    std::string src, dst, outside;
};

Trees MakeTrees(const TempDir& dir, bool conflict, bool copied = true) {
    Trees t{dir / "src", dir / "dst", dir / "outside"};
    auto [src, dst] = MakeRunFolders(dir);
    std::string s = Quoted(t.src), d = Quoted(t.dst), o = Quoted(t.outside);
    Shell("cd " + s + " && mkdir -p keep/deep && echo deep > keep/deep/f && echo same > same && echo old > edited"
          " && echo touched > touched && echo rights > rights && ln same same.again && ln -s same link && mkfifo fifo"
          " && chown 1234:5678 same && setfattr -n user.note -v first same && setfacl -m u:2001:r rights"
          " && setfacl -d -m u:2002:rx keep && touch -d @1500000000 same touched edited keep/deep/f");
    if (copied) {
        RunResult first = RunAclone({"-o:y", "-b:c", "-l:e", t.src, t.dst});
        EXPECT_EQ(first.status, 0) << first.out << first.err;
    }
    Shell("mkdir " + o + " && echo outside > " + o + "/o && cd " + s +
          " && echo 'edited, longer now' > edited && touch -d @1600000000 touched && chmod 0600 rights"
          " && setfacl -m u:2003:rw rights && mkdir -p new/inner && echo a > new/a && echo b > new/inner/b"
          " && ln new/a new/inner/a.again && echo n > keep/newfile && setfattr -n user.note -v second same"
          " && touch -d @1500000000 same");
    if (!copied) return t;
    Shell("cd " + d + " && echo stale > stale && mkdir -p old/x && echo s > old/x/f && ln -s ../../outside/o old/link"
          " && ln -s ../outside/o stale.link && ln -s ../outside stale.folder.link");
    if (conflict) Shell("echo kind > " + s + "/kind && mkdir " + d + "/kind && echo inner > " + d + "/kind/inner");
    return t;
}

struct DryCase {
    const char* what;
    std::vector<std::string> switches;
    bool conflict;
    bool copied = true;
    // Lines the log holds among others, with <src> and <dst> for the shown
    // paths of the two folders.
    std::vector<std::string> lines = {};
};

const DryCase DryCases[] = {
    {"the question, unanswered", {}, false},
    {"-o:y", {"-o:y"}, false},
    {"-o:n", {"-o:n"}, false},
    {"-o:u", {"-o:u"}, false},
    {"-o:u and the mirror",
     {"-o:u", "-m", "-l:e"},
     false,
     true,
     {"Removed: <dst>\\old\\x\\f\r\n", "Removed: <dst>\\old\\\r\n", "Removed: <dst>\\stale.folder.link\r\n",
      "<src>\\same == <dst>\\same\r\n", "<src>\\edited => <dst>\\edited\r\n",
      "<src>\\new\\inner\\ => <dst>\\new\\inner\\\r\n", "<src>\\new\\inner\\a.again => <dst>\\new\\inner\\a.again\r\n",
      "Copying user access rights:\r\n<src>\\"}},
    {"-o:y and the mirror, one file at a time, in English", {"-o:y", "-m", "-t:1", "-l:e"}, false},
    {"-o:n and the mirror with the root's rights, in Russian", {"-o:n", "-m", "-r", "-l:r"}, false},
    {"the mirror and the question", {"-m"}, false},
    {"a conflict that aborts by its unanswered box", {"-o:u"}, true},
    {"a conflict gone past", {"-o:u", "-b:c"}, true},
    // Under the mirror a name of another kind goes, and the source's item takes its place.
    {"a kind change under the mirror", {"-o:u", "-m", "-b:c"}, true},
    {"a conflict that aborts", {"-o:y", "-b:a"}, true},
    {"a first copy into an empty folder, under the mirror", {"-o:n", "-m"}, false, false},
    {"rights only",
     {"-s", "-b:c", "-l:e"},
     false,
     true,
     {"<src>\\rights => <dst>\\rights\r\n", "File, directory or path not found: <dst>\\new - directory skipped\r\n"}},
    {"rights only with the root's, aborting at the first missing item", {"-s", "-r", "-b:a", "-m"}, false},
};

TEST(DryRun, ChangesNothingAndWritesWhatTheRealRunThenDoes) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    for (const DryCase& c : DryCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Trees t = MakeTrees(dir, c.conflict, c.copied);
        if (HasFailure()) return;
        auto srcBefore = TreeState(t.src);
        auto dstBefore = TreeState(t.dst);
        auto outsideBefore = TreeState(t.outside);

        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-n", t.src, t.dst});
        Outcome dry = RunLogged(args, dir / "dry.log");
        EXPECT_EQ(TreeState(t.dst), dstBefore);
        EXPECT_EQ(TreeState(t.src), srcBefore);
        EXPECT_EQ(TreeState(t.outside), outsideBefore);
        EXPECT_EQ(dry.run.out, "");

        args = c.switches;
        args.insert(args.end(), {t.src, t.dst});
        Outcome real = RunLogged(args, dir / "real.log");
        EXPECT_EQ(dry.log, real.log);
        EXPECT_EQ(dry.run.status, real.run.status) << real.log;
        EXPECT_EQ(AsWithoutTerminal(dry.run.err), real.run.err);
        EXPECT_TRUE(Contains(real.log, Win(t.src))) << real.log;
        for (std::string line : c.lines) {
            for (auto [mark, folder] : {std::pair<std::string, std::string>{"<src>", t.src}, {"<dst>", t.dst}})
                for (std::size_t at; (at = line.find(mark)) != std::string::npos;) line.replace(at, 5, Win(folder));
            EXPECT_TRUE(Contains(dry.log, line)) << line << "\n" << dry.log;
        }
    }
}

// The run's own log in the destination, where the source has a file of its
// name: the copy never replaces it (system error 32), under -n as in the
// run, and the mirror leaves it.
// The source's file of the log's name: a file of its own, or a second name
// of a file copied before it (in a folder below, so that the run meets it
// after the file and would link it rather than copy it).
struct OwnLogCase {
    std::vector<std::string> switches;
    bool linked;
    int status;  // of both runs
};

TEST(DryRun, TheRunsOwnLogStaysAsInTheRun) {
    const OwnLogCase cases[] = {
        {.switches = {"-o:y", "-b:c"}, .linked = false, .status = 0x800},
        {.switches = {"-o:u", "-m", "-t:1"}, .linked = false, .status = 0x800},
        // The error 32 of a file in use aborts the run where it is met.
        {.switches = {"-o:y", "-b:c"}, .linked = true, .status = 0x080},
    };
    for (const OwnLogCase& c : cases) {
        SCOPED_TRACE(c.linked ? "a second name" : "a file of its own");
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        WriteFileBytes(src + "/a", "a");
        std::string logName = c.linked ? "sub/copy.log" : "copy.log";
        if (c.linked) {
            ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((dst + "/sub").c_str(), 0755), 0);
            ASSERT_EQ(link((src + "/a").c_str(), (src + "/sub/copy.log").c_str()), 0);
        } else {
            WriteFileBytes(src + "/copy.log", "the source's own file of that name");
        }
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-l:e", "-n", src, dst});
        Outcome dry = RunLogged(args, dst + "/" + logName);
        std::string shown = c.linked ? "\\sub\\copy.log" : "\\copy.log";
        EXPECT_TRUE(Contains(dry.log, "System error 000032 while processing file: " + Win(src) + shown)) << dry.log;
        EXPECT_EQ(Listing(dst), std::vector<std::string>{c.linked ? "sub" : "copy.log"});
        args.erase(std::find(args.begin(), args.end(), "-n"));
        Outcome real = RunLogged(args, dst + "/" + logName);
        EXPECT_EQ(dry.log, real.log);
        EXPECT_EQ(dry.run.status, real.run.status);
        EXPECT_EQ(real.run.status, Exit(c.status)) << real.log;
    }
}

// A source the run cannot read, as the user who runs it: a file she may
// not open and a folder she may not list (her own, mode 0000) give the real
// run's errors, with the rest of the run as it is.
struct SourceErrorCase {
    const char* what;
    std::vector<std::string> switches;
    int status;
    std::vector<std::string> lines;  // with <src> for the source's shown path
};

const SourceErrorCase SourceErrorCases[] = {
    {"gone past",
     {"-b:c", "-l:e", "-o:y"},
     0x002,
     {"Access denied: <src>\\secret - file skipped", "Access denied: <src>\\closed\\ - directory skipped"}},
    {"gone past under the mirror", {"-b:c", "-l:e", "-o:u", "-m"}, 0x002, {"Access denied: <src>\\secret - file skipped"}},
    {"stopping the run", {"-b:a", "-l:e", "-o:y"}, 0x002, {"- operation aborted"}},
};

TEST(DryRun, ASourceThatCannotBeReadGivesTheRealRunsErrors) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId); !why.empty()) GTEST_SKIP() << why;
    for (const SourceErrorCase& c : SourceErrorCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        auto [src, dst] = MakeRunFolders(dir);
        std::string user = std::to_string(UnprivilegedId);
        Shell("cd " + Quoted(src) + " && echo a > a && echo secret > secret && mkdir closed && echo c > closed/c"
              " && echo old > " + Quoted(dst) + "/a && echo stale > " + Quoted(dst) + "/stale && chown -R " + user +
              ":" + user + " . " + Quoted(dst) + " && chmod 0000 secret closed && mkdir " + Quoted(dir / "logs") +
              " && chown " + user + " " + Quoted(dir / "logs"));
        auto dstBefore = TreeState(dst);
        RunOptions asHer;
        asHer.uid = asHer.gid = UnprivilegedId;

        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-n", src, dst});
        Outcome dry = RunLogged(args, dir / "logs/dry.log", asHer);
        EXPECT_EQ(TreeState(dst), dstBefore);
        EXPECT_EQ(dry.run.status, Exit(c.status)) << dry.log << dry.run.err;
        for (std::string line : c.lines) {
            for (std::size_t at; (at = line.find("<src>")) != std::string::npos;) line.replace(at, 5, Win(src));
            EXPECT_TRUE(Contains(dry.log, line)) << line << "\n" << dry.log;
        }

        args = c.switches;
        args.insert(args.end(), {src, dst});
        Outcome real = RunLogged(args, dir / "logs/real.log", asHer);
        EXPECT_EQ(dry.log, real.log);
        EXPECT_EQ(dry.run.status, real.run.status);
    }
}

// Whether a system call at its entry writes anything: to a file other than
// the standard output and error, to an item's name, rights, attributes,
// times or flags, or starts a thread (a worker that copies ahead). Empty
// when it does not, else what it does.
std::string WhatItWrites(const TracedCall& call) {
    static const std::map<long, const char*> writers = {
        {SYS_mkdir, "mkdir"}, {SYS_mkdirat, "mkdirat"}, {SYS_rmdir, "rmdir"}, {SYS_unlink, "unlink"},
        {SYS_unlinkat, "unlinkat"}, {SYS_rename, "rename"}, {SYS_renameat, "renameat"},
        {SYS_renameat2, "renameat2"}, {SYS_link, "link"}, {SYS_linkat, "linkat"}, {SYS_symlink, "symlink"},
        {SYS_symlinkat, "symlinkat"}, {SYS_mknod, "mknod"}, {SYS_mknodat, "mknodat"}, {SYS_creat, "creat"},
        {SYS_chmod, "chmod"}, {SYS_fchmod, "fchmod"}, {SYS_fchmodat, "fchmodat"}, {452, "fchmodat2"},
        {SYS_chown, "chown"}, {SYS_fchown, "fchown"}, {SYS_lchown, "lchown"}, {SYS_fchownat, "fchownat"},
        {SYS_utime, "utime"}, {SYS_utimes, "utimes"}, {SYS_utimensat, "utimensat"}, {SYS_futimesat, "futimesat"},
        {SYS_setxattr, "setxattr"}, {SYS_lsetxattr, "lsetxattr"}, {SYS_fsetxattr, "fsetxattr"},
        {SYS_removexattr, "removexattr"}, {SYS_lremovexattr, "lremovexattr"},
        {SYS_fremovexattr, "fremovexattr"}, {SYS_truncate, "truncate"}, {SYS_ftruncate, "ftruncate"},
        {SYS_fallocate, "fallocate"}, {SYS_copy_file_range, "copy_file_range"}, {SYS_sendfile, "sendfile"},
        {SYS_splice, "splice"}, {SYS_fsync, "fsync"}, {SYS_fdatasync, "fdatasync"}, {SYS_syncfs, "syncfs"},
        {SYS_sync, "sync"}, {SYS_sync_file_range, "sync_file_range"}, {SYS_clone, "clone"},
        {SYS_clone3, "clone3"}, {SYS_fork, "fork"}, {SYS_vfork, "vfork"},
    };
    if (call.returning) return std::string();
    if (auto w = writers.find(call.number); w != writers.end()) return w->second;
    auto opensToWrite = [](unsigned long long flags) {
        return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    };
    switch (call.number) {
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2:
            return call.args[0] == 1 || call.args[0] == 2 ? std::string() : "a write to descriptor " +
                                                                              std::to_string(call.args[0]);
        case SYS_open:
            return opensToWrite(call.args[1]) ? "open for writing: " + TracedText(call.pid, call.args[0]) : "";
        case SYS_openat:
            return opensToWrite(call.args[2]) ? "openat for writing: " + TracedText(call.pid, call.args[1]) : "";
        case SYS_openat2: {
            errno = 0;
            long flags = ptrace(PTRACE_PEEKDATA, call.pid, reinterpret_cast<void*>(call.args[2]), nullptr);
            return errno != 0 || opensToWrite(static_cast<unsigned long long>(flags))
                       ? "openat2 for writing: " + TracedText(call.pid, call.args[1])
                       : "";
        }
        case SYS_ioctl:
            return call.args[1] == FS_IOC_SETFLAGS || call.args[1] == FICLONE || call.args[1] == FICLONERANGE ||
                           call.args[1] == FS_IOC_FSSETXATTR
                       ? "ioctl " + std::to_string(call.args[1])
                       : "";
        default:
            return std::string();
    }
}

// Whether this build runs under ThreadSanitizer, whose runtime writes files
// of its own (its shadow of read-only data) in every process it starts.
#if defined(__SANITIZE_THREAD__)
constexpr bool UnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UnderThreadSanitizer = true;
#else
constexpr bool UnderThreadSanitizer = false;
#endif
#else
constexpr bool UnderThreadSanitizer = false;
#endif

TEST(DryRun, MakesNoSystemCallThatWrites) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    if (UnderThreadSanitizer)
        GTEST_SKIP() << "the ThreadSanitizer runtime writes files of its own in the traced run; "
                        "the release and AddressSanitizer builds check this";
    if (std::string why = WhyRunsCannotBeTraced(); !why.empty()) GTEST_SKIP() << why;
    // Every kind of item to make, replace, leave and remove, with the
    // workers that a real run would start.
    for (const std::vector<std::string>& switches :
         {std::vector<std::string>{"-o:y", "-m", "-b:c", "-r"}, {"-o:u", "-m", "-b:c"}, {"-s", "-r", "-b:c"}}) {
        TempDir dir;
        Trees t = MakeTrees(dir, true);
        if (HasFailure()) return;
        std::vector<std::string> args = switches;
        args.insert(args.end(), {"-n", t.src, t.dst});
        std::vector<std::string> writes;
        // The run is traced to its very end, where LeakSanitizer (in the
        // sanitizer build) cannot look at a traced process: these runs leave
        // the leaks to the others.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        std::string options = sanitizer != nullptr ? sanitizer : "";
        setenv("ASAN_OPTIONS", (options + ":detect_leaks=0").c_str(), 1);
        TracedRun r = RunAcloneTraced(args, [&writes](const TracedCall& call) {
            std::string what = WhatItWrites(call);
            if (!what.empty()) writes.push_back(what);
            return TraceStep::Go;
        });
        if (sanitizer != nullptr)
            setenv("ASAN_OPTIONS", options.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        EXPECT_EQ(writes, std::vector<std::string>()) << switches[0] << "\n" << r.run.out;
        EXPECT_TRUE(Contains(r.run.out, Win(t.dst))) << r.run.out << r.run.err;
    }
}

// A question or an error box of a run on a terminal: under -n it is not
// asked. Its text and the answer the dry run took go to the terminal as
// lines, the run goes on as a run without a terminal does, and the summary
// says that it was a dry run.
struct TerminalCase {
    const char* what;
    std::vector<std::string> switches;
    bool conflict;  // a folder where the source has a file
    int status;
    std::vector<std::string> shown;  // with <dst> for the destination's shown path
};

const TerminalCase TerminalCases[] = {
    {"the overwrite question",
     {"-l:e"},
     false,
     0,
     {"Aclone: Question: File already exists: <dst>\\a Overwrite?\nAclone: dry run, no answer (0)\n",
      "File already exists: <dst>\\a - skipped", "Dry run, nothing changed: copied 1, left 0, removed 0, skipped 1"}},
    {"an error box, in Russian",
     {"-l:r", "-o:y"},
     true,
     Exit(0x008),
     {"Aclone: Предупреждение: Уже существует каталог, невозможно скопировать файл: <dst>\\a\n"
      "Aclone: пробный запуск, ответа нет (0)\n",
      "Уже существует каталог, невозможно скопировать файл: <dst>\\a - операция прервана",
      "Пробный запуск, ничего не изменено: "}},
    {"the warning about a bad switch before -n",
     {"-l:e", "-z", "-o:n"},
     false,
     Exit(0x010),
     {"Invalid switch: -z - ignored\nAclone: dry run, answered: OK", "File already exists: <dst>\\a - skipped"}},
};

TEST(DryRun, AsksNothingOnATerminal) {
    for (const TerminalCase& c : TerminalCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto [src, dst] = MakeRunFolders(dir);
        WriteFileBytes(src + "/a", "new");
        WriteFileBytes(dst + "/a", "old");
        WriteFileBytes(src + "/b", "b");
        if (c.conflict) {
            ASSERT_EQ(unlink((dst + "/a").c_str()), 0);
            ASSERT_EQ(mkdir((dst + "/a").c_str(), 0755), 0);
        }
        auto before = TreeState(dst);
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-n", src, dst});
        TerminalRun r = RunOnTerminal(dir.path(), args, {}, 30);
        EXPECT_EQ(r.status, c.status) << r.shown;
        EXPECT_FALSE(Contains(r.shown, "Enter")) << r.shown;
        EXPECT_FALSE(Contains(r.shown, "== Aclone")) << r.shown;
        for (std::string line : c.shown) {
            for (std::size_t at; (at = line.find("<dst>")) != std::string::npos;) line.replace(at, 5, Win(dst));
            EXPECT_TRUE(Contains(r.shown, line)) << line << "\n" << r.shown;
        }
        EXPECT_EQ(TreeState(dst), before);
    }
}

}  // namespace
}  // namespace aclone::test::faults
