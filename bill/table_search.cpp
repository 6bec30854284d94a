/*
 * Locates a table head, then its total, beginning after the whole head marker.
 */
#include "bill/table_search.h"

namespace larvesta {

TableSpan TableSearch::Find(std::int64_t from, std::int64_t end) {
    TableSpan span;
    span.head = head_.FindBefore(from, end);
    // Without a head, no total is searched for, so the span stays unclosed.
    if (span.head != 0) span.total = total_.FindBefore(span.head + head_.Length(), end);
    return span;
}

}  // namespace larvesta
