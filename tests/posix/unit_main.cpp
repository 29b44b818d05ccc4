// The unit tests' entry. The spooler port asks the print spooler through the running
// program started again as its helper, so this program answers as that helper too.

#include <gtest/gtest.h>

#include "host/make_hosts.h"

int main(int argc, char** argv)
{
    if (const auto helper_status = phonsort::host::run_as_helper(argc, argv))
        return *helper_status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
