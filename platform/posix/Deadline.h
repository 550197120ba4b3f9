// The end of one post's time, for the POSIX side's waits. Internal.
#pragma once

#include <algorithm>
#include <chrono>

namespace platform::posix {

using Clock = std::chrono::steady_clock;

// Each wait takes the smaller of its own limit and what is left.
class Deadline {
public:
    explicit Deadline(int totalMs) : end_(Clock::now() + std::chrono::milliseconds(totalMs)) {}
    bool Passed() const { return Clock::now() >= end_; }
    // Milliseconds left, rounded up so that a wait never ends before the bound.
    int Left() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // `limitMs` (negative: none) cut down to what is left.
    int Limit(int limitMs) const { return limitMs < 0 ? Left() : std::min(limitMs, Left()); }

private:
    Clock::time_point end_;
};

}  // namespace platform::posix
