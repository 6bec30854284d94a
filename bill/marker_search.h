// Forward search for one fixed byte sequence in one buffer.
//
// Positions count from 1; 0 means "not found". The search remembers its last
// answer: asked again from a later position that does not pass that answer, it
// gives it at once. The scanner asks from positions that only grow, so each
// marker's search passes over every byte of a buffer at most once, and a bill
// costs time linear in its size whatever its shape.
//
// A buffer may be a window that moves along a longer text: positions are then
// the text's own, and when the window grows at its end (and drops bytes at its
// front), a search that found nothing resumes where it stopped instead of
// starting over. The window must still hold the last bytes a search looked
// at, one marker's length less one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larvesta {

class MarkerSearch {
  public:
    explicit MarkerSearch(std::string marker);

    // Starts over on a new buffer, which must outlive the searches in it.
    void Reset(std::string_view buffer) {
        buffer_ = buffer;
        offset_ = 0;
        searchedFrom_ = 0;
        found_ = 0;
        clearTo_ = 0;
    }

    // The window moved on: `buffer` is the text from position `offset` + 1 on,
    // and holds at least what the window held from there on. What was found,
    // and where nothing was, is kept.
    void Move(std::string_view buffer, std::int64_t offset) {
        buffer_ = buffer;
        offset_ = offset;
    }

    // Position of the first occurrence that begins at `from` or later, or 0.
    [[nodiscard]] std::int64_t Find(std::int64_t from);

    // Position of the first occurrence that begins at `from` or later, when it
    // also ends before position `end`; otherwise 0. An occurrence past `end`
    // is still remembered, so bounded searches stay linear too.
    [[nodiscard]] std::int64_t FindBefore(std::int64_t from, std::int64_t end) {
        const std::int64_t found = Find(from);
        return found != 0 && found + Length() <= end ? found : 0;
    }

    [[nodiscard]] std::int64_t Length() const { return static_cast<std::int64_t>(marker_.size()); }

  private:
    std::string marker_;
    std::size_t probe_;  // a byte of the marker that is rare in bills, searched for first
    std::string_view buffer_;
    std::int64_t offset_ = 0;        // positions in the buffer plus this are the text's
    std::int64_t searchedFrom_ = 0;  // 0: nothing remembered
    std::int64_t found_ = 0;
    std::int64_t clearTo_ = 0;  // when nothing was found: no occurrence begins before this
};

}  // namespace larvesta
