/* A model of the creation path of a copy run: one way of making each new
 * file, timed over a whole tree. bench/creation.sh builds and runs it; see
 * there for what it measures.
 *
 *   creation SRC DST WAY THREADS
 *
 * SRC holds folders of regular files (one level, as bench/peers.py makes
 * them); DST is an existing empty folder on the volume under test. Every
 * folder of SRC is made anew in DST, private (0700), and filled file by file:
 * the source opened and read, the new file made the way WAY says, written,
 * given the source's user attributes and access ACL (where it has them),
 * owner and group (where they differ
 * from the new file's), permission bits and times through its own
 * descriptor, closed and named. Then the folder gets its own owner, bits and
 * times (the rights pass). THREADS workers take one folder at a time.
 * Everything is reached through held folder descriptors, one name at a time,
 * never following a link.
 *
 * Ways:
 *   tmpfile    unnamed file (O_TMPFILE), linkat(fd, "", AT_EMPTY_PATH) to the
 *              final name once complete
 *   procfs     the same, linked through its entry in /proc/self/fd
 *              (AT_SYMLINK_FOLLOW), as a run without CAP_DAC_READ_SEARCH must
 *   rename     temporary name (O_CREAT|O_EXCL, 0600), renameat to the final name
 *   noreplace  temporary name, renameat2(RENAME_NOREPLACE) to the final name
 *   link       temporary name, linkat to the final name, unlinkat of the
 *              temporary one
 *   direct     the final name itself (O_CREAT|O_EXCL, 0600)
 *
 * Prints on one line the wall seconds from the first listing of SRC to the
 * end of syncfs on DST, the number of files made, and the wall seconds up to
 * the start of that syncfs.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum Way { Tmpfile, Procfs, Rename, Noreplace, Link, Direct };

static const char* const wayNames[] = {"tmpfile", "procfs", "rename", "noreplace", "link", "direct"};

static enum Way way;
static int sourceRoot = -1;
static int destinationRoot = -1;
static char** folders;
static size_t folderCount;
static atomic_size_t nextFolder;
static atomic_size_t filesMade;
static atomic_int failed;

static void Fail(const char* what, const char* name) {
    fprintf(stderr, "creation: %s %s: %s\n", what, name, strerror(errno));
    atomic_store(&failed, 1);
}

/* The source's user.* attributes and access ACL given to the new file
 * `out`. */
static int GiveAttributes(int in, int out, char* names, char* value) {
    ssize_t listed = flistxattr(in, names, 65536);
    if (listed < 0) return errno == EOPNOTSUPP ? 0 : -1;
    for (ssize_t at = 0; at < listed; at += (ssize_t)strlen(names + at) + 1) {
        const char* name = names + at;
        if (strncmp(name, "user.", 5) != 0 && strcmp(name, "system.posix_acl_access") != 0) continue;
        ssize_t bytes = fgetxattr(in, name, value, 65536);
        if (bytes < 0 || fsetxattr(out, name, value, (size_t)bytes, 0) != 0) return -1;
    }
    return 0;
}

/* Owner, group, bits and times of `st` given to `fd`, which the run made
 * (so it is owned by the run's user and group). */
static int GiveRights(int fd, const struct stat* st) {
    if ((st->st_uid != geteuid() || st->st_gid != getegid()) && fchown(fd, st->st_uid, st->st_gid) != 0) return -1;
    if (fchmod(fd, st->st_mode & 07777) != 0) return -1;
    struct timespec times[2] = {st->st_atim, st->st_mtim};
    return futimens(fd, times);
}

/* The new file for `name` in the folder `to`, open for writing; its
 * temporary name (if any) in `temp`. */
static int MakeFile(int to, const char* name, char* temp, size_t* serial) {
    if (way == Tmpfile || way == Procfs) return openat(to, ".", O_TMPFILE | O_WRONLY, 0600);
    const char* at = name;
    if (way != Direct) {
        snprintf(temp, 64, ".new-%zu", (*serial)++);
        at = temp;
    }
    return openat(to, at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

/* The complete file `out` (or its temporary name `temp`) given its name. */
static int NameFile(int to, int out, const char* name, const char* temp) {
    switch (way) {
    case Tmpfile: return linkat(out, "", to, name, AT_EMPTY_PATH);
    case Procfs: {
        char proc[32];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", out);
        return linkat(AT_FDCWD, proc, to, name, AT_SYMLINK_FOLLOW);
    }
    case Rename: return renameat(to, temp, to, name);
    case Noreplace: return renameat2(to, temp, to, name, RENAME_NOREPLACE);
    case Link:
        if (linkat(to, temp, to, name, 0) != 0) return -1;
        return unlinkat(to, temp, 0);
    case Direct: return 0;
    }
    return -1;
}

static int CopyFile(int from, int to, const char* name, char* buffer, size_t size, char* names, char* value,
                    size_t* serial) {
    int in = openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return -1;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return -1;
    }
    char temp[64] = "";
    int out = MakeFile(to, name, temp, serial);
    if (out < 0) {
        close(in);
        return -1;
    }
    int err = 0;
    for (;;) {
        ssize_t got = read(in, buffer, size);
        if (got < 0) { err = -1; break; }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buffer + done, (size_t)(got - done));
            if (put < 0) { err = -1; break; }
            done += put;
        }
        if (err != 0) break;
    }
    if (err == 0) err = GiveAttributes(in, out, names, value);
    if (err == 0) err = GiveRights(out, &st);
    /* A named temporary file is closed before its rename; the unnamed one
     * must stay open until it is linked. */
    int unnamed = way == Tmpfile || way == Procfs;
    if (!unnamed && close(out) != 0) err = -1;
    if (err == 0) err = NameFile(to, out, name, temp);
    if (unnamed) close(out);
    close(in);
    return err;
}

