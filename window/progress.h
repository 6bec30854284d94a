// The arithmetic of the window's progress bar, kept apart from the widgets so
// that its rounding and capping can be checked on their own.
#pragma once

#include <cstdint>
#include <optional>

namespace larvesta {

// The new width of the progress fill, in twips, after `position` of `total`
// on a track `trackWidth` twips wide, when the fill is `currentWidth` wide now.
// Nothing when the fill stays as it is: it never shrinks during a run. The
// target is trackWidth / total * position rounded half to even and capped at
// the track; a wider target sets the fill one twip short of it. `total` must not
// be 0.
[[nodiscard]] std::optional<int> NextFillWidth(int trackWidth, std::int64_t total, std::int64_t position,
                                               int currentWidth);

}  // namespace larvesta
