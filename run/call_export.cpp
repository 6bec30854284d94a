#include "run/call_export.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"

namespace larvesta {

namespace {

constexpr std::string_view kRowEnd = "</tr>";
constexpr std::string_view kLineEnd = "\r\r\n";
constexpr std::string_view kEscapedLess = "&lt;";
constexpr std::string_view kRowOpening = "<tr";
// The line piece whose full stops become commas: the ninth cell of a data row,
// a money column that a Russian spreadsheet reads only with a decimal comma.
constexpr int kDecimalCommaPiece = 10;

// Bytes of a cell's text that need more than a copy: a NUL, which ends the
// text, the start of "&lt;", the full stop of the money column, and all of
// UTF-8 beyond ASCII.
constexpr std::array<bool, 256> kTextStops = [] {
    std::array<bool, 256> stops{};
    for (const unsigned char c : {'\0', '&', '.'}) stops[c] = true;
    for (std::size_t b = 0x80; b < 0x100; ++b) stops[b] = true;
    return stops;
}();

// windows-1251 bytes of the characters U+0400..U+047F, which UTF-8 writes as
// D0 or D1 and one continuation byte.
const std::array<char, 128> kCyrillicPairs = [] {
    std::array<char, 128> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = ToCp1251(static_cast<char32_t>(0x0400 + i));
    return bytes;
}();

// Gives, in order, the positions of the bytes at which a table's structure
// can change: the tag brackets "<" and ">" and CR. Tables are dense with them,
// so the positions come from a bit mask of one 64-byte block at a time.
class StructureBytes {
  public:
    explicit StructureBytes(std::string_view text) : text_(text) { SkipTo(0); }

    // The next position, or the text's size when there is none.
    std::size_t Next() {
        while (bits_ == 0) {
            block_ += 64;
            if (block_ >= text_.size()) return text_.size();
            bits_ = Load(block_);
        }
        const std::size_t at = block_ + static_cast<std::size_t>(__builtin_ctzll(bits_));
        bits_ &= bits_ - 1;
        return at;
    }

    // Passes over the positions before `from`.
    void SkipTo(std::size_t from) {
        const std::size_t block = from & ~std::size_t{63};
        if (block != block_ || !loaded_) {
            block_ = block;
            bits_ = block < text_.size() ? Load(block) : 0;
            loaded_ = true;
        }
        bits_ &= ~std::uint64_t{0} << (from - block);
    }

  private:
    static bool IsStructure(char c) { return c == '<' || c == '>' || c == '\r'; }

    std::uint64_t Load(std::size_t block) const {
        std::uint64_t mask = 0;
        const char* at = text_.data() + block;
#if defined(__SSE2__)
        if (block + 64 <= text_.size()) {
            const __m128i less = _mm_set1_epi8('<');
            const __m128i greater = _mm_set1_epi8('>');
            const __m128i cr = _mm_set1_epi8('\r');
            for (int part = 0; part < 4; ++part) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + part * 16));
                const __m128i hits =
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, less), _mm_cmpeq_epi8(bytes, greater)),
                                 _mm_cmpeq_epi8(bytes, cr));
                mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hits))) << (part * 16);
            }
            return mask;
        }
#endif
        const std::size_t count = std::min<std::size_t>(64, text_.size() - block);
        for (std::size_t i = 0; i < count; ++i) {
            if (IsStructure(at[i])) mask |= std::uint64_t{1} << i;
        }
        return mask;
    }

    std::string_view text_;
    std::size_t block_ = 0;
    std::uint64_t bits_ = 0;
    bool loaded_ = false;
};

// Walks a table once and writes its file. Rows end at "</tr>" and line pieces
// within a row at CR CR LF; the two never share a byte, so meeting them in one
// pass splits exactly as splitting rows first and then lines would. Only the
// structure bytes ("<", ">", CR) are visited one by one: a piece is read up to
// its first ">", then its text up to the next "<" or the piece's end, then on
// to the piece's end; the text itself is copied in one go.
class TableWriter {
  public:
    explicit TableWriter(std::string_view text) : text_(text), structure_(text) {}

