// Finding a subscriber's call table: its head (the header cell "Дата") and
// the total row ("Итого:") that closes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bill/bill_markers.h"
#include "bill/marker_search.h"

namespace larvesta {

// Where a call table lies in a buffer; positions count from 1.
struct TableSpan {
    std::int64_t head = 0;   // the table head marker, 0 when none was found
    std::int64_t total = 0;  // the total marker after it, 0 when the table is not closed
    [[nodiscard]] bool Closed() const { return total != 0; }
    // The total marker's last byte: the last byte the table's file depends on.
    [[nodiscard]] std::int64_t End() const { return total + static_cast<std::int64_t>(kTotalMarker.size()) - 1; }
};

// Finds call tables in one buffer, the way the scanner does. Each marker's
// search remembers its last answer (see MarkerSearch), so a caller that asks
// from positions that only grow, as the scanner does section by section,
// searches each byte once.
class TableSearch {
  public:
    // Starts over on `buffer`, which must outlive the searches in it.
    void Reset(std::string_view buffer) {
        buffer_ = buffer;
        head_.Reset(buffer);
        total_.Reset(buffer);
    }

    // The window moved on along a longer text (see MarkerSearch::Move).
    void Move(std::string_view buffer, std::int64_t offset) {
        buffer_ = buffer;
        head_.Move(buffer, offset);
        total_.Move(buffer, offset);
    }

    // The first table whose head begins at `from` or later, and its total
    // after the head. A marker counts only when it ends before position `end`,
    // the first byte that is not the subscriber's own.
    [[nodiscard]] TableSpan Find(std::int64_t from, std::int64_t end);

    // The buffer as last given; ExportCalls expects one that Reset gave with no offset.
    [[nodiscard]] std::string_view Buffer() const { return buffer_; }

  private:
    std::string_view buffer_;
    MarkerSearch head_{std::string(kTableHeadMarker)};
    MarkerSearch total_{std::string(kTotalMarker)};
};

}  // namespace larvesta
