#include "host/make_hosts.h"

namespace phonsort::host {

// This host starts no helper of its own.
std::optional<int> run_as_helper(int, char**)
{
    return std::nullopt;
}

}
