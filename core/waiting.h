// Waiting on the run's thread so that a stop ends the wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>

namespace larvesta {

// `value` in whole seconds, a part of a second counted as one, and at least 1.
[[nodiscard]] std::int64_t WholeSecondsUp(std::chrono::milliseconds value);

// Waits for `future`, looking at `stop` every `slice`: its value, or nothing
// when a stop is asked for before it comes.
template <class T>
std::optional<T> WaitUnlessStopped(std::future<T>& future, const std::stop_token& stop,
                                   std::chrono::milliseconds slice) {
    while (future.wait_for(slice) != std::future_status::ready) {
        if (stop.stop_requested()) return std::nullopt;
    }
    return future.get();
}

// Waits until `until`, calling `eachSecond` with the whole seconds left
// whenever that number changes. Gives false at once when a stop is asked for,
// true when the time has come.
bool PauseUnlessStopped(const std::stop_token& stop, std::chrono::steady_clock::time_point until,
                        const std::function<void(std::int64_t secondsLeft)>& eachSecond = {});

}  // namespace larvesta