static void CopyFolder(const char* name, char* buffer, size_t size, char* names, char* value, size_t* serial) {
    int from = openat(sourceRoot, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (from < 0) return Fail("open", name);
    struct stat st;
    if (fstat(from, &st) != 0) { close(from); return Fail("stat", name); }
    if (mkdirat(destinationRoot, name, 0700) != 0) { close(from); return Fail("mkdir", name); }
    int to = openat(destinationRoot, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (to < 0) { close(from); return Fail("open new", name); }
    DIR* listing = fdopendir(dup(from));
    if (listing == NULL) { close(from); close(to); return Fail("list", name); }
    size_t made = 0;
    for (struct dirent* e; (e = readdir(listing)) != NULL;) {
        if (e->d_type != DT_REG) continue;
        if (CopyFile(from, to, e->d_name, buffer, size, names, value, serial) != 0) Fail("copy", e->d_name);
        else made++;
    }
    closedir(listing);
    if (GiveRights(to, &st) != 0) Fail("rights of", name);
    close(to);
    close(from);
    atomic_fetch_add(&filesMade, made);
}

static void* Worker(void* unused) {
    (void)unused;
    size_t size = 1 << 16;
    char* buffer = malloc(size);
    char* names = malloc(65536);
    char* value = malloc(65536);
    size_t serial = 0;
    if (buffer == NULL || names == NULL || value == NULL) {
        Fail("allocate", "buffers");
    } else {
        for (size_t i; (i = atomic_fetch_add(&nextFolder, 1)) < folderCount;)
            CopyFolder(folders[i], buffer, size, names, value, &serial);
    }
    free(buffer);
    free(names);
    free(value);
    return NULL;
}

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: creation SRC DST tmpfile|procfs|rename|noreplace|link|direct THREADS\n");
        return 2;
    }
    int found = 0;
    for (int w = Tmpfile; w <= Direct; w++)
        if (strcmp(argv[3], wayNames[w]) == 0) way = (enum Way)w, found = 1;
    int threads = atoi(argv[4]);
    if (!found || threads < 1 || threads > 256) {
        fprintf(stderr, "creation: bad way or thread count\n");
        return 2;
    }
    sourceRoot = open(argv[1], O_RDONLY | O_DIRECTORY);
    destinationRoot = open(argv[2], O_RDONLY | O_DIRECTORY);
    if (sourceRoot < 0 || destinationRoot < 0) {
        perror("creation: open SRC or DST");
        return 1;
    }

    double start = Now();
    DIR* listing = fdopendir(dup(sourceRoot));
    if (listing == NULL) return perror("creation: list SRC"), 1;
    size_t capacity = 0;
    for (struct dirent* e; (e = readdir(listing)) != NULL;) {
        if (e->d_type != DT_DIR || strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (folderCount == capacity) {
            capacity = capacity ? capacity * 2 : 1024;
            folders = realloc(folders, capacity * sizeof *folders);
            if (folders == NULL) return perror("creation"), 1;
        }
        folders[folderCount++] = strdup(e->d_name);
    }
    closedir(listing);

    pthread_t* workers = calloc((size_t)threads, sizeof *workers);
    if (workers == NULL) return perror("creation"), 1;
    for (int t = 0; t < threads; t++)
        if (pthread_create(&workers[t], NULL, Worker, NULL) != 0) return perror("creation: thread"), 1;
    for (int t = 0; t < threads; t++) pthread_join(workers[t], NULL);
    double made = Now() - start;
    if (syncfs(destinationRoot) != 0) return perror("creation: syncfs"), 1;
    double seconds = Now() - start;

    printf("%.4f %zu %.4f\n", seconds, atomic_load(&filesMade), made);
    for (size_t i = 0; i < folderCount; i++) free(folders[i]);
    free(folders);
    free(workers);
    return atomic_load(&failed) ? 1 : 0;
}
