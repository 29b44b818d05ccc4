#pragma once

// Who a user number is, by the user database.

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace phonsort::host::posix {

// "user NAME" as the user database calls the user, or "user 1234" when it does not know it.
inline std::string user_called(uid_t user)
{
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        entry.pw_name != nullptr && entry.pw_name[0] != '\0')
        return std::string("user ") + entry.pw_name;
    return "user " + std::to_string(user);
}

}
