#include "export/call_export.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"
#include "export/character_references.h"

namespace larvesta {

namespace {

constexpr std::string_view kRowEnd = "</tr>";
constexpr std::string_view kLineEnd = "\r\r\n";
constexpr std::string_view kRowOpening = "<tr";
// The line piece whose full stops become commas: the ninth cell of a data row,
// a money column that a Russian spreadsheet reads only with a decimal comma.
constexpr int kDecimalCommaPiece = 10;

// Bytes of a cell's text that need more than a copy: "<" and CR, which may
// end it, a NUL, after which nothing is written, TAB and LF, which would
// split the file's cells and rows, the start of a character reference, the
// full stop of the money column, and all of UTF-8 beyond ASCII.
constexpr std::array<bool, 256> kTextStops = [] {
    std::array<bool, 256> stops{};
    for (const unsigned char c : {'\0', '\t', '\n', '&', '.', '<', '\r'}) stops[c] = true;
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
// can change: the tag brackets "<" and ">", CR and LF. Tables are dense with them,
// so the positions come from a bit mask of one 64-byte block at a time.
class StructureBytes {
  public:
    explicit StructureBytes(std::string_view text) : text_(text) { SkipTo(0); }

    // The next position, or the text's size when there is none.
    std::size_t Next() {
        while (bits_ == 0) {
            block_ += 64;
            if (block_ >= text_.size()) return text_.size();
            bits_ = blockMask_ = Load(block_);
        }
        const std::size_t at = block_ + static_cast<std::size_t>(__builtin_ctzll(bits_));
        bits_ &= bits_ - 1;
        return at;
    }

    // Goes to `from`: the next position given is the first at or after it.
    void SkipTo(std::size_t from) {
        const std::size_t block = from & ~std::size_t{63};
        if (block != block_ || !loaded_) {
            block_ = block;
            blockMask_ = block < text_.size() ? Load(block) : 0;
            loaded_ = true;
        }
        bits_ = blockMask_ & (~std::uint64_t{0} << (from - block));
    }

  private:
    static bool IsStructure(char c) { return c == '<' || c == '>' || c == '\r' || c == '\n'; }

    std::uint64_t Load(std::size_t block) const {
        std::uint64_t mask = 0;
        const char* at = text_.data() + block;
#if defined(__SSE2__)
        if (block + 64 <= text_.size()) {
            const __m128i less = _mm_set1_epi8('<');
            const __m128i greater = _mm_set1_epi8('>');
            const __m128i cr = _mm_set1_epi8('\r');
            const __m128i lf = _mm_set1_epi8('\n');
            for (int part = 0; part < 4; ++part) {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + part * 16));
                const __m128i hits =
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, less), _mm_cmpeq_epi8(bytes, greater)),
                                 _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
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
    std::uint64_t blockMask_ = 0;  // every position of the block
    std::uint64_t bits_ = 0;       // the positions of the block not given yet
    bool loaded_ = false;
};

// The UTF-8 bytes of `cp` at `out`; gives the position after them.
char* PutUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// TAB, LF or CR: characters that a cell's text never holds.
constexpr bool IsBreak(char32_t cp) { return cp == '\t' || cp == '\n' || cp == '\r'; }

// "</td" or "</th" in any letter case at the start of `text`: a cell's closing tag.
bool IsClosingTag(std::string_view text) {
    if (text.size() < 4 || text[0] != '<' || text[1] != '/' || (text[2] | 0x20) != 't') return false;
    const char last = static_cast<char>(text[3] | 0x20);
    return last == 'd' || last == 'h';
}

// How much of what follows a piece's first ">" is the cell's content: up to
// its closing tag, else up to its last "<", else all of it.
std::size_t CellContentLength(std::string_view rest) {
    for (auto at = rest.find('<'); at != std::string_view::npos; at = rest.find('<', at + 1)) {
        if (IsClosingTag(rest.substr(at))) return at;
    }
    return std::min(rest.size(), rest.rfind('<'));
}

// The bytes of `content` without its tags, each from "<" to the next ">" or
// to the end, and up to its first NUL, into `bytes`.
void RemoveTags(std::string_view content, std::string& bytes) {
    bytes.clear();
    for (std::size_t at = 0; at < content.size() && content[at] != '\0'; ++at) {
        if (content[at] != '<') {
            bytes += content[at];
            continue;
        }
        at = content.find('>', at);
        if (at == std::string_view::npos) break;
    }
}

// Walks a table once and writes its file. Rows end at "</tr>" and line pieces
// within a row at its line ends: CR CR LF, the bill's own, or, in a row that
// holds none, LF with the CR before it if there is one (a bill saved again by
// an editor). Row ends and line ends never share a byte, so meeting them in
// one pass splits exactly as splitting rows first and then lines would. What
// a piece gives depends on the piece and its row's line ends alone, so tables
// cut after a "</tr>" give, one after the other, the bytes of the whole.
//
// A piece's content runs from its first ">" to its cell's closing tag, else to
// its last "<", else to its end; its text is that content without tags, cut at
// a NUL, with its character references decoded. Cells of plain text, the usual
// "<td>text</td>" and a line end, are written in one pass as they are read;
// anything else is walked structure byte by structure byte, and a piece with
// tags or a NUL inside its content is taken apart in steps.
template <CellEncoding kEncoding>
class TableWriter {
  public:
    explicit TableWriter(std::string_view text) : text_(text), structure_(text), nextCrCrLf_(text.find(kLineEnd)) {
        StartRow(0);
    }

