// What is known of the item a call works on (known.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32.h"
#include "platform/posix/reach.h"

namespace aclone::posix {

// ---- What is known of the item a call works on -----------------------------
//
// While the program works on one item, the layer keeps what it learned of it
// (its statx, the names of its extended attributes, the security descriptor
// a size probe built), so that no later call asks the file system again. One record for each folder of the run: it is
// for another item as soon as a call reaches another item below that
// folder, so nothing is kept for a tree. A call that changes the item
// forgets what it changed, and a box, while which anything may change,
// forgets everything.
struct Known {
    unsigned long serial = 0;  // of the held folder
    std::string name;
    bool stat = false;
    struct statx sx;
    bool names = false;
    std::string list;          // the attribute names, each ended by a NUL
    std::string probed;        // the descriptor block of a size probe; empty: none
    SECURITY_INFORMATION probedParts = 0;
};
// The record for `item` (nothing known yet when it is new); for an item
// outside the run's folders, a record that is never kept.
Known& KnownAbout(const Reached& item);
void ForgetAbout(const Reached& item);
void ForgetAllKnown();
// Forgets the item each run folder knows of (a listing starts: the program
// moves on to other items).
void ForgetKnownItems();
// statx of the item (every field the layer uses), known or asked now. 0 or
// errno. StatAt asks for the same of `name` in `folder`.
int StatOf(const Reached& item, struct statx** sx);
int StatAt(int folder, const char* name, struct statx* sx);
// The names of the item's extended attributes, known or asked now. 0 or
// errno (a file system or item without them: an empty list).
int AttributeNamesOf(const Reached& item, const std::string** list);
bool HasAttribute(std::string_view list, const char* name);
// Whether the folder that holds the item gives the items made in it an ACL
// of their own (it has a default ACL); asked once for each held folder.
bool GivesNewItemsAnAcl(const Reached& item);
// One extended attribute of the reached item (an empty name: its folder
// itself), never through a link; as lgetxattr.
ssize_t GetAttributeAt(const Reached& item, const char* name, void* value, std::size_t size);

}  // namespace aclone::posix
