// The local date and time of the system clock.
#pragma once

namespace platform {

struct LocalDateTime {
    int Year;         // e.g. 2013
    int Month;        // 1..12
    int Day;          // 1..31
    int Hour;         // 0..23
    int Minute;       // 0..59
    int Second;       // 0..59 (60 in a leap second where the system shows one)
    int Millisecond;  // 0..999
};

// Now, in the local time zone, to the millisecond.
LocalDateTime LocalNow();

}  // namespace platform