    std::string Write() {
        // A piece's TAB stands in for its line end, or with the row's LF for
        // the "</tr>", no reference is shorter than its character, and no
        // character takes more bytes in windows-1251 than in UTF-8. Only
        // invalid UTF-8 grows: a byte may become the three of U+FFFD.
        const std::size_t room = text_.size() * (kEncoding == CellEncoding::Utf8 ? 3 : 1) + 1;
        const auto buffer = std::make_unique_for_overwrite<char[]>(room);
        char* out = buffer.get();
        std::size_t completeRows = 0;  // length of the file after the last complete row
        std::size_t pieceStart = 0;
        int k = 0;
        for (;;) {
            const bool read = !HasAt(pieceStart, kRowOpening);
            const PieceEnd end = read ? ReadPiece(pieceStart, k == kDecimalCommaPiece, out) : FindEnd(pieceStart);
            if (end.kind == End::None) break;  // the start of the total row: never written
            if (read && end.at != pieceStart) *out++ = '\t';
            if (end.kind == End::Row) {
                *out++ = '\n';
                completeRows = static_cast<std::size_t>(out - buffer.get());
                pieceStart = end.at + end.length;
                StartRow(pieceStart);
                k = 0;
            } else {
                pieceStart = end.at + end.length;
                ++k;
            }
        }
        return std::string(buffer.get(), completeRows);
    }

  private:
    enum class End { None, Line, Row };
    struct PieceEnd {
        std::size_t at;
        End kind;
        std::size_t length = 0;  // of the line end or "</tr>"
    };

    // Reads the line ends of the row starting at `rowStart`: LF or CR LF when
    // the row holds no CR CR LF. The first CR CR LF ahead is kept, and the
    // search for a "</tr>" before it covers this row alone, so the table is
    // read once however its rows end.
    void StartRow(std::size_t rowStart) {
        if (nextCrCrLf_ != std::string_view::npos && nextCrCrLf_ < rowStart) {
            nextCrCrLf_ = text_.find(kLineEnd, rowStart);
        }
        lfLines_ = nextCrCrLf_ == std::string_view::npos ||
                   text_.substr(rowStart, nextCrCrLf_ - rowStart).find(kRowEnd) != std::string_view::npos;
    }

    // Writes the text of the piece at `pieceStart` and finds where the piece ends.
    PieceEnd ReadPiece(std::size_t pieceStart, bool decimalComma, char*& out) {
        std::size_t textStart = 0;
        if (IsCellOpening(pieceStart)) {
            textStart = pieceStart + kCellOpeningLength;
        } else {
            structure_.SkipTo(pieceStart);
            for (std::size_t at = structure_.Next(); at < text_.size(); at = structure_.Next()) {
                if (text_[at] == '>') {
                    textStart = at + 1;
                    break;
                }
                const PieceEnd end = EndAt(at);
                if (end.kind != End::None) return end;
            }
            if (textStart == 0) return {text_.size(), End::None};
        }
        char* const textOut = out;
        const std::size_t stop = WritePlainText(textStart, decimalComma, out);
        if (stop == text_.size()) return {stop, End::None};
        if (const std::size_t length = LineEndLength(stop)) return {stop, End::Line, length};
        if (const std::size_t length = CellClosingLineEnd(stop)) {
            return {stop + kCellClosingLength, End::Line, length};
        }
        if (text_[stop] == '<') {
            if (IsClosingTag(text_.substr(stop))) return FindEnd(stop);
            if (const PieceEnd end = EndAt(stop); end.kind == End::Row) return end;
        }
        // A tag inside the content, or a NUL: the piece is written over again.
        out = textOut;
        return WriteContent(textStart, decimalComma, out);
    }

