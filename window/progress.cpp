#include "window/progress.h"

#include <cmath>

namespace larvesta {

std::optional<int> NextFillWidth(int trackWidth, std::int64_t total, std::int64_t position, int currentWidth) {
    // Divide first, in double, as the bar always has; rint rounds halves to even
    // under the default rounding mode.
    double target =
        std::rint(static_cast<double>(trackWidth) / static_cast<double>(total) * static_cast<double>(position));
    if (target > trackWidth) target = trackWidth;
    if (target <= currentWidth) return std::nullopt;
    return static_cast<int>(target) - 1;
}

}  // namespace larvesta
