#include "core/waiting.h"

#include <algorithm>
#include <thread>

namespace larvesta {

std::int64_t WholeSecondsUp(std::chrono::milliseconds value) {
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(value).count());
}

bool PauseYielding(FrontEnd& frontEnd, std::chrono::steady_clock::time_point until, std::chrono::milliseconds slice,
                   const std::function<void(std::int64_t secondsLeft)>& eachSecond) {
    using Clock = std::chrono::steady_clock;
    std::int64_t shownSeconds = -1;
    for (;;) {
        if (frontEnd.StopRequested()) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        const auto left = until - now;
        const std::int64_t seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        if (eachSecond && seconds != shownSeconds) {
            eachSecond(seconds);
            shownSeconds = seconds;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(left, slice));
        frontEnd.Yield();
    }
}

}  // namespace larvesta
