#pragma once

// What the directory file's steps say when a storage call fails, and how they tell one
// file from another.

#include <string>

#include "host/host.h"

namespace phonsort {

// Runs `call`; a failure it raises is raised again with `context` before the system's
// reason ("BRIXEL.FON: cannot write record 37" + ": No space left on device").
template <typename Call>
auto explained(const std::string& context, Call&& call) -> decltype(call())
{
    try {
        return call();
    } catch (const Failure& failure) {
        const std::string why = failure.reason();
        throw Failure(failure.code(), why.empty() ? context : context + ": " + why);
    }
}

inline std::string with_reason(const std::string& text, const Failure& failure)
{
    return failure.reason().empty() ? text : text + " (" + failure.reason() + ")";
}

inline bool same_file(const host::FileIdentity& a, const host::FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode;
}

}
