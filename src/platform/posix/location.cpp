// Where a Win32 path lies below the run folders, read against the path of
// the call before it: only the part of a path that differs from that one is
// read anew, and the chain's levels stand for the names the two have in
// common.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/chains.h"
#include "platform/posix/posix.h"

namespace aclone::posix {

// The names of the path a call gave that come after the levels the chain
// already has for it (Locate); the list is kept for the next call, which
// reuses its room.
std::vector<PathName> tail;
std::size_t tailCount = 0;

namespace {

// Where the run folder's own part ends in that path.
std::size_t folderTextEnd = 0;
std::size_t folderLinuxEnd = 0;

// The names of the path from `textAt` of its Win32 text (n units) and from
// `linuxAt` of its Linux path, into `tail`: each separator of the text is a
// '/' of the Linux path, so the names of both go in step.
void SplitTail(const WCHAR* text, std::size_t n, std::size_t textAt, const std::string& linuxPath, std::size_t linuxAt) {
    tailCount = 0;
    std::size_t t = textAt;
    std::size_t l = linuxAt;
    for (;;) {
        while (t < n && IsSeparator(text[t])) ++t;
        while (l < linuxPath.size() && linuxPath[l] == '/') ++l;
        if (t >= n || l >= linuxPath.size()) break;
        while (t < n && !IsSeparator(text[t])) ++t;
        std::size_t from = l;
        while (l < linuxPath.size() && linuxPath[l] != '/') ++l;
        if (tailCount == tail.size()) tail.emplace_back();
        PathName& name = tail[tailCount++];
        name.name.assign(linuxPath, from, l - from);
        name.textEnd = t;
        name.linuxEnd = l;
    }
}

// How many units the two texts have in common from their start.
std::size_t CommonUnits(const WCHAR* text, std::size_t n, const std::u16string& other) {
    std::size_t most = n < other.size() ? n : other.size();
    std::size_t i = 0;
    while (i + 4 <= most) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, text + i, sizeof a);
        std::memcpy(&b, other.data() + i, sizeof b);
        if (a != b) break;
        i += 4;
    }
    while (i < most && text[i] == other[i]) ++i;
    return i;
}

}  // namespace

// Where the Win32 path `text` (n units) lies: the index of the run folder
// it is or lies below, -1 for a path outside them, -2 for a path that names
// nothing (the last error is set). `linuxPath` receives its Linux path. Below a
// run folder, the first *known names after the run folder are those of the
// chain's levels 1 to *known, and `tail` holds the others, the last name at
// least (none for the run folder itself). So a call reads only the part of
// its path that differs from the path of the call before it.
int Locate(const WCHAR* text, std::size_t n, std::string& linuxPath, std::size_t* known) {
    *known = 0;
    // Where the path's last name begins.
    std::size_t last = n;
    while (last > 0 && IsSeparator(text[last - 1])) --last;
    while (last > 0 && !IsSeparator(text[last - 1])) --last;
    for (std::size_t r = 0; r < runFolders.size(); ++r) {
        RunFolder& run = runFolders[r];
        if (run.nested || run.text.empty()) continue;
        // The deepest level whose path the text begins with, the last name
        // left out.
        std::size_t same = CommonUnits(text, n, run.text);
        std::size_t bound = same < last ? same + 1 : last;  // a level's name ends before it
        const std::vector<Level>& levels = run.levels;
        if (levels[0].textEnd >= bound) continue;
        std::size_t low = 0;
        std::size_t high = levels.size();
        while (high - low > 1) {
            std::size_t middle = low + (high - low) / 2;
            if (levels[middle].textEnd < bound)
                low = middle;
            else
                high = middle;
        }
        // It ends at a separator of this path too.
        while (low > 0 && !IsSeparator(text[levels[low].textEnd])) --low;
        if (!IsSeparator(text[levels[low].textEnd])) continue;
        const Level& at = levels[low];
        linuxPath.assign(run.linuxPath, 0, at.linuxEnd);
        EncodeUnits(text + at.textEnd, n - at.textEnd, linuxPath, '/');
        SplitTail(text, n, at.textEnd, linuxPath, at.linuxEnd);
        folderTextEnd = levels[0].textEnd;
        folderLinuxEnd = levels[0].linuxEnd;
        *known = low;
        return static_cast<int>(r);
    }
    // Read whole.
    std::u16string whole(text, n);
    if (!LinuxPath(whole.c_str(), linuxPath)) return -2;
    std::string rest;
    int index = RunFolderOf(linuxPath, rest);
    if (index < 0) return -1;
    // The run folder's part of the text: as many names as its path has.
    const std::string& folder = runFolders[static_cast<std::size_t>(index)].path;
    std::size_t t = n >= 2 && text[1] == u':' && IsLetter(text[0]) ? 2 : 0;
    for (std::size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] == '/' || folder[i - 1] != '/') continue;  // not where a name begins
        while (t < n && IsSeparator(text[t])) ++t;
        while (t < n && !IsSeparator(text[t])) ++t;
    }
    folderTextEnd = t;
    folderLinuxEnd = folder.size() == 1 ? 0 : folder.size();
    SplitTail(text, n, folderTextEnd, linuxPath, folderLinuxEnd);
    return index;
}

// The chain of `run` holds folders of the path the last call located, and
// only those: that path is the one the next call is read against.
void Remember(RunFolder& run, const WCHAR* text, std::size_t n, const std::string& linuxPath) {
    run.text.assign(text, n);
    run.linuxPath = linuxPath;
    run.lastHolder = NoItem;
    run.levels[0].textEnd = folderTextEnd;
    run.levels[0].linuxEnd = folderLinuxEnd;
}

}  // namespace aclone::posix
