#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using platform::Thread;

TEST(ThreadTest, BodyRunsOnceOnItsOwnThreadAfterStart) {
    std::atomic<int> runs{0};
    std::thread::id bodyThread;
    Thread thread([&] {
        bodyThread = std::this_thread::get_id();
        ++runs;
    });
    thread.Start();
    thread.Join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(bodyThread, std::this_thread::get_id());
    thread.Join();  // a second join returns at once
    EXPECT_THROW(thread.Start(), std::logic_error);
    EXPECT_EQ(runs.load(), 1);
}

// Threads made and never started end without their bodies, whether the owner joins them
// or just lets them go.
TEST(ThreadTest, ThreadNeverStartedNeverRunsItsBody) {
    std::atomic<int> runs{0};
    {
        std::vector<std::unique_ptr<Thread>> threads;
        for (int i = 0; i < 50; ++i) threads.push_back(std::make_unique<Thread>([&] { ++runs; }));
        threads[0]->Join();
        EXPECT_THROW(threads[0]->Start(), std::logic_error);
    }
    EXPECT_EQ(runs.load(), 0);
}

TEST(ThreadTest, DestructionWaitsForTheBody) {
    std::atomic<bool> release{false};
    std::atomic<bool> done{false};
    {
        Thread thread([&] {
            while (!release.load()) std::this_thread::yield();
            // Still busy for a while after the release.
            for (int i = 0; i < 1000; ++i) std::this_thread::yield();
            done.store(true);
        });
        thread.Start();
        release.store(true);
    }
    EXPECT_TRUE(done.load());
}

TEST(ThreadTest, ExceptionOfTheBodyStaysInside) {
    std::atomic<bool> reached{false};
    Thread thread([&] {
        reached.store(true);
        throw std::runtime_error("inside");
    });
    thread.Start();
    thread.Join();
    EXPECT_TRUE(reached.load());
}

// The stack is the caller's choice, and a thread the system cannot make fails the
// construction rather than the start.
TEST(ThreadTest, ThreadThatCannotBeMadeFailsConstruction) {
    std::atomic<bool> ran{false};
    EXPECT_THROW(Thread([&] { ran.store(true); }, std::size_t{1} << 60), std::system_error);
    EXPECT_FALSE(ran.load());
}

// A body may use a good part of its small default stack.
TEST(ThreadTest, DefaultStackHoldsAModestFrame) {
    std::atomic<std::uint32_t> sum{0};
    Thread thread([&] {
        volatile unsigned char frame[64 * 1024];
        for (std::size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<unsigned char>(i);
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < sizeof frame; ++i) total += frame[i];
        sum.store(total);
    });
    thread.Start();
    thread.Join();
    EXPECT_EQ(sum.load(), 64u * 1024u / 256u * (255u * 256u / 2u));
}

}  // namespace
