#include "run/call_export.h"

#include <algorithm>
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

// Finds the bytes at which a table's structure can change: the tag brackets
// "<" and ">" and CR. Tables are dense with them, so the search keeps a bit
// mask of a 64-byte block and answers from it until the block is passed.
class StructureBytes {
  public:
    explicit StructureBytes(std::string_view text) : text_(text) {}

    // Position of the first such byte at or after `from`, or the text's size.
    std::size_t Next(std::size_t from) {
        while (from < text_.size()) {
            const std::size_t block = from & ~std::size_t{63};
            if (block != block_) Load(block);
            const std::uint64_t pending = mask_ & (~std::uint64_t{0} << (from - block));
            if (pending != 0) return block + static_cast<std::size_t>(__builtin_ctzll(pending));
            from = block + 64;
        }
        return text_.size();
    }

  private:
    static bool IsStructure(char c) { return c == '<' || c == '>' || c == '\r'; }

    void Load(std::size_t block) {
        block_ = block;
        mask_ = 0;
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
                mask_ |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hits))) << (part * 16);
            }
            return;
        }
#endif
        const std::size_t count = std::min<std::size_t>(64, text_.size() - block);
        for (std::size_t i = 0; i < count; ++i) {
            if (IsStructure(at[i])) mask_ |= std::uint64_t{1} << i;
        }
    }

    std::string_view text_;
    std::size_t block_ = ~std::size_t{0};
    std::uint64_t mask_ = 0;
};

// Walks a table once and writes its file. Rows end at "</tr>" and line pieces
// within a row at CR CR LF; the two never share a byte, so meeting them in one
// pass splits exactly as splitting rows first and then lines would. Each piece
// is read in up to three phases: up to its first ">", its text up to the next
// "<", and the rest up to the piece's end.
class TableWriter {
  public:
    explicit TableWriter(std::string_view text) : text_(text), structure_(text) {}

    std::string Write() {
        // The file is never longer than the table: a piece's TAB stands in for
        // its CR CR LF, or with the row's LF for the "</tr>", and no character
        // of a cell takes more bytes in windows-1251 than in UTF-8.
        file_.assign(text_.size(), '\0');
        out_ = file_.data();
        std::size_t pieceStart = 0;
        int k = 0;
        for (;;) {
            char* const pieceOut = out_;
            const bool written = !HasAt(pieceStart, kRowOpening);
            std::size_t at = pieceStart;
            End end = End::None;
            if (written) {
                at = FindTextStart(pieceStart, end);
                if (end == End::None) {
                    at = WriteText(at + 1, k == kDecimalCommaPiece, end);
                }
            }
            if (end == End::None) at = FindPieceEnd(at, end);
            if (end == End::None) break;  // the start of the total row: never written
            const bool empty = at == pieceStart;
            if (written && !empty) {
                *out_++ = '\t';
            } else {
                out_ = pieceOut;
            }
            if (end == End::Row) {
                *out_++ = '\n';
                completeRows_ = static_cast<std::size_t>(out_ - file_.data());
                pieceStart = at + kRowEnd.size();
                k = 0;
            } else {
                pieceStart = at + kLineEnd.size();
                ++k;
            }
        }
        file_.resize(completeRows_);
        return std::move(file_);
    }

  private:
    enum class End { None, Line, Row };

    // What ends a piece at `at`, if anything.
    End EndAt(std::size_t at) const {
        const char c = text_[at];
        if (c == '<' && HasAt(at, kRowEnd)) return End::Row;
        if (c == '\r' && HasAt(at, kLineEnd)) return End::Line;
        return End::None;
    }

    // Whether `word` stands at `at`; compared by hand since the words are a few bytes.
    bool HasAt(std::size_t at, std::string_view word) const {
        if (text_.size() - at < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (text_[at + i] != word[i]) return false;
        }
        return true;
    }

    // The position of the piece's first ">", or of the piece's end (`end` set).
    std::size_t FindTextStart(std::size_t from, End& end) {
        for (std::size_t at = structure_.Next(from); at < text_.size(); at = structure_.Next(at + 1)) {
            if (text_[at] == '>') return at;
            end = EndAt(at);
            if (end != End::None) return at;
        }
        return text_.size();
    }

    // The position of the piece's end (`end` set), or the text's size.
    std::size_t FindPieceEnd(std::size_t from, End& end) {
        for (std::size_t at = structure_.Next(from); at < text_.size(); at = structure_.Next(at + 1)) {
            end = EndAt(at);
            if (end != End::None) return at;
        }
        return text_.size();
    }

    // Writes the cell text from `from` up to the next "<" or the piece's end,
    // decoded from UTF-8 and encoded in windows-1251, "&lt;" turned into "<"
    // and, in the money column, full stops into commas; the text ends before a
    // NUL. Gives the position where the text stopped.
    std::size_t WriteText(std::size_t from, bool decimalComma, End& end) {
        const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t size = text_.size();
        std::size_t at = from;
        while (at < size) {
            const unsigned char b = data[at];
            if (b < 0x80) {
                if (b == '<') return at;
                if (b == '\r') {
                    end = EndAt(at);
                    if (end != End::None) return at;
                } else if (b == 0) {
                    return at;  // nothing after a NUL is written; the piece's end is found as usual
                } else if (b == '&' && HasAt(at, kEscapedLess)) {
                    *out_++ = '<';
                    at += kEscapedLess.size();
                    continue;
                }
                *out_++ = (decimalComma && b == '.') ? ',' : static_cast<char>(b);
                ++at;
                continue;
            }
            // Two-byte Cyrillic letters, most of a Russian bill, take the short way.
            if ((b == 0xD0 || b == 0xD1) && at + 1 < size && data[at + 1] >= 0x80 && data[at + 1] <= 0xBF) {
                const char32_t cp = (char32_t{b & 0x1Fu} << 6) | (data[at + 1] & 0x3Fu);
                *out_++ = cp >= 0x0410 && cp <= 0x044F ? static_cast<char>(cp - 0x0410 + 0xC0) : ToCp1251(cp);
                at += 2;
                continue;
            }
            // A lead byte with its continuation bytes, which are never "<", CR or NUL.
            std::size_t next = at + 1;
            while (next < size && (data[next] & 0xC0) == 0x80) ++next;
            DecodeUtf8(text_.substr(at, next - at), [this](char32_t cp) {
                *out_++ = ToCp1251(cp);
                return true;
            });
            at = next;
        }
        return at;
    }

    std::string_view text_;
    StructureBytes structure_;
    std::string file_;
    char* out_ = nullptr;
    std::size_t completeRows_ = 0;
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
