// Where the scanner hands what it finds in a bill, section by section and in
// the bill's order. The scanner knows neither files nor mail: the sink decides
// what becomes of each section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larvesta {

// Why a subscriber's section gets no file.
enum class NoFileReason {
    NotRead,        // bytes it depends on could not be read
    TableNotFound,  // it has a calls heading but no call table closed inside it
    CutShort,       // it runs to the end of a bill that is cut short
};

class SectionSink {
  public:
    virtual ~SectionSink() = default;

    // The file text of a call table's rows: `tableBytes` are the bill's bytes
    // from the table head, cut only after a row's end or at the table's end.
    [[nodiscard]] virtual std::string RowsText(std::string_view tableBytes) = 0;

    // The section of `number` is being decided: what follows is its own.
    virtual void Announce(const std::string& number) = 0;
    // The subscriber's file is `content`, whole.
    virtual void Write(const std::string& number, std::string content) = 0;
    // The subscriber has no call details.
    virtual void WriteNoData(const std::string& number) = 0;
    // The subscriber's file comes in parts while its section is still read:
    // Open, Append as often as needed, then Keep or Drop.
    virtual void Open(const std::string& number) = 0;
    virtual void Append(std::string part) = 0;
    virtual void Keep(const std::string& number) = 0;
    virtual void Drop() = 0;
    // The subscriber's section gets no file, for `reason`.
    virtual void Refuse(const std::string& number, NoFileReason fault) = 0;
    // A section without a number, whose period marker starts at byte `offset` (from 0).
    virtual void SkipWithoutNumber(std::int64_t offset) = 0;
    // A section whose number cannot name a file.
    virtual void SkipInvalidNumber(const std::string& number) = 0;
    // Bytes `from` to `to` of the bill (from 1) could not be read, for `reason`.
    virtual void BytesLost(std::int64_t from, std::int64_t to, const std::string& reason) = 0;
    // The bill does not end in its closing tag: its end, and the section that
    // runs to it, may be missing. Told once the bill's end is read.
    virtual void BillCutShort() = 0;
    // The bill changed while it was read: nothing read since is handed on.
    virtual void BillChanged() = 0;
};

}  // namespace larvesta
