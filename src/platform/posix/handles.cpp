// Handles, the standard handles, the log file and writing, and the
// registry of the files open for writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

long long NowNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int WriteAll(int fd, const char* p, std::size_t n, std::size_t* done) {
    std::size_t at = 0;
    int err = 0;
    while (at < n) {
        ssize_t w = sys::write(fd, p + at, n - at);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        at += static_cast<std::size_t>(w);
    }
    if (done != nullptr) *done = at;
    return err;
}

LayerHandle* NewHandle(HandleKind kind, int fd) {
    LayerHandle* h = new (std::nothrow) LayerHandle{.kind = kind, .fd = fd};
    if (h == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return h;
}

LayerHandle* HandleOf(HANDLE handle, HandleKind kind) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || static_cast<LayerHandle*>(handle)->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<LayerHandle*>(handle);
}

int DescriptorOf(HANDLE handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        LayerHandle* h = static_cast<LayerHandle*>(handle);
        if ((h->kind == HandleKind::File || h->kind == HandleKind::Std) && h->fd >= 0) return h->fd;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
}

void FreeHandle(HANDLE handle) {
    delete static_cast<LayerHandle*>(handle);
}

// The buffer of a file open for writing, its handle's `buffer`.
constexpr std::size_t WriteBufferBytes = 64 * 1024;
struct WriteBuffer {
    int fd;
    volatile std::size_t used;
    long long writtenAtMs;
    char data[WriteBufferBytes];
};

namespace {

constexpr std::size_t MaxWriteBuffers = 4;
WriteBuffer* writeBuffers[MaxWriteBuffers];

long long NowMs() {
    return NowNs() / 1000000;
}

// The bytes to `fd`, after the status line is erased where that is the
// terminal it is drawn on; 0 or errno, with the bytes written in *done.
int WriteOut(int fd, const char* p, std::size_t n, std::size_t* done = nullptr) {
    EraseTerminalLineBefore(fd);
    return WriteAll(fd, p, n, done);
}

// Writes out the first `bytes` of the buffer and keeps the rest. 0 or errno.
int Drain(WriteBuffer* b, std::size_t bytes) {
    int err = WriteOut(b->fd, b->data, bytes);
    std::size_t left = b->used - bytes;
    std::memmove(b->data, b->data + bytes, left);
    b->used = left;
    b->writtenAtMs = NowMs();
    return err;
}

WriteBuffer* NewWriteBuffer(int fd) {
    for (WriteBuffer*& slot : writeBuffers) {
        if (slot != nullptr) continue;
        WriteBuffer* b = static_cast<WriteBuffer*>(std::malloc(sizeof(WriteBuffer)));
        if (b == nullptr) return nullptr;  // then written as it comes
        b->fd = fd;
        b->used = 0;
        b->writtenAtMs = NowMs();
        slot = b;
        EndOnSignals();
        return b;
    }
    return nullptr;
}

// Writes out and lets go the buffer of a handle. 0 or errno.
int ReleaseWriteBuffer(LayerHandle* h) {
    WriteBuffer* b = h->buffer;
    if (b == nullptr) return 0;
    int err = b->used > 0 ? Drain(b, b->used) : 0;
    for (WriteBuffer*& slot : writeBuffers)
        if (slot == b) slot = nullptr;
    std::free(b);
    h->buffer = nullptr;
    return err;
}

// Files open for writing (the log): their device and inode, so that no
// copy replaces one.
struct WrittenFile {
    int fd;
    dev_t device;
    ino_t inode;
    std::string name;  // its name when it was opened
};
std::vector<WrittenFile> written;

}  // namespace

void FlushWrittenFiles(bool wholeLines) {
    for (WriteBuffer* b : writeBuffers) {
        if (b == nullptr || b->used == 0) continue;
        if (!wholeLines) {
            Drain(b, b->used);
            continue;
        }
        std::size_t end = b->used;
        while (end > 0 && b->data[end - 1] != '\n') --end;
        WriteOut(b->fd, b->data, end);
    }
}

