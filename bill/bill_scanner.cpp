#include "bill/bill_scanner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "bill/marker_search.h"
#include "bill/read_ahead.h"
#include "bill/table_search.h"
#include "core/text.h"

namespace larvesta {

namespace {

// A number that names a file outside the bill's folder ("/" or "\"), or no
// file at all (NUL), or that holds any other control character but TAB: no
// real number does, and such a name breaks log lines, terminals and other
// systems' file names.
bool IsUnsafeNumber(std::string_view number) {
    return number.find_first_of("/\\") != std::string_view::npos || HasControlCharacter(number);
}

// Bytes of the bill, by position from 1, that could not be read and stand as zeros.
struct LostBytes {
    std::int64_t from;
    std::int64_t to;
};

bool TouchesLostBytes(const std::vector<LostBytes>& lost, std::int64_t from, std::int64_t to) {
    return std::any_of(lost.begin(), lost.end(),
                       [&](const LostBytes& bytes) { return bytes.from <= to && from <= bytes.to; });
}

// The longest marker the scanner searches for: the bytes a search that found
// nothing may have to see again with the next chunk.
constexpr std::int64_t kLongestMarker =
    static_cast<std::int64_t>(std::max({kPeriodMarker.size(), kNumberMarker.size(), kNumberEndMarker.size(),
                                        kCallsMarker.size(), kTableHeadMarker.size(), kTotalMarker.size()}));
constexpr std::string_view kRowEnd = "</tr>";
// How a whole bill ends, in any letter case, with spaces and line ends after it.
constexpr std::string_view kBillEnd = "</html>";
constexpr std::string_view kTrailingSpace = " \t\r\n";

// The last bytes of `before` followed by `bytes`, as many as kBillEnd has.
std::string LastBytes(std::string_view before, std::string_view bytes) {
    if (bytes.size() > kBillEnd.size()) bytes.remove_prefix(bytes.size() - kBillEnd.size());
    std::string last = std::string(before) + std::string(bytes);
    if (last.size() > kBillEnd.size()) last.erase(0, last.size() - kBillEnd.size());
    return last;
}

bool IsBillEnd(std::string_view bytes) {
    return std::equal(bytes.begin(), bytes.end(), kBillEnd.begin(), kBillEnd.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// One subscriber's section, as far as it has been read. Positions count from
// 1 in the bill.
struct FoundSection {
    std::int64_t start = 0;      // its period marker
    std::int64_t end = 0;        // the first byte that is not its own: the next period marker, or past the bill
    std::int64_t nextStart = 0;  // the next section's period marker, 0 at the bill's end
    std::int64_t numberPos = 0;  // its number marker, 0 while none is found
    std::int64_t numberEnd = 0;  // the end marker of its number, 0 when it has no number
    bool numberTaken = false;    // `number` holds the number
    bool numberLong = false;     // the number outgrew what is kept of it
    std::string number;
    std::int64_t calls = 0;  // its calls heading, 0 when it has none
    TableSpan table;         // its call table as far as it is found
    // The table's text before this position is converted, its file text in
    // `content` or already with the writer; 0 before the table is found.
    std::int64_t convertedTo = 0;
    std::int64_t rowsSearchedTo = 0;  // where the search for the last row end stopped
    std::string content;
    bool parted = false;  // the file's first parts are with the writer
};

// The scan of one bill through a window that moves along it: each chunk read
// is added at the window's end, and bytes no search or table needs any more
// are dropped at its front. A section is decided once the window holds its
// end; until then its searches go on chunk by chunk where they stopped, and
// its table's complete rows are converted as they arrive and handed to the
// writer, so memory stays near one chunk whatever a section's size.
class BillScan {
  public:
    BillScan(InputFile& bill, std::int64_t billLength, SectionSink& sections, FrontEnd& frontEnd,
             const std::stop_token& stop, const ScanOptions& options, const std::function<bool()>& unchanged)
        : billLength_(billLength),
          unchanged_(unchanged),
          reader_(bill, billLength, options.chunkSize, options.readAheadFrom, stop),
          frontEnd_(frontEnd),
          stop_(stop),
          sections_(sections),
          filePart_(static_cast<std::size_t>(std::max<std::int64_t>(options.filePart, 1))),
          numberHeld_(options.numberHeld) {}

    void Run() {
        while (NextBuffer()) {
            for (;;) {
                // The scan's stop point: before each section is looked for,
                // so after every section handled and every chunk read (the
                // reader starts no read after a stop). Sections already
                // queued are finished by the caller.
                if (stop_.stop_requested()) {
                    DropParts();
                    return;
                }
                if (!FindSection()) break;
                Dispatch(section_);
                NextSection();
            }
        }
        DropParts();
        if (changed_) {
            sections_.BillChanged();
        } else if (cutShort_) {
            sections_.BillCutShort();
        }
    }

  private:
    [[nodiscard]] std::int64_t WindowEnd() const { return offset_ + static_cast<std::int64_t>(window_.size()); }

    // The bytes of the bill from position `from` up to `to`, not included.
    [[nodiscard]] std::string_view Bytes(std::int64_t from, std::int64_t to) const {
        return std::string_view(window_).substr(static_cast<std::size_t>(from - offset_ - 1),
                                                static_cast<std::size_t>(std::max<std::int64_t>(to - from, 0)));
    }

    // Reads the next chunk onto the window's end, after dropping what is no
    // longer needed; false once the bill is exhausted.
    bool NextBuffer() {
        if (!reader_.Next(chunk_)) return false;
        // Asked once the chunk is read, so what it holds was read before any change.
        if (unchanged_ && !unchanged_()) {
            changed_ = true;
            return false;
        }
        if (!chunk_.got || chunk_.got.Value() < chunk_.length) PatchLostBytes();
        DropBefore(KeepFrom());
        window_.append(chunk_.bytes, static_cast<std::size_t>(chunk_.length));
        lastChunk_ = chunk_.start + chunk_.length >= billLength_;
        NoteEnd();
        for (MarkerSearch* search : {&period_, &number_, &numberEnd_, &calls_}) search->Move(window_, offset_);
        tables_.Move(window_, offset_);
        return true;
    }

    // The first byte the next chunk's searches and the open section still
    // need: the end of the window, where a marker may be cut in two, the
    // number while its end is missing, and the table's unfinished row.
    [[nodiscard]] std::int64_t KeepFrom() const {
        std::int64_t keep = WindowEnd() - kLongestMarker + 2;
        const FoundSection& section = section_;
        if (section.start != 0) {
            if (section.numberPos != 0 && section.numberEnd == 0 && !section.numberLong)
                keep = std::min(keep, section.numberPos + number_.Length());
            if (section.convertedTo != 0 && !section.table.Closed()) keep = std::min(keep, section.convertedTo);
        }
        return std::max(keep, offset_ + 1);
    }

    // Drops the bytes before position `keep`, once they are at least as many
    // as those kept, so no byte is moved more than once on average.
    void DropBefore(std::int64_t keep) {
        const auto drop = static_cast<std::size_t>(keep - offset_ - 1);
        if (drop == 0 || drop < window_.size() - drop) return;
        window_.erase(0, drop);
        offset_ += static_cast<std::int64_t>(drop);
    }

    // A failed or short read: the missing bytes stand as zeros, which hold no
    // marker, so positions in the rest of the bill stay right. The lost bytes
    // are logged and kept in mind for the sections they touch.
    void PatchLostBytes() {
        const std::int64_t good = chunk_.got ? chunk_.got.Value() : 0;
        std::memset(chunk_.bytes + good, 0, static_cast<std::size_t>(chunk_.length - good));
        const LostBytes bytes{chunk_.start + good + 1, chunk_.start + chunk_.length};
        lost_.push_back(bytes);
        const std::string reason =
            chunk_.got.Reason().empty() ? std::string("файл стал короче, чем был при открытии") : chunk_.got.Reason();
        sections_.BytesLost(bytes.from, bytes.to, reason);
    }

    // Keeps the bill's last bytes before its trailing spaces, which may lie in
    // earlier chunks, and decides with the last chunk whether the bill is cut
    // short. An end that could not be read is the read error's to tell.
    void NoteEnd() {
        const std::string_view bytes(chunk_.bytes, static_cast<std::size_t>(chunk_.length));
        const std::size_t last = bytes.find_last_not_of(kTrailingSpace);
        if (last != std::string_view::npos) {
            endBytes_ = LastBytes(chunkEnd_, bytes.substr(0, last + 1));
            endAt_ = chunk_.start + static_cast<std::int64_t>(last) + 1;
        }
        chunkEnd_ = LastBytes(chunkEnd_, bytes);
        if (!lastChunk_) return;
        const auto endFrom = endAt_ - static_cast<std::int64_t>(endBytes_.size()) + 1;
        cutShort_ = !IsBillEnd(endBytes_) && !(endAt_ != 0 && TouchesLostBytes(lost_, endFrom, endAt_));
    }

    // Takes the next section once the window holds its end, up to the next
    // section's start or the bill's end; false when there is none yet, or
    // only the bill's closing part. Every search for a section stops at its
    // end, so nothing of the next subscriber's is ever taken for its own.
    bool FindSection() {
        FoundSection& section = section_;
        if (section.start == 0) {
            if (finished_) return false;
            section.start = period_.Find(1);
            if (section.start == 0) return false;
        }
        // A period marker cannot overlap another (no beginning of it is also
        // its end), so the next one lies past the whole of this one.
        section.nextStart = period_.Find(section.start + period_.Length());
        if (section.nextStart == 0 && !lastChunk_) {
            ReadOn(section);
            return false;
        }
        section.end = section.nextStart != 0 ? section.nextStart : WindowEnd() + 1;
        section.numberPos = number_.FindBefore(section.start, section.end);
        section.numberEnd = section.numberPos != 0 ? numberEnd_.FindBefore(section.numberPos, section.end) : 0;
        if (section.numberEnd == 0) {
            section.calls = 0;
            // Without a number, the last section of a whole bill is its
            // closing part; in a bill cut short it may have lost its number.
            return section.nextStart != 0 || cutShort_;
        }
        TakeNumber(section);
        section.calls = calls_.FindBefore(section.start, section.end);
        return true;
    }

    // Goes on with a section whose end the window does not hold yet: each of
    // its searches runs to the window's end, and its table's complete rows are
    // converted. The section is decided by the same searches once its end is
    // read; what they find past that end is not its own and is then ignored.
    void ReadOn(FoundSection& section) {
        (void)calls_.Find(section.start);
        if (section.numberPos == 0) section.numberPos = number_.Find(section.start);
        if (section.numberPos == 0) return;
        if (section.numberEnd == 0) section.numberEnd = numberEnd_.Find(section.numberPos);
        if (section.numberEnd == 0) {
            if (WindowEnd() - (section.numberPos + number_.Length()) >= numberHeld_) section.numberLong = true;
            return;
        }
        TakeNumber(section);
        if (IsUnsafeNumber(section.number)) return;  // never written
        section.table = tables_.Find(section.numberEnd, std::numeric_limits<std::int64_t>::max());
        if (section.table.head == 0) return;
        if (section.convertedTo == 0) section.convertedTo = section.table.head;
        if (section.table.Closed()) {
            ConvertUpTo(section, section.table.total + 1);
        } else {
            ConvertRows(section);
        }
        if (section.content.size() >= filePart_) {
            if (!section.parted) sections_.Open(section.number);
            section.parted = true;
            sections_.Append(std::move(section.content));
            section.content.clear();
        }
    }

    // Converts the table's rows that the window holds whole.
    void ConvertRows(FoundSection& section) {
        const std::int64_t from =
            std::max(section.convertedTo, section.rowsSearchedTo - static_cast<std::int64_t>(kRowEnd.size()) + 1);
        const std::size_t last = Bytes(from, WindowEnd() + 1).rfind(kRowEnd);
        section.rowsSearchedTo = WindowEnd() + 1;
        if (last != std::string_view::npos) {
            ConvertUpTo(section, from + static_cast<std::int64_t>(last + kRowEnd.size()));
        }
    }

    // Adds the file text of the table's bytes up to position `to` to the
    // section's content. The text is cut only after a row's end, or at the
    // table's end, and converting rows apart gives what converting them
    // together gives.
    void ConvertUpTo(FoundSection& section, std::int64_t to) {
        const std::int64_t from = section.convertedTo != 0 ? section.convertedTo : section.table.head;
        if (to <= from) return;
        section.content += sections_.RowsText(Bytes(from, to));
        section.convertedTo = to;
    }

    // The section's number: the bytes between its marker and its end marker,
    // without spaces around them.
    void TakeNumber(FoundSection& section) {
        if (section.numberTaken) return;
        section.numberTaken = true;
        const std::int64_t from = section.numberPos + number_.Length();
        if (!section.numberLong) {
            section.number = TrimSpaces(Bytes(from, section.numberEnd));
            return;
        }
        // Read from the bill again, with lost bytes as zeros as the scan saw them.
        std::string bytes(static_cast<std::size_t>(section.numberEnd - from), '\0');
        const Result<std::int64_t> again =
            reader_.ReadAgain(from - 1, bytes.data(), static_cast<std::int64_t>(bytes.size()));
        const std::int64_t got = again ? again.Value() : 0;
        if (got < static_cast<std::int64_t>(bytes.size())) std::fill(bytes.begin() + got, bytes.end(), '\0');
        for (const LostBytes& lost : lost_) {
            const std::int64_t zeroFrom = std::max(lost.from, from);
            const std::int64_t zeroTo = std::min(lost.to, section.numberEnd - 1);
            if (zeroFrom <= zeroTo) {
                std::fill(bytes.begin() + (zeroFrom - from), bytes.begin() + (zeroTo - from + 1), '\0');
            }
        }
        section.number = TrimSpaces(bytes);
    }

    // Lost bytes inside what decides a section may have held its own calls or
    // the next section's start: the table found after them could be another
    // subscriber's, so such a section is damaged and gets no file. What decides
    // it runs to its closed table's end, or else to the next section's marker.
    [[nodiscard]] bool IsDamaged(const FoundSection& section, const TableSpan& table) const {
        if (lost_.empty()) return false;
        std::int64_t end = section.nextStart != 0 ? section.nextStart + period_.Length() - 1 : WindowEnd();
        if (table.Closed()) end = std::max(table.End(), section.calls + calls_.Length() - 1);
        return TouchesLostBytes(lost_, section.start, end);
    }

    // Shows the section and queues its file, or logs why it gets none.
    void Dispatch(FoundSection& section) {
        if (section.numberEnd == 0) {
            sections_.SkipWithoutNumber(section.start - 1);
            frontEnd_.ShowProgress(billLength_, section.start);
            return;
        }
        const std::string& number = section.number;
        frontEnd_.ShowProgress(billLength_, section.start);
        sections_.Announce(number);
        if (IsUnsafeNumber(number)) {
            sections_.SkipInvalidNumber(number);
            return;
        }

        const bool hasCalls = section.calls != 0;
        const TableSpan table = hasCalls ? tables_.Find(section.numberEnd, section.end) : TableSpan{};
        const bool damaged = IsDamaged(section, table);
        const bool cutShort = cutShort_ && section.nextStart == 0;
        if (!damaged && !cutShort && hasCalls && table.Closed()) {
            section.table = table;
            ConvertUpTo(section, table.total + 1);
            if (!section.parted) {
                sections_.Write(number, std::move(section.content));
                return;
            }
            sections_.Append(std::move(section.content));
            section.parted = false;
            sections_.Keep(number);
            return;
        }
        DropParts();
        if (damaged) {
            sections_.Refuse(number, NoFileReason::NotRead);
        } else if (cutShort) {
            sections_.Refuse(number, NoFileReason::CutShort);
        } else if (!hasCalls) {
            sections_.WriteNoData(number);
        } else {
            sections_.Refuse(number, NoFileReason::TableNotFound);
        }
    }

    // Moves on to the section after the one just decided.
    void NextSection() {
        DropParts();
        const std::int64_t next = section_.nextStart;
        section_ = FoundSection{};
        section_.start = next;
        finished_ = next == 0;
    }

    // Drops the parts of a file started for a section that gets none.
    void DropParts() {
        if (!section_.parted) return;
        section_.parted = false;
        sections_.Drop();
    }

    const std::int64_t billLength_;
    const std::function<bool()>& unchanged_;
    ReadAhead reader_;
    FrontEnd& frontEnd_;
    const std::stop_token stop_;
    SectionSink& sections_;
    const std::size_t filePart_;
    const std::int64_t numberHeld_;

    MarkerSearch period_{std::string(kPeriodMarker)};
    MarkerSearch number_{std::string(kNumberMarker)};
    MarkerSearch numberEnd_{std::string(kNumberEndMarker)};
    MarkerSearch calls_{std::string(kCallsMarker)};
    TableSearch tables_;

    std::vector<LostBytes> lost_;  // every span of the bill that could not be read
    ReadAhead::Chunk chunk_;
    std::string window_;       // the bill's bytes from position offset_ + 1 on
    std::int64_t offset_ = 0;  // bytes of the bill before the window
    bool lastChunk_ = false;
    std::string chunkEnd_;    // the last bytes read
    std::string endBytes_;    // the last bytes read before trailing spaces
    std::int64_t endAt_ = 0;  // the position of endBytes_'s last byte, 0 while there is none
    bool cutShort_ = false;
    bool changed_ =
        false;  // the bill changed after the last chunk taken   // the bill's end is read, and it is not kBillEnd
    FoundSection section_;   // the section being read; its start is 0 until one is found
    bool finished_ = false;  // the bill's last section is decided
};

}  // namespace

void ScanBill(InputFile& bill, std::int64_t billLength, SectionSink& sink, FrontEnd& frontEnd,
              const std::stop_token& stop, const ScanOptions& options, const std::function<bool()>& unchanged) {
    BillScan(bill, billLength, sink, frontEnd, stop, options, unchanged).Run();
}

}  // namespace larvesta
