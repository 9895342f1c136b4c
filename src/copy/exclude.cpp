// -x:PATTERN: the items left out of the run. A pattern without a backslash
// is matched against an item's name, wherever the item lies; a pattern with
// one against the item's path below the run folder ("projects\old\*"), whole,
// from the run folder down (a leading backslash says so again, and makes a
// path pattern of a name: "\lost+found" is only the one in the run folder
// itself). The wildcards: "*" any units, "?" one unit, "[...]" one
// unit of the set ("[a-f]" a range, "[!...]" or "[^...]" any unit not in it;
// a "]" first in the set is one of its units; a "[" without its "]" is
// itself). No wildcard matches a backslash: each stays within one name.
// Units are compared as the platform compares names: one for one on Linux,
// in upper case on Windows (the patterns are in upper case already).
#include "copy/copy.h"
#include "state/paths.h"
#include "state/settings.h"

namespace aclone {

namespace {

WCHAR Folded(WCHAR unit) {
    if constexpr (NamesIgnoreCase) CharUpperBuffW(&unit, 1);
    return unit;
}

// Whether the unit `unit` is one of the set that starts at `set` (just
// after its "["); *end: just after its "]". False with *end 0 where the set
// has no "]": the "[" is then a unit of its own.
bool InSet(const WCHAR* set, WCHAR unit, std::size_t* end) {
    std::size_t i = 0;
    bool negated = set[0] == u'!' || set[0] == u'^';
    if (negated) ++i;
    std::size_t first = i;
    bool found = false;
    while (set[i] != 0 && set[i] != u'\\' && (set[i] != u']' || i == first)) {
        WCHAR low = set[i];
        WCHAR high = low;
        if (set[i + 1] == u'-' && set[i + 2] != 0 && set[i + 2] != u']' && set[i + 2] != u'\\') {
            high = set[i + 2];
            i += 3;
        } else {
            ++i;
        }
        if (unit >= low && unit <= high) found = true;
    }
    if (set[i] != u']') {
        *end = 0;
        return false;
    }
    *end = i + 1;
    return found != negated;
}

// Whether one name of a pattern (its `patternUnits` units at `pattern`)
// matches the name of `units` units at `name`. A "*" that fails is tried
// again one unit further, from the last "*" only: each "*" ends where the
// text after it matches first, and a later "*" takes up what remains.
bool NameMatches(const WCHAR* pattern, std::size_t patternUnits, const WCHAR* name, std::size_t units) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starAt = patternUnits + 1;  // none yet
    std::size_t starName = 0;
    while (n < units) {
        if (p < patternUnits && pattern[p] == u'*') {
            starAt = ++p;
            starName = n;
            continue;
        }
        if (p < patternUnits) {
            WCHAR unit = Folded(name[n]);
            if (pattern[p] == u'?') {
                ++p;
                ++n;
                continue;
            }
            if (pattern[p] == u'[') {
                std::size_t end = 0;
                bool in = InSet(pattern + p + 1, unit, &end);
                if (end != 0 && p + 1 + end <= patternUnits) {
                    if (in) {
                        p += 1 + end;
                        ++n;
                        continue;
                    }
                } else if (unit == u'[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else if (pattern[p] == unit) {
                ++p;
                ++n;
                continue;
            }
        }
        if (starAt > patternUnits) return false;
        p = starAt;
        n = ++starName;
    }
    while (p < patternUnits && pattern[p] == u'*') ++p;
    return p == patternUnits;
}

bool HasBackslash(const WCHAR* text) {
    for (; *text != 0; ++text)
        if (*text == u'\\') return true;
    return false;
}

// Whether the path pattern `pattern` matches the path whose folders are the
// `folderUnits` units at `folder` (each name with its backslash after it)
// and whose last name is `name`: name for name, as many names on each side.
bool PathMatches(const WCHAR* pattern, const WCHAR* folder, std::size_t folderUnits, const WCHAR* name) {
    std::size_t at = 0;
    for (;;) {
        std::size_t end = 0;
        while (pattern[end] != 0 && pattern[end] != u'\\') ++end;
        bool last = pattern[end] == 0;
        if (at == folderUnits) {
            // The item's own name: the pattern's last name must be next.
            return last && NameMatches(pattern, end, name, UnitCount(name));
        }
        if (last) return false;
        std::size_t stop = at;
        while (stop < folderUnits && folder[stop] != u'\\') ++stop;
        if (!NameMatches(pattern, end, folder + at, stop - at)) return false;
        at = stop < folderUnits ? stop + 1 : stop;
        pattern += end + 1;
    }
}

}  // namespace

bool IsExcluded(const WCHAR* folder, std::size_t folderUnits, const WCHAR* name) {
    if (IsDotEntry(name)) return false;
    std::size_t nameUnits = 0;
    for (std::size_t i = 0; i < ExcludedPatternCount; ++i) {
        const WCHAR* pattern = ExcludedPatterns[i];
        if (HasBackslash(pattern)) {
            if (PathMatches(pattern[0] == u'\\' ? pattern + 1 : pattern, folder, folderUnits, name)) return true;
            continue;
        }
        if (nameUnits == 0) nameUnits = UnitCount(name);
        if (NameMatches(pattern, UnitCount(pattern), name, nameUnits)) return true;
    }
    return false;
}

}  // namespace aclone
