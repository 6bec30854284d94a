// Waiting on the front end's thread without freezing it: the wait is cut into
// short slices and the front end handles the user's events between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

#include "core/front_end.h"

namespace larvesta {

// `value` in whole seconds, a part of a second counted as one, and at least 1.
[[nodiscard]] std::int64_t WholeSecondsUp(std::chrono::milliseconds value);

// Waits for `future`, calling the front end's yield point every `slice`.
template <class T>
T WaitYielding(std::future<T>& future, FrontEnd& frontEnd, std::chrono::milliseconds slice) {
    while (future.wait_for(slice) != std::future_status::ready) frontEnd.Yield();
    return future.get();
}

// Waits until `until`, calling the yield point every `slice` and `eachSecond`
// with the whole seconds left whenever that number changes. Gives false as
// soon as the user asks to stop, true when the time has come.
bool PauseYielding(FrontEnd& frontEnd, std::chrono::steady_clock::time_point until, std::chrono::milliseconds slice,
                   const std::function<void(std::int64_t secondsLeft)>& eachSecond = {});

}  // namespace larvesta