    // The first end of a piece at or after `from`.
    PieceEnd FindEnd(std::size_t from) {
        structure_.SkipTo(from);
        for (std::size_t at = structure_.Next(); at < text_.size(); at = structure_.Next()) {
            const PieceEnd end = EndAt(at);
            if (end.kind != End::None) return end;
        }
        return {text_.size(), End::None};
    }

    // What ends a piece at `at`, if anything.
    PieceEnd EndAt(std::size_t at) const {
        const char* p = text_.data() + at;
        const std::size_t left = text_.size() - at;
        if (*p == '<' && left >= kRowEnd.size() && Word4(p) == kRowEndHead && p[4] == '>') {
            return {at, End::Row, kRowEnd.size()};
        }
        if (const std::size_t length = LineEndLength(at)) return {at, End::Line, length};
        return {at, End::None};
    }

    // The length of the line end at `at` in the row's form, or 0.
    std::size_t LineEndLength(std::size_t at) const {
        const std::size_t left = text_.size() - at;
        if (left == 0) return 0;
        if (lfLines_) {
            if (text_[at] == '\n') return 1;
            return left >= 2 && text_[at] == '\r' && text_[at + 1] == '\n' ? 2 : 0;
        }
        return left >= kLineEnd.size() && text_[at] == '\r' && text_[at + 1] == '\r' && text_[at + 2] == '\n'
                   ? kLineEnd.size()
                   : 0;
    }

    // "<td>" or "<th>": the text starts right after it.
    bool IsCellOpening(std::size_t at) const {
        if (text_.size() - at < kCellOpeningLength) return false;
        const std::uint32_t word = Word4(text_.data() + at);
        return word == kDataOpening || word == kHeaderOpening;
    }

    // "</td>" or "</th>" followed by a line end: the piece ends after the
    // tag. Gives the line end's length, or 0.
    std::size_t CellClosingLineEnd(std::size_t at) const {
        if (text_.size() - at <= kCellClosingLength) return 0;
        const std::uint32_t word = Word4(text_.data() + at);
        if ((word != kDataClosing && word != kHeaderClosing) || text_[at + 4] != '>') return 0;
        return LineEndLength(at + kCellClosingLength);
    }

    bool HasAt(std::size_t at, std::string_view word) const { return text_.substr(at, word.size()) == word; }

