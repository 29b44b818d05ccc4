// Preloaded into both programs of a head-to-head run that prints its listing: every sleep
// returns at once, so that neither program's time holds the paced "Finished" repeats or
// the wait for a tone. The floor makes no sleeps, and pays the same loading as phonsort.

#include <time.h>

extern "C" int nanosleep(const timespec*, timespec* left)
{
    if (left != nullptr)
        *left = timespec{};
    return 0;
}

extern "C" int clock_nanosleep(clockid_t, int, const timespec*, timespec* left)
{
    if (left != nullptr)
        *left = timespec{};
    return 0;
}
