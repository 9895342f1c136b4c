// The text of a path.
#include "state/paths.h"

#include "state/memory.h"

namespace aclone {

std::size_t UnitCount(const WCHAR* path) {
    std::size_t n = 0;
    while (path[n] != 0) ++n;
    return n;
}

std::size_t RootUnits(const WCHAR* path) {
    int toPass = (path[0] == u'\\' && path[1] == u'\\') ? 4 : 1;
    std::size_t i = 0;
    for (; path[i] != 0; ++i)
        if (path[i] == u'\\' && --toPass == 0) return i + 1;
    return i;
}

WCHAR* WithoutLongPrefix(WCHAR* path, std::size_t* units) {
    if (path[0] != u'\\' || path[1] != u'\\' || path[2] != u'?' || path[3] != u'\\') return path;
    if (path[4] == u'U' && path[5] == u'N' && path[6] == u'C' && path[7] == u'\\') {
        path += 6;
        path[0] = u'\\';
        *units -= 6;
    } else if (path[4] != 0 && path[5] == u':') {
        path += 4;
        *units -= 4;
    }
    return path;
}

int SplitPath(const WCHAR* path) {
    int length = 0;
    for (int i = 0; path[i] != 0; ++i)
        if (path[i] == u'\\') length = i + 1;
    return length;
}

WCHAR* JoinPath(const WCHAR* first, int firstCount, const WCHAR* second, int secondCount, const WCHAR* third,
                int thirdCount) {
    const WCHAR* parts[3] = {first, second, third};
    int counts[3] = {firstCount, secondCount, thirdCount};
    std::size_t lengths[3];
    std::size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t length = counts[i] < 0 ? UnitCount(parts[i]) : static_cast<std::size_t>(counts[i]);
        lengths[i] = length;
        total += length;
    }
    WCHAR* joined = static_cast<WCHAR*>(AllocateMemory((total + 1) * sizeof(WCHAR)));
    if (joined == nullptr) return nullptr;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i)
        for (std::size_t k = 0; k < lengths[i]; ++k) joined[at++] = parts[i][k];
    joined[at] = 0;
    return joined;
}

bool PutPath(PathBuffer& path, std::size_t at, const WCHAR* part, int count) {
    std::size_t length = count < 0 ? UnitCount(part) : static_cast<std::size_t>(count);
    std::size_t need = at + length + 1;
    if (need > path.room) {
        std::size_t room = path.room < 256 ? 256 : path.room * 2;
        while (room < need) room *= 2;
        WCHAR* grown = static_cast<WCHAR*>(AllocateMemory(room * sizeof(WCHAR)));
        if (grown == nullptr) return false;
        for (std::size_t i = 0; i < at && i < path.room; ++i) grown[i] = path.units[i];
        if (path.units != nullptr) FreeMemory(path.units);
        path.units = grown;
        path.room = room;
    }
    for (std::size_t i = 0; i < length; ++i) path.units[at + i] = part[i];
    path.units[at + length] = 0;
    return true;
}

void FreePath(PathBuffer& path) {
    if (path.units != nullptr) FreeMemory(path.units);
    path.units = nullptr;
    path.room = 0;
}

}  // namespace aclone
