/*
 * Rounds spans up to whole seconds, and sleeps to a steady-clock deadline in one-second steps,
 * reporting each new count and quitting on a stop.
 */
#include "core/waiting.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace larvesta {

std::int64_t WholeSecondsUp(std::chrono::milliseconds value) {
    // 1500 ms gives 2; 0 or a negative span gives 1.
    return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(value).count());
}

bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::steady_clock::time_point until,
                        const std::function<void(std::int64_t secondsLeft)>& eachSecond) {
    using Clock = std::chrono::steady_clock;
    // Nothing but a stop wakes the wait early.
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    std::int64_t shownSeconds = -1;
    for (;;) {
        if (stop.stop_requested()) return false;
        const auto now = Clock::now();
        if (now >= until) return true;
        const std::int64_t seconds = std::chrono::ceil<std::chrono::seconds>(until - now).count();
        if (eachSecond && seconds != shownSeconds) {
            eachSecond(seconds);
            shownSeconds = seconds;
        }
        // Until the whole seconds left drop by one, or the time has come.
        const Clock::time_point next = std::min(until, until - std::chrono::seconds(seconds - 1));
        // The predicate is always false, so each return, by timeout, stop or spurious wake, just
        // loops back to the checks above.
        woken.wait_until(lock, stop, next, [] { return false; });
    }
}

}  // namespace larvesta
