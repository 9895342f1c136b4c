// Security descriptors: GetFileSecurityW builds one, SetFileSecurityW applies it.
//
// The descriptor is a self-relative byte block of this layer's own. Every
// number is a 32-bit unsigned value in the byte order of the machine (the
// block never leaves the process):
//
//   offset  0  magic "LXSD"
//           4  total length of the block, header included
//           8  parts held: OWNER, GROUP, DACL, SACL bits
//          12  kind: 0 other item, 1 folder, 2 symbolic link
//          16  owner: user id            (0 unless OWNER is held)
//          20  group: group id           (0 unless GROUP is held)
//          24  permission bits with set-user-id, set-group-id, sticky
//                                        (0 unless DACL is held)
//          28  length A of the access ACL value (0: none)
//          32  length D of the default ACL value (0: none; folders only)
//          36  number N of privileged attributes
//          40  A bytes: the raw value of system.posix_acl_access
//              D bytes: the raw value of system.posix_acl_default
//              N times: name length, value length, the name (no NUL), the value
//
// The DACL part is the permission bits and the two ACLs; the SACL part is the
// privileged extended attributes the caller can read (security.*, such as the
// file capabilities, and trusted.*), without the labels of a security module,
// which belong to the system the file lives on and are never carried.
// A symbolic link has no permission bits and no ACL: it holds and receives
// owner, group and its own privileged attributes (onto an item of another
// kind, and from one, owner and group only).
//
// Nothing is followed through a link: the item is reached from the held
// folders of the run and opened itself (O_PATH and O_NOFOLLOW, then, for a
// file or folder, a real descriptor of that same item), and every read and
// change goes through that descriptor; a link's attributes go through the
// entry in /proc of its path-only descriptor, which names the link itself.
//
// Writing never makes a set-id program or a program with file capabilities
// of anything but the copy of its source. Those bits and that attribute are
// given only to a regular file that is beyond doubt that copy: one link,
// owned by the owner the block names, writable by nobody else (no write bit
// for group or others, no ACL entry that lets another user or a group
// write), open for writing nowhere (a read lease on it is held while it is
// examined and changed), and holding the very bytes of the source the block
// was read from. Anything else gets access denied. Folders run nothing and
// are not concerned; nor are FIFOs and device nodes, which cannot be run.
//
// Nor are the rights of a file with more than one link ever changed while
// one of its links is a name outside the tree of the run folder it was
// reached below (linknames.cpp counts them): that file is another's, and it
// gets access denied.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/items.h"
#include "platform/posix/posix.h"

