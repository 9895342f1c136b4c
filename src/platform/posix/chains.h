// The run folders and the chains of folders held below them, as the files
// that work on them share them: the held run folders and the reach of an
// item (runfolders.cpp), the chains themselves (chains.cpp), the reading of
// a path against the last one (location.cpp), the listings open in a chain
// (listings.cpp) and what is known of the item worked on (known.cpp).
// Nothing else of the layer includes it: the rest of the layer reaches
// items through reach.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/posix/posix.h"

namespace aclone::posix {

// What a folder is, whatever its name: kept for a level whose descriptor
// was given up, so that the folder found again by its name can be checked.
struct Identity {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    bool born = false;  // the file system reports a birth time
    long long bornSeconds = 0;
    unsigned bornNanoseconds = 0;
};

// One folder of a chain.
struct Level {
    std::string name;          // its name in the level above ("" for the run folder)
    int fd = -1;               // O_PATH, or the listing's own descriptor; -1: given up
    unsigned long serial = 0;  // this folder in the chain, kept while it is found again as the same folder
    Identity identity;         // what it is, noted when its descriptor was given up
    bool lost = false;         // not found again as the folder it was
    unsigned long listing = 0; // nonzero while a listing of this folder is open: its serial
    // The entries the open listing returned, in its order: each name, a NUL
    // and its kind (DT_*, one byte); and where the last one looked up begins.
    std::string listedNames;
    std::size_t listedAt = 0;
    bool seenAlive = false;    // found still linked in, since the last box
    int defaultAcl = -1;       // whether it gives new items an ACL: -1 not known yet
    std::size_t textEnd = 0;   // where its name ends in the run folder's last path (its Win32
    std::size_t linuxEnd = 0;  // text and its Linux path); for the run folder, where its own part ends
};

constexpr std::size_t NoItem = static_cast<std::size_t>(-1);

struct RunFolder {
    std::string path;                // its Linux path, without a trailing slash ("/" for the root)
    int openError = 0;               // errno of the open at the start, or 0
    std::vector<Level> levels;       // levels[0]: the run folder itself
    std::vector<std::size_t> held;   // the levels below it that hold a descriptor
    Known known;                     // what is known of the item the run works on below it
    // The last path below it that a call gave, as its Win32 text and its
    // Linux path; every level of the chain is a folder of that path. Empty
    // until then, and never used where another run folder lies below this
    // one (`nested`): a path is then always read whole.
    std::u16string text;
    std::string linuxPath;
    bool nested = false;
    // The item that path named, where a call reached it: the level that
    // holds it (NoItem: none), the serial of that level then, and the
    // item's name there. A call with the very same path finds it there
    // again, as long as the chain still holds that level, without reading
    // the path anew.
    std::size_t lastHolder = NoItem;
    unsigned long lastHolderSerial = 0;
    std::string lastName;
};

// The run's folders (runfolders.cpp).
extern std::vector<RunFolder> runFolders;
// The serial of the last folder opening of a chain, which only grows
// (chains.cpp).
extern unsigned long levelSerial;

// A name of a path after its run folder, and where it ends in the path's
// Win32 text and in its Linux path.
struct PathName {
    std::string name;
    std::size_t textEnd = 0;
    std::size_t linuxEnd = 0;
};

// The names of the path the last call gave after the levels the chain
// already had for it (location.cpp).
extern std::vector<PathName> tail;
extern std::size_t tailCount;

// runfolders.cpp
int RunFolderOf(const std::string& path, std::string& rest);
Level* HolderOf(const Reached& item);

// chains.cpp
void CloseLevels(RunFolder& run, std::size_t keep);
int LevelDescriptor(RunFolder& run, std::size_t k);
void Push(RunFolder& run, const PathName& name, int fd);
int WalkDown(RunFolder& run, std::size_t known, std::size_t count);

// location.cpp
int Locate(const WCHAR* text, std::size_t n, std::string& linuxPath, std::size_t* known);
void Remember(RunFolder& run, const WCHAR* text, std::size_t n, const std::string& linuxPath);

// listings.cpp
int ListedKind(Level& level, const std::string& name);

}  // namespace aclone::posix
