// The names of an item's POSIX ACLs.
#pragma once

namespace aclone::posix {

// ---- The names of an item's POSIX ACLs -----------------------------------------
//
// Linux gives an item's access ACL and a folder's default ACL as these two
// extended attributes; XFS also lists them under its own names, which are
// the same ACLs and never carried as attributes of their own.

inline constexpr char AccessAclName[] = "system.posix_acl_access";
inline constexpr char DefaultAclName[] = "system.posix_acl_default";
inline constexpr char XfsAccessAclName[] = "trusted.SGI_ACL_FILE";
inline constexpr char XfsDefaultAclName[] = "trusted.SGI_ACL_DEFAULT";

}  // namespace aclone::posix