void FlushWrittenFilesIfDue() {
    long long now = NowMs();
    for (WriteBuffer* b : writeBuffers)
        if (b != nullptr && b->used > 0 && now - b->writtenAtMs >= 1000) Drain(b, b->used);
}

void NoteWritten(int fd, const std::string& name) {
    struct stat st;
    if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string::size_type slash = name.find_last_of('/');
    written.push_back(WrittenFile{fd, st.st_dev, st.st_ino, slash == std::string::npos ? name : name.substr(slash + 1)});
}

void ForgetWritten(int fd) {
    for (std::size_t i = 0; i < written.size(); ++i)
        if (written[i].fd == fd) {
            written.erase(written.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

bool IsWritten(int folder, const char* name) {
    bool named = false;
    for (const WrittenFile& w : written) named = named || w.name == name;
    if (!named) return false;
    struct stat st;
    if (sys::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    for (const WrittenFile& w : written)
        if (w.device == st.st_dev && w.inode == st.st_ino) return true;
    return false;
}

}  // namespace aclone::posix

namespace aclone {

using namespace posix;

namespace {
// The three standard handles live as long as the process.
LayerHandle stdHandles[3] = {
    {.kind = HandleKind::Std, .fd = 0},
    {.kind = HandleKind::Std, .fd = 1},
    {.kind = HandleKind::Std, .fd = 2},
};
}  // namespace

HANDLE layer::GetStdHandle(DWORD which) {
    int fd;
    if (which == STD_INPUT_HANDLE) {
        fd = 0;
    } else if (which == STD_OUTPUT_HANDLE) {
        fd = 1;
    } else if (which == STD_ERROR_HANDLE) {
        fd = 2;
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    // A standard handle that is not open is no handle at all.
    if (fcntl(fd, F_GETFD) < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return &stdHandles[fd];
}

DWORD layer::GetFileType(HANDLE handle) {
    int fd = DescriptorOf(handle);
    struct stat st;
    if (fd < 0 || sys::fstat(fd, &st) != 0) return FILE_TYPE_UNKNOWN;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
    SetLastError(ERROR_SUCCESS);
    return FILE_TYPE_UNKNOWN;
}

BOOL layer::GetConsoleMode(HANDLE console, DWORD* mode) {
    int fd = DescriptorOf(console);
    if (fd < 0) return FALSE;
    // A terminal is the console; anything else is no console at all.
    if (!isatty(fd)) return FailWith(ERROR_INVALID_HANDLE);
    if (mode != nullptr) *mode = 0x3;  // processed output, wrapped at the end of a line
    return TRUE;
}

ULONGLONG GetTickCount64() {
    return static_cast<ULONGLONG>(NowNs() / 1000000);
}

HANDLE layer::CreateFileW(const WCHAR* name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
    (void)shareMode;
    (void)security;
    (void)templateFile;
    if (flags & FILE_FLAG_BACKUP_SEMANTICS) return OpenBackupHandle(name, access);

    // Never through a link at the file's own name, nor, below a folder of
    // the run, on the way to it.
    Reached item;
    if (!ReachItem(name, item)) return INVALID_HANDLE_VALUE;
    int oflags = O_NOFOLLOW;
    bool reads = (access & GENERIC_READ) != 0;
    bool writes = (access & GENERIC_WRITE) != 0;
    oflags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    switch (disposition) {
        case CREATE_NEW: oflags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: oflags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: oflags |= O_CREAT; break;
        case TRUNCATE_EXISTING: oflags |= O_TRUNC; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    int fd = OpenReached(item, oflags, 0666);
    if (fd < 0) {
        FailOn(errno, item);
        return INVALID_HANDLE_VALUE;
    }
    LayerHandle* h = NewHandle(HandleKind::File, fd);
    if (h == nullptr) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (writes) {
        h->buffer = NewWriteBuffer(fd);
        NoteWritten(fd, item.name);
    }
    return h;
}

BOOL layer::WriteFile(HANDLE handle, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
    (void)overlapped;
    int fd = DescriptorOf(handle);
    if (fd < 0) return FALSE;
    const char* p = static_cast<const char*>(data);
    LayerHandle* h = static_cast<LayerHandle*>(handle);
    WriteBuffer* b = h->buffer;
    if (b != nullptr) {
        if (bytes > WriteBufferBytes - b->used) {
            int err = Drain(b, b->used);
            if (err != 0) return FailErrno(err);
        }
        if (bytes < WriteBufferBytes) {
            std::memcpy(b->data + b->used, p, bytes);
            b->used = b->used + bytes;
            if (written != nullptr) *written = bytes;
            if (NowMs() - b->writtenAtMs >= 1000) Drain(b, b->used);
            return TRUE;
        }
    }
    std::size_t done = 0;
    int err = WriteOut(fd, p, bytes, &done);
    if (written != nullptr) *written = static_cast<DWORD>(done);
    return err == 0 ? TRUE : FailErrno(err);
}

DWORD layer::SetFilePointer(HANDLE handle, LONG distance, LONG* distanceHigh, DWORD method) {
    int fd = DescriptorOf(handle);
    if (fd < 0) return INVALID_SET_FILE_POINTER;
    LayerHandle* h = static_cast<LayerHandle*>(handle);
    if (WriteBuffer* b = h->buffer; b != nullptr && b->used > 0) Drain(b, b->used);
    std::int64_t offset = distance;
    if (distanceHigh != nullptr)
        offset = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                                           static_cast<std::uint32_t>(distance));
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    off_t at = lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
        FailErrno(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(at) >> 32);
    return static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xFFFFFFFFu);
}

BOOL layer::FlushFileBuffers(HANDLE file) {
    int fd = DescriptorOf(file);
    if (fd < 0) return FALSE;
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return FailErrno(errno);
    if (!S_ISDIR(st.st_mode)) return sys::fsync(fd) == 0 || errno == EINVAL ? TRUE : FailErrno(errno);
    // A folder: its whole file system. syncfs reports the write-back errors
    // met since the descriptor was opened, so a run folder's own descriptor,
    // opened when the run began, answers for the whole run.
    if (sys::syncfs(fd) == 0) return TRUE;
    if (errno != EBADF) return FailErrno(errno);
    int real = ReopenDescriptor(fd, O_RDONLY | O_DIRECTORY);
    if (real < 0) return FailErrno(errno);
    int r = sys::syncfs(real);
    int err = errno;
    close(real);
    return r == 0 ? TRUE : FailErrno(err);
}

namespace {

// Releases what the handle holds and the handle itself.
BOOL ReleaseHandle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return FailWith(ERROR_INVALID_HANDLE);
    LayerHandle* h = static_cast<LayerHandle*>(handle);
    switch (h->kind) {
        case HandleKind::Std:
            // The process keeps its standard handles; closing one ends it.
            if (h->fd >= 0) close(h->fd);
            h->fd = -1;
            return TRUE;
        case HandleKind::File: {
            int flushed = 0;
            if (h->fd >= 0) {
                ForgetWritten(h->fd);
                flushed = ReleaseWriteBuffer(h);
            }
            int r = h->fd >= 0 ? close(h->fd) : 0;
            int err = r == 0 ? flushed : errno;
            FreeHandle(h);
            return err == 0 || err == EINTR ? TRUE : FailErrno(err);
        }
        case HandleKind::Token:
        case HandleKind::Info:
            FreeHandle(h);
            return TRUE;
        case HandleKind::Find:
            break;  // a search is closed with FindClose
    }
    return FailWith(ERROR_INVALID_HANDLE);
}

}  // namespace

BOOL layer::CloseHandle(HANDLE handle) {
    return ReleaseHandle(handle);
}

}  // namespace aclone
