#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "platform/clock.h"

TEST(Clock, ScaledWaitsAndStopWakesASleeper) {
    plat::SetTimeScale(0.01);
    EXPECT_EQ(plat::Scaled(1000).count(), 10000);
    std::stop_source stop;
    auto start = plat::NowRealMs();
    std::jthread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_FALSE(plat::SleepMs(1'000'000, stop.get_token()));
    EXPECT_LT(plat::NowRealMs() - start, 2000);
    EXPECT_TRUE(plat::SleepMs(100, std::stop_token{}));
    plat::SetTimeScale(1.0);
}
