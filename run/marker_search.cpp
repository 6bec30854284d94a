/*
 * Finds markers in a text buffer by 1-based position, with 0 meaning not found. MarkerSearch
 * caches one marker's last answer.
 */
#include "run/marker_search.h"

#include <cstring>

namespace larvesta {

std::int64_t SearchFrom(std::string_view text, std::int64_t from, std::string_view marker) {
    if (from < 1) from = 1;
    const auto start = static_cast<std::size_t>(from - 1);
    if (marker.empty() || start >= text.size()) return 0;
    const void* hit = ::memmem(text.data() + start, text.size() - start, marker.data(), marker.size());
    if (hit == nullptr) return 0;
    return static_cast<const char*>(hit) - text.data() + 1;
}

std::int64_t MarkerSearch::Find(std::int64_t from) {
    // The cached answer is reused only when it still holds for `from`. Example: searched from 10
    // and found at 50, Find(30) returns 50 at once; Find(60) searches again.
    if (searchedFrom_ != 0 && from >= searchedFrom_ && (found_ == 0 || found_ >= from)) return found_;
    searchedFrom_ = from < 1 ? 1 : from;
    found_ = SearchFrom(buffer_, from, marker_);
    return found_;
}

}  // namespace larvesta
