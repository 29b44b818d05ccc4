#pragma once

// Users and groups of the user database made for the tests that need them (as root): a
// journal is trusted only by what the database says, so numeric ids without names will
// not do there. Made on first use, kept for later runs; tests running side by side may
// hold the database's lock just now, so a failed useradd is tried again.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace phonsort::testing {

struct DatabaseUser {
    uid_t user;
    gid_t group;  // the user's own group
};

// The user `name`, whose own group is `group` (made too, when missing); nothing when
// useradd cannot make it.
inline std::optional<DatabaseUser> database_user(const std::string& name, const std::string& group)
{
    for (int attempt = 0; attempt < 50 && (::getgrnam(group.c_str()) == nullptr || ::getpwnam(name.c_str()) == nullptr);
         ++attempt) {
        // One test at a time changes the database, so that no useradd is undone by another's.
        const std::string make = "flock /run/lock/phonsort-test-users sh -c 'getent group " + group + " >/dev/null || "
                                 "groupadd -f " + group + "; getent passwd " + name + " >/dev/null || useradd "
                                 "--no-create-home --shell /usr/sbin/nologin -g " + group + " " + name + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0)
            ::usleep(100000);
    }
    const struct passwd* user = ::getpwnam(name.c_str());
    const struct group* own = ::getgrnam(group.c_str());
    if (user == nullptr || own == nullptr)
        return std::nullopt;
    return DatabaseUser{user->pw_uid, own->gr_gid};
}

}
