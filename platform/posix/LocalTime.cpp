// POSIX: the real-time clock broken down with the process's time zone (TZ).
#include "platform/LocalTime.h"

#include <ctime>
#include <time.h>

namespace platform {

LocalDateTime LocalNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    // localtime_r, unlike localtime, shares no buffer with other threads.
    if (localtime_r(&now.tv_sec, &local) == nullptr) gmtime_r(&now.tv_sec, &local);
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>(now.tv_nsec / 1000000)};
}

}  // namespace platform
