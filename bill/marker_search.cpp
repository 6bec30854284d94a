#include "bill/marker_search.h"

#include <algorithm>
#include <cstring>

namespace larvesta {

namespace {

// The second byte of a capital Cyrillic letter in UTF-8 (А..Я are D0 90..D0 AF).
// Such bytes are rare in a bill's text, while the lead bytes D0 and D1 stand
// before every other byte of it.
bool IsRareByte(unsigned char b) { return b >= 0x90 && b <= 0xAF; }

// Index of a byte of `marker` that is rare in bills, or npos when it has none.
std::size_t ProbeIndex(std::string_view marker) {
    for (std::size_t i = 0; i < marker.size(); ++i) {
        if (IsRareByte(static_cast<unsigned char>(marker[i]))) return i;
    }
    return std::string_view::npos;
}

// Every occurrence holds the probe byte at `probe` from its start, so
// candidates taken from the probe's occurrences in order find the first
// occurrence; memchr runs through the text far faster than a general search.
std::int64_t SearchByProbe(std::string_view text, std::size_t start, std::string_view marker, std::size_t probe) {
    const char probeByte = marker[probe];
    std::size_t at = start + probe;
    while (at < text.size()) {
        const void* hit = std::memchr(text.data() + at, probeByte, text.size() - at);
        if (hit == nullptr) return 0;
        const auto candidate = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) - probe;
        if (text.size() - candidate < marker.size()) return 0;
        if (std::memcmp(text.data() + candidate, marker.data(), marker.size()) == 0) {
            return static_cast<std::int64_t>(candidate) + 1;
        }
        at = candidate + probe + 1;
    }
    return 0;
}

std::int64_t Search(std::string_view text, std::int64_t from, std::string_view marker, std::size_t probe) {
    if (from < 1) from = 1;
    const auto start = static_cast<std::size_t>(from - 1);
    if (marker.empty() || start >= text.size()) return 0;
    if (probe != std::string_view::npos) return SearchByProbe(text, start, marker, probe);
    const void* hit = ::memmem(text.data() + start, text.size() - start, marker.data(), marker.size());
    if (hit == nullptr) return 0;
    return static_cast<const char*>(hit) - text.data() + 1;
}

}  // namespace

MarkerSearch::MarkerSearch(std::string marker) : marker_(std::move(marker)), probe_(ProbeIndex(marker_)) {}

std::int64_t MarkerSearch::Find(std::int64_t from) {
    if (from < 1) from = 1;
    std::int64_t start = from;
    if (searchedFrom_ != 0 && from >= searchedFrom_) {
        if (found_ >= from) return found_;
        // Nothing was found up to clearTo_: only the bytes since are searched.
        if (found_ == 0) start = std::max(from, clearTo_);
    }
    searchedFrom_ = from;
    start = std::max(start, offset_ + 1);  // bytes the window no longer holds were searched before
    const std::int64_t found = Search(buffer_, start - offset_, marker_, probe_);
    found_ = found != 0 ? found + offset_ : 0;
    const std::int64_t end = offset_ + static_cast<std::int64_t>(buffer_.size()) + 1;
    clearTo_ = std::max(start, end - Length() + 1);
    return found_;
}

}  // namespace larvesta