namespace aclone {

using namespace posix;

namespace {

constexpr char Magic[4] = {'L', 'X', 'S', 'D'};
constexpr std::size_t HeaderBytes = 40;
constexpr std::uint32_t KindOther = 0;
constexpr std::uint32_t KindFolder = 1;
constexpr std::uint32_t KindLink = 2;
constexpr SECURITY_INFORMATION AllParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
// What a link has of the four parts, and what carries between a link and an
// item of another kind.
constexpr SECURITY_INFORMATION LinkParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
constexpr SECURITY_INFORMATION OwnersOnly = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;

// Limits of a valid block: no extended attribute value is larger than this on
// Linux, and no name longer.
constexpr std::uint32_t MaxValueBytes = 65536;
constexpr std::uint32_t MaxNameBytes = 255;
constexpr std::uint32_t MaxBlockBytes = 64u << 20;

struct Attribute {
    std::string name;
    std::string value;
};

// What a block says, once read and checked.
struct Descriptor {
    std::uint32_t parts = 0;
    std::uint32_t kind = KindOther;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
    std::string accessAcl;   // empty: none
    std::string defaultAcl;  // empty: none
    std::vector<Attribute> attributes;
};

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Attributes of the SACL part: the privileged namespaces, without the names
// in which a file system keeps the POSIX ACLs themselves (XFS), which are
// the DACL part, and without the marks of the copies' temporary names.
bool IsPrivilegedName(const std::string& name) {
    if (name == XfsAccessAclName || name == XfsDefaultAclName) return false;
    if (IsTemporaryMark(name)) return false;
    return StartsWith(name, "security.") || StartsWith(name, "trusted.");
}

// The labels of a security module: never read into a block, never set, never
// removed.
bool IsModuleLabel(const std::string& name) {
    return name == "security.selinux" || name == "security.apparmor" || StartsWith(name, "security.SMACK64");
}

bool Carried(const std::string& name) {
    return IsPrivilegedName(name) && !IsModuleLabel(name);
}

// Reads a value or a list of names whole into `out`: as ReadSmallFirst, and
// where even the whole buffer is too small (larger than any Linux value, as
// a file system beyond the usual limits would need), by asking for the size.
// 0 or errno.
template <typename Read>
int ReadWhole(Read read, std::string& out) {
    ssize_t n = ReadSmallFirst(attributeBuffer, sizeof attributeBuffer, read);
    if (n >= 0) {
        out.assign(attributeBuffer, static_cast<std::size_t>(n));
        return 0;
    }
    for (int attempt = 0; errno == ERANGE && attempt < 8; ++attempt) {
        n = read(nullptr, 0);
        if (n < 0) break;
        out.resize(static_cast<std::size_t>(n));
        n = read(out.data(), out.size());
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return 0;
        }
    }
    return errno;
}

// Reads one extended attribute. 0 and the value; ENODATA when there is none
// (also where the file system keeps no such attribute); another errno.
int ReadAttribute(const OpenedItem& at, const char* name, std::string& value) {
    int err = ReadWhole([&at, name](char* buffer, std::size_t size) { return GetItemAttribute(at, name, buffer, size); },
                        value);
    return err == EOPNOTSUPP ? ENODATA : err;
}

// The names of the extended attributes the caller can see, or an errno.
int ListAttributes(const OpenedItem& at, std::vector<std::string>& names) {
    names.clear();
    std::string list;
    int err = ReadWhole([&at](char* buffer, std::size_t size) { return ListItemAttributes(at, buffer, size); }, list);
    if (err != 0) return err == EOPNOTSUPP ? 0 : err;
    std::size_t from = 0;
    while (from < list.size()) {
        std::size_t end = list.find('\0', from);
        if (end == std::string::npos) end = list.size();
        if (end > from) names.emplace_back(list, from, end - from);
        from = end + 1;
    }
    return 0;
}

// ---- Building a block ------------------------------------------------------

void PutNumber(std::string& block, std::uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    block.append(bytes, 4);
}

// One attribute of the reached item, by its name in the held folder. 0 and
// the value; ENODATA when it is gone; another errno.
int ReadAttributeAt(const Reached& item, const char* name, std::string& value) {
    ssize_t n = ReadSmallFirst(attributeBuffer, sizeof attributeBuffer, [&item, name](char* buffer, std::size_t size) {
        return GetAttributeAt(item, name, buffer, size);
    });
    if (n < 0) return errno == EOPNOTSUPP ? ENODATA : errno;
    value.assign(attributeBuffer, static_cast<std::size_t>(n));
    return 0;
}

// Reads the parts of the reached item, from what is known of it and by the
// names of its attributes. 0 or a Win32 error code; `kind` of the item too.
DWORD ReadDescriptor(const Reached& item, SECURITY_INFORMATION parts, Descriptor& d) {
    struct statx* sx = nullptr;
    if (int err = StatOf(item, &sx); err != 0) {
        FailOn(err, item);  // the code of a missing item depends on where it is missing
        return GetLastError();
    }
    mode_t mode = sx->stx_mode;
    std::uint32_t kind = S_ISLNK(mode) ? KindLink : S_ISDIR(mode) ? KindFolder : KindOther;
    if (kind == KindLink) parts &= LinkParts;
    d = Descriptor();
    d.parts = parts;
    d.kind = kind;
    if (parts & OWNER_SECURITY_INFORMATION) d.uid = sx->stx_uid;
    if (parts & GROUP_SECURITY_INFORMATION) d.gid = sx->stx_gid;
    if ((parts & (DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) == 0) return 0;
    if (parts & DACL_SECURITY_INFORMATION) d.mode = mode & 07777;

    const std::string* names = nullptr;
    if (int err = AttributeNamesOf(item, &names); err != 0) return ErrorFromErrno(err);
    const std::string list = *names;  // the reads below may learn more of the item
    for (std::size_t at = 0; at < list.size();) {
        std::size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        std::string name(list, at, end - at);
        at = end + 1;
        std::string* into = nullptr;
        Attribute a;
        if (parts & DACL_SECURITY_INFORMATION) {
            if (name == AccessAclName) into = &d.accessAcl;
            if (name == DefaultAclName && kind == KindFolder) into = &d.defaultAcl;
        }
        if (into == nullptr && (parts & SACL_SECURITY_INFORMATION) && Carried(name) && name.size() <= MaxNameBytes)
            into = &a.value;
        if (into == nullptr) continue;
        int err = ReadAttributeAt(item, name.c_str(), *into);
        if (err == ENODATA) continue;  // removed since the listing
        if (err != 0) return ErrorFromErrno(err);
        if (into->size() > MaxValueBytes) return ERROR_INVALID_PARAMETER;
        if (into == &a.value) {
            a.name = name;
            d.attributes.push_back(std::move(a));
        }
    }
    return 0;
}

// The block of `d`. 0 or a Win32 error code.
DWORD LayOut(const Descriptor& d, std::string& block) {
    block.assign(Magic, 4);
    PutNumber(block, 0);  // total length, filled in below
    PutNumber(block, d.parts);
    PutNumber(block, d.kind);
    PutNumber(block, d.uid);
    PutNumber(block, d.gid);
    PutNumber(block, d.mode);
    PutNumber(block, static_cast<std::uint32_t>(d.accessAcl.size()));
    PutNumber(block, static_cast<std::uint32_t>(d.defaultAcl.size()));
    PutNumber(block, static_cast<std::uint32_t>(d.attributes.size()));
    block += d.accessAcl;
    block += d.defaultAcl;
    for (const Attribute& a : d.attributes) {
        PutNumber(block, static_cast<std::uint32_t>(a.name.size()));
        PutNumber(block, static_cast<std::uint32_t>(a.value.size()));
        block += a.name;
        block += a.value;
    }
    if (block.size() > MaxBlockBytes) return ERROR_NOT_ENOUGH_MEMORY;
    std::uint32_t total = static_cast<std::uint32_t>(block.size());
    std::memcpy(block.data() + 4, &total, 4);
    return 0;
}

// The parts of a block of kind `wanted` that an item of kind `current` can
// take.
SECURITY_INFORMATION PartsFor(std::uint32_t current, std::uint32_t wanted, SECURITY_INFORMATION parts) {
    if (current == KindLink && wanted == KindLink) return parts & LinkParts;
    if (current == KindLink || wanted == KindLink) return parts & OwnersOnly;
    return parts;
}

// Whether the item, as `current` reads it, already has the parts of
// `wanted` that `parts` names.
bool AlreadySo(const Descriptor& current, const Descriptor& wanted, SECURITY_INFORMATION parts) {
    parts = PartsFor(current.kind, wanted.kind, parts);
    if ((parts & OWNER_SECURITY_INFORMATION) && current.uid != wanted.uid) return false;
    if ((parts & GROUP_SECURITY_INFORMATION) && current.gid != wanted.gid) return false;
    if (parts & DACL_SECURITY_INFORMATION) {
        if (current.mode != wanted.mode || current.accessAcl != wanted.accessAcl) return false;
        if (current.kind == KindFolder && current.defaultAcl != wanted.defaultAcl) return false;
    }
    if (parts & SACL_SECURITY_INFORMATION) {
        if (current.attributes.size() != wanted.attributes.size()) return false;
        for (const Attribute& w : wanted.attributes) {
            bool found = false;
            for (const Attribute& c : current.attributes)
                if (c.name == w.name) found = c.value == w.value;
            if (!found) return false;
        }
    }
    return true;
}

// ---- Reading a block back ----------------------------------------------------

// A cursor over a block whose length is known; every read is checked
// against that length.
struct Reader {
    const unsigned char* data;
    std::uint32_t size;
    std::uint32_t at;
};

bool TakeNumber(Reader& r, std::uint32_t& value) {
    if (r.size - r.at < 4) return false;
    std::memcpy(&value, r.data + r.at, 4);
    r.at += 4;
    return true;
}

bool TakeBytes(Reader& r, std::uint32_t n, std::string& out) {
    if (r.size - r.at < n) return false;
    out.assign(reinterpret_cast<const char*>(r.data + r.at), n);
    r.at += n;
    return true;
}

// Checks a block and reads it into `d`. Every length must lie inside the
// block, and together they must make up exactly its total length.
bool ParseDescriptor(const void* block, Descriptor& d) {
    const unsigned char* bytes = static_cast<const unsigned char*>(block);
    if (std::memcmp(bytes, Magic, 4) != 0) return false;
    std::uint32_t total;
    std::memcpy(&total, bytes + 4, 4);
    if (total < HeaderBytes || total > MaxBlockBytes) return false;
    Reader r{bytes, total, 8};
    std::uint32_t accessBytes, defaultBytes, count;
    if (!TakeNumber(r, d.parts) || !TakeNumber(r, d.kind) || !TakeNumber(r, d.uid) || !TakeNumber(r, d.gid) ||
        !TakeNumber(r, d.mode) || !TakeNumber(r, accessBytes) || !TakeNumber(r, defaultBytes) ||
        !TakeNumber(r, count))
        return false;
    if ((d.parts & ~AllParts) != 0 || d.kind > KindLink || (d.mode & ~07777u) != 0) return false;
    if (accessBytes > MaxValueBytes || defaultBytes > MaxValueBytes) return false;
    if (defaultBytes != 0 && d.kind != KindFolder) return false;
    if (d.kind == KindLink && (accessBytes != 0 || d.mode != 0)) return false;
    if (!TakeBytes(r, accessBytes, d.accessAcl) || !TakeBytes(r, defaultBytes, d.defaultAcl)) return false;
    // Each attribute takes at least its two lengths and one byte of name.
    if (count > (total - r.at) / 9) return false;
    d.attributes.resize(count);
    for (Attribute& a : d.attributes) {
        std::uint32_t nameBytes, valueBytes;
        if (!TakeNumber(r, nameBytes) || !TakeNumber(r, valueBytes)) return false;
        if (nameBytes == 0 || nameBytes > MaxNameBytes || valueBytes > MaxValueBytes) return false;
        if (!TakeBytes(r, nameBytes, a.name) || !TakeBytes(r, valueBytes, a.value)) return false;
        if (a.name.find('\0') != std::string::npos || !Carried(a.name)) return false;
    }
    return r.at == total;
}

// ---- Applying a block --------------------------------------------------------

// Makes the attribute `name` hold `wanted` (empty: absent). No write when it
// already does. 0 or a Win32 error code.
DWORD MatchAttribute(const OpenedItem& at, const char* name, const std::string& wanted) {
    std::string current;
    int err = ReadAttribute(at, name, current);
    bool present = err == 0;
    if (err != 0 && err != ENODATA) return ErrorFromErrno(err);
    if (wanted.empty()) {
        if (present && RemoveItemAttribute(at, name) != 0 && errno != ENODATA) return ChangeError(errno);
        return 0;
    }
    if (present && current == wanted) return 0;
    if (SetItemAttribute(at, name, wanted.data(), wanted.size()) != 0) return ChangeError(errno);
    return 0;
}

const char CapabilityName[] = "security.capability";

const std::string* CapabilityOf(const Descriptor& d) {
    for (const Attribute& a : d.attributes)
        if (a.name == CapabilityName) return &a.value;
    return nullptr;
}

// ---- Powers: set-id bits and file capabilities ---------------------------------

// Whether applying `d` would make the regular file a set-id program or give
// it file capabilities that it does not already have, with the same owner
// and group.
bool GivesPowers(const OpenedItem& at, SECURITY_INFORMATION parts, const Descriptor& d) {
    const struct stat& st = at.st;
    if (!S_ISREG(st.st_mode)) return false;  // only a regular file runs
    bool sameOwners = ((parts & OWNER_SECURITY_INFORMATION) == 0 || st.st_uid == d.uid) &&
                      ((parts & GROUP_SECURITY_INFORMATION) == 0 || st.st_gid == d.gid);
    if ((parts & DACL_SECURITY_INFORMATION) && (d.mode & (S_ISUID | S_ISGID)) != 0) {
        if (!sameOwners || (st.st_mode & (S_ISUID | S_ISGID)) != (d.mode & (S_ISUID | S_ISGID))) return true;
    }
    const std::string* wanted = (parts & SACL_SECURITY_INFORMATION) ? CapabilityOf(d) : nullptr;
    if (wanted != nullptr) {
        std::string current;
        if (!sameOwners || ReadAttribute(at, CapabilityName, current) != 0 || current != *wanted) return true;
    }
    return false;
}

// The source of the last block read that gives a regular file powers: its
// name, the block, and the file it was read from, so that giving those
// powers can compare the data of the two files.
struct PowersSource {
    std::u16string name;
    std::string block;
    dev_t device = 0;
    ino_t inode = 0;
};
PowersSource powersSource;

// Whether a block gives powers: set-id bits, or file capabilities.
bool BlockGivesPowers(const std::string& block) {
    std::uint32_t kind, mode;
    std::memcpy(&kind, block.data() + 12, 4);
    std::memcpy(&mode, block.data() + 24, 4);
    if (kind != KindOther) return false;
    return (mode & (S_ISUID | S_ISGID)) != 0 ||
           block.find(CapabilityName, HeaderBytes, sizeof CapabilityName - 1) != std::string::npos;
}

// Notes the block just read from `name` when it gives powers.
void NotePowersSource(const WCHAR* name, const Reached& item, const std::string& block) {
    if (!BlockGivesPowers(block)) return;
    struct statx* sx = nullptr;
    // Only a regular file's data is compared with its copy's: no other item
    // is ever opened to read it (a device node would act on it).
    if (StatOf(item, &sx) != 0 || !S_ISREG(sx->stx_mode)) return;
    powersSource.name.assign(name);
    powersSource.block = block;
    powersSource.device = makedev(sx->stx_dev_major, sx->stx_dev_minor);
    powersSource.inode = sx->stx_ino;
}

// The entry kinds of an access ACL value (the kernel's layout: a version,
// then entries of a 16-bit kind, 16-bit permissions and a 32-bit id, all
// little-endian).
constexpr unsigned AclNamedUser = 0x02;
constexpr unsigned AclOwningGroup = 0x04;
constexpr unsigned AclNamedGroup = 0x08;
constexpr unsigned AclOthers = 0x20;
constexpr unsigned AclWrite = 0x02;

unsigned Little(const std::string& bytes, std::size_t at, int count) {
    unsigned value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Whether an access ACL lets someone other than the owner `owner` write: a
// named user, the owning or a named group, or the others (whatever the
// mask says now, which the owner may widen). A value that is no ACL does
// too, as far as anyone can tell.
bool AclLetsOthersWrite(const std::string& acl, uid_t owner) {
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || Little(acl, 0, 4) != 2) return true;
    for (std::size_t at = 4; at < acl.size(); at += 8) {
        unsigned kind = Little(acl, at, 2);
        if ((Little(acl, at + 2, 2) & AclWrite) == 0) continue;
        if (kind == AclOwningGroup || kind == AclNamedGroup || kind == AclOthers) return true;
        if (kind == AclNamedUser && Little(acl, at + 4, 4) != owner) return true;
    }
    return false;
}

// Scratch space of the data comparison, allocated on first use and kept.
constexpr std::size_t CompareBytes = 1 << 16;
char* compareBuffers = nullptr;

// Whether the files open in `a` and `b`, both of `size` bytes, hold the
// same bytes.
bool SameData(int a, int b, off_t size) {
    if (compareBuffers == nullptr) compareBuffers = static_cast<char*>(std::malloc(2 * CompareBytes));
    if (compareBuffers == nullptr) return false;
    for (off_t at = 0; at < size;) {
        std::size_t want = size - at < static_cast<off_t>(CompareBytes) ? static_cast<std::size_t>(size - at) : CompareBytes;
        ssize_t n = sys::pread(a, compareBuffers, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        std::size_t got = static_cast<std::size_t>(n);
        for (std::size_t done = 0; done < got;) {
            ssize_t m = sys::pread(b, compareBuffers + CompareBytes + done, got - done, at + static_cast<off_t>(done));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) return false;
            done += static_cast<std::size_t>(m);
        }
        if (std::memcmp(compareBuffers, compareBuffers + CompareBytes, got) != 0) return false;
        at += n;
    }
    return true;
}

// Whether the regular file open in `at` holds the bytes of the source the
// block `block` was read from.
bool HoldsTheSourcesData(const OpenedItem& at, const void* block, std::uint32_t length) {
    if (powersSource.block.size() != length || std::memcmp(powersSource.block.data(), block, length) != 0)
        return false;  // not the block of the source last read
    Reached source;
    if (!ReachItem(powersSource.name.c_str(), source)) return false;
    int in = OpenReached(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return false;
    struct stat st;
    bool same = sys::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == powersSource.device &&
                st.st_ino == powersSource.inode && st.st_size == at.st.st_size &&
                SameData(at.fd, in, st.st_size);
    close(in);
    return same;
}

// Whether the regular file open in `at` may receive the powers of `d`: it
// is beyond doubt the copy of the source. On success a read lease is held
// on it, which keeps every writer out until the file is closed, and
// `at.st` says what it is now. The checks and the comparison go through
// the descriptor that the changes go through.
bool IsTheCopy(OpenedItem& at, SECURITY_INFORMATION parts, const Descriptor& d, const void* block,
               std::uint32_t length) {
    if (!S_ISREG(at.st.st_mode) || at.fd < 0) return false;
    // Refused while the file is open for writing anywhere; from now on an
    // open for writing waits until the lease goes with the descriptor.
    IgnoreLeaseBreaks();
    if (fcntl(at.fd, F_SETLEASE, F_RDLCK) != 0) return false;
    if (sys::fstat(at.fd, &at.st) != 0 || at.st.st_nlink != 1) return false;
    if ((parts & OWNER_SECURITY_INFORMATION) && at.st.st_uid != d.uid) return false;
    if ((at.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    std::string acl;
    int err = ReadAttribute(at, AccessAclName, acl);
    if (err != 0 && err != ENODATA) return false;
    if (err == 0 && AclLetsOthersWrite(acl, at.st.st_uid)) return false;
    return HoldsTheSourcesData(at, block, length);
}

// ---- Applying ------------------------------------------------------------------

// Whether the item open in `at`, reached below the run folder `run`, may be
// changed as the block `d` (its bytes: `block`) says: a file with a name
// outside the tree may not, and powers go only to the copy of the source.
// 0 or a Win32 error code.
DWORD MayChange(OpenedItem& at, int run, SECURITY_INFORMATION parts, const Descriptor& d, const void* block,
                std::uint32_t length) {
    if (!S_ISDIR(at.st.st_mode) && at.st.st_nlink > 1 && !AllNamesInTree(run, at.st)) return ERROR_ACCESS_DENIED;
    if (GivesPowers(at, parts, d) && !IsTheCopy(at, parts, d, block, length)) return ERROR_ACCESS_DENIED;
    return 0;
}

DWORD ApplyDescriptor(const OpenedItem& at, SECURITY_INFORMATION parts, const Descriptor& d) {
    const struct stat& st = at.st;

    // Owner and group first: a change of owner clears set-user-id,
    // set-group-id and the file capabilities, which the later steps put back.
    uid_t uid = (parts & OWNER_SECURITY_INFORMATION) ? static_cast<uid_t>(d.uid) : static_cast<uid_t>(-1);
    gid_t gid = (parts & GROUP_SECURITY_INFORMATION) ? static_cast<gid_t>(d.gid) : static_cast<gid_t>(-1);
    bool owned = false;
    if ((uid != static_cast<uid_t>(-1) && uid != st.st_uid) || (gid != static_cast<gid_t>(-1) && gid != st.st_gid)) {
        if (sys::fchownat(at.pathFd, "", uid, gid, AT_EMPTY_PATH) != 0)
            return OwnerChangeError(errno);
        owned = true;
    }
    if ((parts & (DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION)) == 0) return 0;

    if (parts & DACL_SECURITY_INFORMATION) {
        if (owned || (st.st_mode & 07777) != d.mode) {
            if (ChangeItemMode(at, d.mode) != 0) return ChangeError(errno);
        }
        DWORD code = MatchAttribute(at, AccessAclName, d.accessAcl);
        if (code != 0) return code;
        if (S_ISDIR(st.st_mode)) {
            code = MatchAttribute(at, DefaultAclName, d.defaultAcl);
            if (code != 0) return code;
        }
    }
    if (parts & SACL_SECURITY_INFORMATION) {
        std::vector<std::string> present;
        int err = ListAttributes(at, present);
        if (err != 0) return ErrorFromErrno(err);
        for (const Attribute& a : d.attributes) {
            DWORD code = MatchAttribute(at, a.name.c_str(), a.value);
            if (code != 0) return code;
        }
        for (const std::string& name : present) {
            if (!Carried(name)) continue;
            bool kept = false;
            for (const Attribute& a : d.attributes)
                if (a.name == name) kept = true;
            if (kept) continue;
            if (RemoveItemAttribute(at, name.c_str()) != 0 && errno != ENODATA) return ChangeError(errno);
        }
    }
    return 0;
}

std::uint32_t KindOf(const struct stat& st) {
    return S_ISLNK(st.st_mode) ? KindLink : S_ISDIR(st.st_mode) ? KindFolder : KindOther;
}

}  // namespace

BOOL layer::GetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor,
                             DWORD length, DWORD* neededLength) {
    if (name == nullptr || neededLength == nullptr || (descriptor == nullptr && length != 0))
        return FailWith(ERROR_INVALID_PARAMETER);
    Reached item;
    if (!ReachItem(name, item)) return FALSE;
    // The caller asks for the size, allocates, and asks again: the block a
    // size probe built is kept with what is known of the item and answers
    // the next read of the same parts, once. It goes with the rest of what
    // is known: when a call changes the item, when a call reaches another
    // item of its folder, at a box.
    std::string block;
    Known& known = KnownAbout(item);
    if (!known.probed.empty() && known.probedParts == parts) {
        block.swap(known.probed);
    } else {
        known.probed.clear();
        struct statx* sx = nullptr;
        if (int err = StatOf(item, &sx); err != 0) return FailOn(err, item);
        if (!StillAsListed(item, sx->stx_mode)) return FALSE;
        Descriptor d;
        DWORD code = ReadDescriptor(item, parts & AllParts, d);
        if (code == 0) code = LayOut(d, block);
        if (code != 0) return FailWith(code);
    }
    *neededLength = static_cast<DWORD>(block.size());
    if (length < block.size()) {
        Known& kept = KnownAbout(item);
        kept.probed.swap(block);
        kept.probedParts = parts;
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(descriptor, block.data(), block.size());
    NotePowersSource(name, item, block);
    return TRUE;
}

BOOL layer::SetFileSecurityW(const WCHAR* name, SECURITY_INFORMATION parts, PSECURITY_DESCRIPTOR descriptor) {
    if (name == nullptr || descriptor == nullptr) return FailWith(ERROR_INVALID_PARAMETER);
    Descriptor d;
    if (!ParseDescriptor(descriptor, d)) return FailWith(ERROR_INVALID_PARAMETER);
    // Compared first with what the item has: an item that already has these
    // rights is not opened at all.
    Reached item;
    if (!ReachItem(name, item)) return FALSE;
    SECURITY_INFORMATION applied = parts & d.parts;
    Descriptor current;
    DWORD code = ReadDescriptor(item, applied, current);
    if (code != 0) return FailWith(code);
    if (AlreadySo(current, d, applied)) return TRUE;
    ForgetAbout(item);
    OpenedItem opened;
    if (int err = OpenItemItself(item, opened); err != 0) return FailOn(err, item);
    applied = PartsFor(KindOf(opened.st), d.kind, applied);
    std::uint32_t length;
    std::memcpy(&length, static_cast<const char*>(descriptor) + 4, 4);
    code = MayChange(opened, item.run, applied, d, descriptor, length);
    if (code == 0) code = ApplyDescriptor(opened, applied, d);
    struct stat now;
    if (code == 0 && !S_ISDIR(opened.st.st_mode) && opened.st.st_nlink > 1 && sys::fstat(opened.pathFd, &now) == 0)
        NoteOwnChange(now);
    if (code != 0) return FailWith(code);
    return TRUE;
}

}  // namespace aclone

namespace aclone::posix {

bool CarriedAttribute(const std::string& name) {
    return Carried(name);
}

void ForgetPowersSource() {
    powersSource = PowersSource();
}

}  // namespace aclone::posix
