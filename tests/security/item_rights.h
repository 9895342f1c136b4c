// Reading and setting the rights of real items with the system's own tools,
// for the tests of the rights transfer: owner, group, permission bits,
// ACLs (getfacl/setfacl), extended attributes (getfattr/setfattr) and file
// capabilities (setcap).
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace aclone::test {

// Single quotes for the shell.
inline std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a shell command line; fails the test when it does not exit 0.
inline std::string Shell(const std::string& command) {
    RunOptions options;
    options.timeoutSeconds = 30;
    RunResult r = RunProgram({"/bin/sh", "-c", command}, options);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    return r.out;
}

// As Shell, but only says whether it succeeded.
inline bool ShellSucceeds(const std::string& command) {
    RunOptions options;
    options.timeoutSeconds = 30;
    return RunProgram({"/bin/sh", "-c", command}, options).status == 0;
}

// Everything the rights transfer carries, as text: owner, group, permission
// bits and kind (stat, never following a link); for other than a link also
// the ACLs (getfacl) and every extended attribute (getfattr -d -m -), with
// the names of the file left out so that two items compare.
inline std::string ItemRights(const std::string& path) {
    std::string q = Quoted(path);
    std::string text = Shell("stat -c '%u:%g %a %F' " + q);
    if (text.rfind("symbolic link") != std::string::npos) return text;
    text += Shell("getfacl -n -p --omit-header " + q);
    text += Shell("getfattr -h -d -m - -e hex " + q + " | sed 1d");
    return text;
}

// True when the tools the tests lean on are there.
inline bool RightsToolsPresent() {
    return ShellSucceeds("command -v setfacl && command -v getfacl && command -v setfattr && command -v getfattr && "
                         "command -v setcap");
}

// Why a test that gives items other owners, trusted.* attributes and
// capabilities cannot run here; empty when it can. Used as
//     if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
inline std::string WhyNoRootRights() {
    if (std::string why = WhyNotRoot("needs root to give items other owners, trusted.* attributes and capabilities");
        !why.empty())
        return why;
    if (!RightsToolsPresent()) return "needs setfacl, getfacl, setfattr, getfattr and setcap";
    return std::string();
}

// Gives an item a full set of rights of its own, different from the default
// ones: ids 1234:5678, permission bits (set-group-id and sticky on a folder,
// set-user-id on a file), an access ACL with named users and groups, a
// default ACL on a folder, a trusted.* attribute and, on a file, file
// capabilities. The variant `v` (0, 1, ...) makes the sets of two items
// differ from each other.
inline void GiveRichRights(const std::string& path, bool folder, int v = 0) {
    std::string q = Quoted(path);
    std::string uid = std::to_string(1234 + v), gid = std::to_string(5678 + v);
    std::string user = std::to_string(2001 + v), group = std::to_string(3001 + v);
    Shell("chown " + uid + ":" + gid + " " + q);
    Shell("chmod " + std::string(folder ? (v ? "3750" : "3775") : (v ? "4750" : "4755")) + " " + q);
    Shell("setfacl -m u:" + user + ":rwx,g:" + group + ":r-x,u:4001:r--,m::rwx " + q);
    if (folder) Shell("setfacl -d -m u:" + user + ":rwx,g:" + group + ":rx,o::- " + q);
    Shell("setfattr -n trusted.aclone.test -v " + Quoted("rights-" + std::to_string(v)) + " " + q);
    if (!folder) {
        Shell("setcap " + std::string(v ? "cap_net_raw+ep" : "cap_net_bind_service,cap_sys_time+eip") + " " + q);
        // setcap leaves the permission bits alone, the set-user-id bit too.
    }
}

// Gives an item other rights that must all be replaced: other ids, an extra
// ACL entry, an extra default entry, an extra trusted.* attribute and other
// capabilities.
inline void GiveOtherRights(const std::string& path, bool folder) {
    std::string q = Quoted(path);
    Shell("chown 4321:8765 " + q);
    Shell("chmod 0700 " + q);
    Shell("setfacl -m u:4242:rwx,u:4343:r--,g:4444:rwx " + q);
    if (folder) Shell("setfacl -d -m u:4545:rwx " + q);
    Shell("setfattr -n trusted.aclone.extra -v extra " + q);
    Shell("setfattr -n trusted.aclone.test -v other " + q);
    if (!folder) Shell("setcap cap_kill+ep " + q);
}

// Makes the file `copy`, which holds the data of `source`, a copy that only
// its owner could have written, owned by the owner of `source`: its group,
// permission bits, ACL entries and attributes stay as they are, but for
// every write right of a group, of the others and of a named user, which
// is taken away. Only such a copy takes the set-id bits and capabilities of
// its source again when its rights are carried.
inline void AsTheCopyOf(const std::string& copy, const std::string& source) {
    std::string q = Quoted(copy);
    bool capabilities = ShellSucceeds("getfattr -h -n security.capability " + q + " >/dev/null 2>&1");
    Shell("chown \"$(stat -c %u " + Quoted(source) + ")\" " + q);
    Shell("getfacl -n -p -E --omit-header " + q + " | grep -v -e '^user::' -e '^mask::' -e '^$' | sed 's/w/-/' | "
          "setfacl -M - " + q + " && chmod go-w " + q);
    if (capabilities) Shell("setcap cap_kill+ep " + q);  // the change of owner took them
}

}  // namespace aclone::test