    static std::uint32_t Word4(const char* p) {
        std::uint32_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    static constexpr std::size_t kCellOpeningLength = 4;
    static constexpr std::size_t kCellClosingLength = 5;
    static inline const std::uint32_t kRowEndHead = Word4("</tr");
    static inline const std::uint32_t kDataOpening = Word4("<td>");
    static inline const std::uint32_t kHeaderOpening = Word4("<th>");
    static inline const std::uint32_t kDataClosing = Word4("</td");
    static inline const std::uint32_t kHeaderClosing = Word4("</th");

    // Writes one character of a cell's text; in the money column a full stop
    // becomes a comma. TAB, CR and LF become a space: in the file they would
    // end the cell or the row.
    static void Put(char32_t cp, bool decimalComma, char*& out) {
        if (decimalComma && cp == '.') cp = ',';
        if (IsBreak(cp)) cp = ' ';
        if constexpr (kEncoding == CellEncoding::Utf8) {
            out = PutUtf8(cp, out);
        } else {
            *out++ = ToCp1251(cp);
        }
    }

    // Writes a cell's text from `from` as long as it is plain: up to the next
    // "<", line end or NUL, decoded from UTF-8 with its character references,
    // and encoded. Gives the position where it stopped (the text's size at
    // its end).
    std::size_t WritePlainText(std::size_t from, bool decimalComma, char*& out) {
        const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t size = text_.size();
        std::size_t at = from;
        while (at < size) {
            const unsigned char b = data[at];
            if (!kTextStops[b]) {
                *out++ = static_cast<char>(b);
                ++at;
            } else if ((b | 1u) == 0xD1 && at + 1 < size && (data[at + 1] & 0xC0) == 0x80) {
                // Two-byte Cyrillic letters, most of a Russian bill, take the
                // short way, a whole word at a time.
                do {
                    if constexpr (kEncoding == CellEncoding::Utf8) {
                        *out++ = static_cast<char>(data[at]);
                        *out++ = static_cast<char>(data[at + 1]);
                    } else {
                        *out++ = kCyrillicPairs[((data[at] & 1u) << 6) | (data[at + 1] & 0x3Fu)];
                    }
                    at += 2;
                } while (at + 1 < size && (data[at] | 1u) == 0xD1 && (data[at + 1] & 0xC0) == 0x80);
            } else if (b == '<' || b == 0) {
                return at;
            } else if (b == '\r' || b == '\t' || b == '\n') {
                if (LineEndLength(at) != 0) return at;
                *out++ = ' ';
                ++at;
            } else if (b == '.') {
                *out++ = decimalComma ? ',' : '.';
                ++at;
            } else if (b == '&') {
                const CharacterReference reference = ReadCharacterReference(text_.substr(at));
                Put(reference.length != 0 ? reference.character : U'&', decimalComma, out);
                at += std::max<std::size_t>(reference.length, 1);
            } else {
                // A lead byte with its continuation bytes, none of which is a
                // structure byte or decodes to NUL.
                std::size_t next = at + 1;
                while (next < size && (data[next] & 0xC0) == 0x80) ++next;
                DecodeUtf8(text_.substr(at, next - at), [&out](char32_t cp) {
                    Put(cp, false, out);
                    return true;
                });
                at = next;
            }
        }
        return at;
    }

    // Writes the text of the piece whose content starts at `from`, step by
    // step: the content cut out, its tags removed, cut at a NUL, decoded from
    // UTF-8, its references decoded. Gives where the piece ends.
    PieceEnd WriteContent(std::size_t from, bool decimalComma, char*& out) {
        const PieceEnd end = FindEnd(from);
        if (end.kind == End::None) return end;  // a row never finished, whose text is never written
        const std::string_view piece = text_.substr(from, end.at - from);
        RemoveTags(piece.substr(0, CellContentLength(piece)), bytes_);
        characters_.clear();
        DecodeUtf8(bytes_, [this](char32_t cp) {
            characters_ += cp;
            return true;
        });
        const std::u32string_view characters = characters_;
        for (std::size_t at = 0; at < characters.size();) {
            const CharacterReference reference =
                characters[at] == U'&' ? ReadCharacterReference(characters.substr(at)) : CharacterReference{};
            Put(reference.length != 0 ? reference.character : characters[at], decimalComma, out);
            at += std::max<std::size_t>(reference.length, 1);
        }
        return end;
    }

    std::string_view text_;
    StructureBytes structure_;
    std::size_t nextCrCrLf_;     // the first CR CR LF at or after the row's start, if any
    bool lfLines_ = false;       // the row's lines end in LF or CR LF
    std::string bytes_;          // a piece's content without its tags
    std::u32string characters_;  // the same, decoded
};

}  // namespace

std::string CallTableFileText(std::string_view tableText, CellEncoding encoding) {
    if (encoding == CellEncoding::Utf8) return TableWriter<CellEncoding::Utf8>(tableText).Write();
    return TableWriter<CellEncoding::Windows1251>(tableText).Write();
}

ExportResult ExportCalls(TableSearch& search, std::int64_t from, std::int64_t end, CellEncoding encoding) {
    ExportResult result;
    result.table = search.Find(from, end);
    if (!result.table.Closed()) return result;
    const TableSpan& table = result.table;
    result.fileText = CallTableFileText(search.Buffer().substr(static_cast<std::size_t>(table.head - 1),
                                                               static_cast<std::size_t>(table.total - table.head + 1)),
                                        encoding);
    return result;
}

}  // namespace larvesta
