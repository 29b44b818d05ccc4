#include "host/posix/posix_clock.h"
#include "host/posix/signals.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace phonsort::host::posix {
namespace {

void ignore_signal(int) {}

// A request to end, whether it came before the sleep or during it, ends the sleep: the run
// then ends at its next line end instead of after a tone or the finish's pause.
TEST(PosixClockTest, ARequestToEndCutsASleepShort)
{
    struct sigaction interrupt{};
    struct sigaction previous{};
    interrupt.sa_handler = ignore_signal;  // no SA_RESTART: the sleep returns EINTR
    sigemptyset(&interrupt.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &interrupt, &previous), 0);
    PosixClock clock;
    const auto sleep_of_ten_seconds = [&clock] {
        const auto start = std::chrono::steady_clock::now();
        clock.sleep_for(std::chrono::seconds(10));
        return std::chrono::steady_clock::now() - start;
    };

    signal_flags::termination_requested = true;
    EXPECT_LT(sleep_of_ten_seconds(), std::chrono::seconds(1)) << "asked before the sleep";

    signal_flags::termination_requested = false;
    const pthread_t sleeper = ::pthread_self();
    std::thread requester([sleeper] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        signal_flags::termination_requested = true;
        ::pthread_kill(sleeper, SIGUSR2);
    });
    EXPECT_LT(sleep_of_ten_seconds(), std::chrono::seconds(5)) << "asked during the sleep";
    requester.join();

    // Any other signal leaves the sleep as long as it was asked to be.
    signal_flags::termination_requested = false;
    std::thread other([sleeper] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::pthread_kill(sleeper, SIGUSR2);
    });
    const auto start = std::chrono::steady_clock::now();
    clock.sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    other.join();
    ::sigaction(SIGUSR2, &previous, nullptr);
}

}
}