    std::string Write() {
        // The file is never longer than the table: a piece's TAB stands in for
        // its CR CR LF, or with the row's LF for the "</tr>", and no character
        // of a cell takes more bytes in windows-1251 than in UTF-8.
        std::string file(text_.size(), '\0');
        char* out = file.data();
        std::size_t completeRows = 0;  // length of the file after the last complete row
        std::size_t pieceStart = 0;
        std::size_t textStart = 0;
        int k = 0;
        Phase phase = FirstPhase(pieceStart);
        bool pieceRead = phase != Phase::SeekEnd;  // not a row's opening line
        for (std::size_t at = structure_.Next(); at < text_.size(); at = structure_.Next()) {
            const char c = text_[at];
            if (phase == Phase::SeekText && c == '>') {
                phase = Phase::Text;
                textStart = at + 1;
                continue;
            }
            if (c == '>') continue;
            const End end = EndAt(at);
            if (phase == Phase::Text && (c == '<' || end != End::None)) {
                out = WriteText(text_.substr(textStart, at - textStart), k == kDecimalCommaPiece, out);
                phase = Phase::SeekEnd;
            }
            if (end == End::None) continue;

            // The piece ends here: a TAB unless it was empty or a row's opening line.
            if (at != pieceStart && pieceRead) *out++ = '\t';
            if (end == End::Row) {
                *out++ = '\n';
                completeRows = static_cast<std::size_t>(out - file.data());
                pieceStart = at + kRowEnd.size();
                k = 0;
            } else {
                pieceStart = at + kLineEnd.size();
                ++k;
            }
            phase = FirstPhase(pieceStart);
            pieceRead = phase != Phase::SeekEnd;
            structure_.SkipTo(pieceStart);
        }
        // What follows the last "</tr>" is the start of the total row: dropped.
        file.resize(completeRows);
        return file;
    }

  private:
    enum class End { None, Line, Row };
    enum class Phase { SeekText, Text, SeekEnd };

    // A row's opening line is passed over whole; any other piece has its text read.
    Phase FirstPhase(std::size_t pieceStart) const {
        return HasAt(pieceStart, kRowOpening) ? Phase::SeekEnd : Phase::SeekText;
    }

    // What ends a piece at `at`, if anything.
    End EndAt(std::size_t at) const {
        const char* p = text_.data() + at;
        const std::size_t left = text_.size() - at;
        if (*p == '<') return left >= kRowEnd.size() && Word4(p) == kRowEndHead && p[4] == '>' ? End::Row : End::None;
        if (*p == '\r') return left >= kLineEnd.size() && p[1] == '\r' && p[2] == '\n' ? End::Line : End::None;
        return End::None;
    }

    // Whether `word` stands at `at`.
    bool HasAt(std::size_t at, std::string_view word) const { return text_.substr(at, word.size()) == word; }

    static std::uint32_t Word4(const char* p) {
        std::uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    static inline const std::uint32_t kRowEndHead = Word4("</tr");

    // Writes a cell's text decoded from UTF-8 and encoded in windows-1251, with
    // "&lt;" turned into "<" and, in the money column, full stops into commas;
    // the text ends before a NUL. Gives the end of what it wrote.
    static char* WriteText(std::string_view text, bool decimalComma, char* out) {
        const auto* data = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t size = text.size();
        std::size_t at = 0;
        while (at < size) {
            const unsigned char b = data[at];
            if (!kTextStops[b]) {
                *out++ = static_cast<char>(b);
                ++at;
            } else if ((b | 1u) == 0xD1 && at + 1 < size && (data[at + 1] & 0xC0) == 0x80) {
                // Two-byte Cyrillic letters, most of a Russian bill, take the short way.
                *out++ = kCyrillicPairs[((b & 1u) << 6) | (data[at + 1] & 0x3Fu)];
                at += 2;
            } else if (b == '.') {
                *out++ = decimalComma ? ',' : '.';
                ++at;
            } else if (b == '&') {
                const bool escaped = text.substr(at, kEscapedLess.size()) == kEscapedLess;
                *out++ = escaped ? '<' : '&';
                at += escaped ? kEscapedLess.size() : 1;
            } else if (b == 0) {
                break;
            } else {
                // A lead byte with its continuation bytes, none of which decodes to NUL.
                std::size_t next = at + 1;
                while (next < size && (data[next] & 0xC0) == 0x80) ++next;
                DecodeUtf8(text.substr(at, next - at), [&out](char32_t cp) {
                    *out++ = ToCp1251(cp);
                    return true;
                });
                at = next;
            }
        }
        return out;
    }

    std::string_view text_;
    StructureBytes structure_;
};

}  // namespace

std::string CallTableFileText(std::string_view tableText) { return TableWriter(tableText).Write(); }

ExportResult ExportCalls(std::string_view buffer, std::int64_t searchFrom, const std::string& xlsPath,
                         FileSystem& files, TableSearch* search) {
    ExportResult result;
    result.tableHead = search ? search->head.Find(searchFrom) : SearchFrom(buffer, searchFrom, kTableHeadMarker);
    if (result.tableHead == 0) return result;
    const std::int64_t totalFrom = result.tableHead + 4;
    result.totalPos = search ? search->total.Find(totalFrom) : SearchFrom(buffer, totalFrom, kTotalMarker);
    if (result.totalPos == 0) return result;
    const auto tableText = buffer.substr(static_cast<std::size_t>(result.tableHead - 1),
                                         static_cast<std::size_t>(result.totalPos - result.tableHead + 1));
    const WriteResult write = WriteFileAtomically(files, xlsPath, CallTableFileText(tableText));
    result.written = write.ok;
    result.error = write.error;
    return result;
}

WriteResult WriteNoData(FileSystem& files, const std::string& xlsPath) {
    return WriteFileAtomically(files, xlsPath, kNoDataText);
}

}  // namespace larvesta
