#include "export/workbook.h"

#include <locale.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "export/call_export.h"

namespace larvesta {

namespace {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;
constexpr std::size_t kMaxCellCharacters = 32'767;
constexpr int kMaxDigits = 15;  // what a double keeps of any decimal number
constexpr double kMaxColumnWidth = 255;
constexpr const char* kSheetName = "Сведения о разговорах";
constexpr std::size_t kNoDataCharacters = 10;  // "Нет данных"
// Integers of more digits than this are shown in exponent form by the
// "General" format, so they get the format "0".
constexpr int kGeneralIntegerDigits = 11;
// An unsigned integer of this many digits or more is a phone number or an
// identifier: text, so a column of them is even and none shows as 3,75E+11.
constexpr std::size_t kIdentifierDigits = 7;
constexpr int kFirstYear = 1900;  // a sheet's dates start on 1900-01-01

// Cell formats beside General (0) and 1 to kMaxDigits decimals.
constexpr int kIntegerFormat = kMaxDigits + 1;    // "0"
constexpr int kDateFormat = kMaxDigits + 2;       // "DD.MM.YYYY"
constexpr int kTimeFormat = kMaxDigits + 3;       // "hh:mm:ss"
constexpr int kShortHourFormat = kMaxDigits + 4;  // "h:mm:ss", for times written with one digit for the hour
constexpr int kFormatCount = kMaxDigits + 5;

// The library prints doubles with printf, which follows the locale's decimal
// separator (a desktop program runs in the user's locale, and a comma there
// would make the workbook unreadable); the thread works in the "C" locale while
// it builds a workbook.
class CLocaleScope {
  public:
    CLocaleScope() {
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
        previous_ = cLocale ? uselocale(cLocale) : locale_t{};
    }
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

  private:
    locale_t previous_{};
};

struct WorkbookDeleter {
    void operator()(lxw_workbook* workbook) const {
        if (workbook) lxw_workbook_free(workbook);
    }
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// An "_xHHHH_" in a cell's text would be read back as the character it names
// (the escape that the library writes control characters in), so its "_" is
// written as such an escape itself.
bool IsEscapeLike(std::string_view text, std::size_t at) {
    return text.size() - at >= 7 && text[at] == '_' && text[at + 1] == 'x' && IsHex(text[at + 2]) &&
           IsHex(text[at + 3]) && IsHex(text[at + 4]) && IsHex(text[at + 5]) && text[at + 6] == '_';
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// U+FFFE and U+FFFF, which XML forbids and the library would write as they
// are, leaving a sheet no reader opens, become U+FFFD; the other characters
// XML forbids, control characters, the library escapes itself. In well-formed
// UTF-8 an EF byte starts a character, so EF BF BE and EF BF BF are those two.
void ReplaceNoncharacters(std::string& utf8) {
    for (auto at = utf8.find('\xEF'); at != std::string::npos; at = utf8.find('\xEF', at + 1)) {
        if (utf8.size() - at >= 3 && utf8[at + 1] == '\xBF' && (utf8[at + 2] == '\xBE' || utf8[at + 2] == '\xBF')) {
            utf8[at + 2] = '\xBD';
        }
    }
}

// A text cell ready for the library: its text as it is written, and how many
// characters it shows.
struct PreparedCell {
    std::string_view written;
    std::size_t characters = 0;
};

// Cuts `text` (UTF-8) to what a cell may hold and escapes it where needed,
// into `escaped`; gives a part of `text` itself when nothing needs escaping.
// Control characters the library escapes itself.
PreparedCell PrepareText(std::string_view text, std::string& escaped) {
    std::size_t characters = 0;
    std::size_t writtenCharacters = 0;  // the library counts the escapes' characters too
    bool escape = false;
    std::size_t end = 0;
    for (; end < text.size(); ++end) {
        if (IsContinuation(text[end])) continue;
        const std::size_t cost = IsEscapeLike(text, end) ? 7 : 1;
        if (writtenCharacters + cost > kMaxCellCharacters) break;
        escape |= cost != 1;
        writtenCharacters += cost;
        ++characters;
    }
    text = text.substr(0, end);
    if (!escape) return {text, characters};
    escaped.clear();
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (IsEscapeLike(text, at)) {
            escaped += "_x005F_";
        } else {
            escaped += text[at];
        }
    }
    return {escaped, characters};
}

// The number format of index `index`: see kIntegerFormat and those after it.
std::string NumberFormatText(int index) {
    switch (index) {
        case kIntegerFormat:
            return "0";
        case kDateFormat:
            return "DD.MM.YYYY";
        case kTimeFormat:
            return "hh:mm:ss";
        case kShortHourFormat:
            return "h:mm:ss";
        default:
            return "0." + std::string(static_cast<std::size_t>(index), '0');
    }
}

// The cell formats in use, made when first needed: bold or not, and the
// number format, by index: 0 General, 1 to kMaxDigits that many decimals, and
// those from kIntegerFormat on.
class Formats {
  public:
    explicit Formats(lxw_workbook* workbook) : workbook_(workbook) {}

    static int NumberIndex(const CellNumber& number) {
        if (number.decimals > 0) return number.decimals;
        return number.integerDigits > kGeneralIntegerDigits ? kIntegerFormat : 0;
    }

    lxw_format* Get(bool bold, int numberIndex) {
        lxw_format*& format = formats_[bold ? 1 : 0][static_cast<std::size_t>(numberIndex)];
        if (format == nullptr && (bold || numberIndex != 0)) {
            format = workbook_add_format(workbook_);
            if (format == nullptr) return nullptr;
            if (bold) format_set_bold(format);
            if (numberIndex != 0) format_set_num_format(format, NumberFormatText(numberIndex).c_str());
        }
        return format;
    }

  private:
    lxw_workbook* workbook_;
    std::array<std::array<lxw_format*, kFormatCount>, 2> formats_{};
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number written by the digits `text[from, from + count)`, or -1 when one
// of them is no digit.
int DigitsValue(std::string_view text, std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t at = from; at < from + count; ++at) {
        if (!IsDigit(text[at])) return -1;
        value = value * 10 + (text[at] - '0');
    }
    return value;
}

int DaysInMonth(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// "dd.mm.yyyy", a day the calendar has, from kFirstYear on.
bool ReadDate(std::string_view text, CellValue& value) {
    if (text.size() != 10 || text[2] != '.' || text[5] != '.') return false;
    const int day = DigitsValue(text, 0, 2);
    const int month = DigitsValue(text, 3, 2);
    const int year = DigitsValue(text, 6, 4);
    if (day < 1 || month < 1 || month > 12 || year < kFirstYear || day > DaysInMonth(year, month)) return false;
    value.type = CellType::Date;
    value.year = year;
    value.month = month;
    value.day = day;
    return true;
}

// "hh:mm:ss" or "h:mm:ss", within a day.
bool ReadTime(std::string_view text, CellValue& value) {
    if (text.size() != 7 && text.size() != 8) return false;
    const std::size_t hourDigits = text.size() - 6;
    if (text[hourDigits] != ':' || text[hourDigits + 3] != ':') return false;
    const int hour = DigitsValue(text, 0, hourDigits);
    const int minute = DigitsValue(text, hourDigits + 1, 2);
    const int second = DigitsValue(text, hourDigits + 4, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    value.type = CellType::Time;
    value.hour = hour;
    value.minute = minute;
    value.second = second;
    value.twoDigitHour = hourDigits == 2;
    return true;
}

std::string LibraryError(lxw_error error) {
    std::string text = std::string("libxlsxwriter: ") + lxw_strerror(error);
    // These leave the system's reason in errno.
    if (error == LXW_ERROR_CREATING_XLSX_FILE || error == LXW_ERROR_CREATING_TMPFILE ||
        error == LXW_ERROR_ZIP_FILE_OPERATION) {
        text += ": " + SystemErrorText(errno);
    }
    return text;
}

std::string SystemError(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + SystemErrorText(error);
}

// The folder for the temporary files when the caller names none: TMPDIR when
// set, else /dev/shm, where creating, writing and deleting the ten or so
// files of each workbook costs half what it does on a disk's file system
// (the whole conversion of a small table takes half as long), else /tmp.
std::string DefaultTempFolder() {
    if (const char* chosen = std::getenv("TMPDIR"); chosen && *chosen) return chosen;
    struct stat info {};
    if (::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0) {
        return "/dev/shm";
    }
    return "/tmp";
}

// The file the library writes the workbook into: a file in memory that no
// folder names, so calls at the same time never share one, nothing is left
// behind by a killed run, and the workbook reaches the subscriber's folder
// only through the file layer, once it is whole. The library opens it by the
// path of its descriptor.
class Scratch {
  public:
    Scratch() = default;
    ~Scratch() {
        if (fd_ >= 0) ::close(fd_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    Status Create() {
        fd_ = ::memfd_create("larvesta-workbook", MFD_CLOEXEC);
        if (fd_ < 0) return Failure{std::string("не удалось создать временный файл книги: ") + SystemErrorText(errno)};
        path_ = "/proc/self/fd/" + std::to_string(fd_);
        return {};
    }
    [[nodiscard]] const std::string& Path() const { return path_; }

    // What the library wrote.
    Result<std::string> Read() const {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return Failure{SystemErrorText(errno)};
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Failure{SystemErrorText(errno)};
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// The library's own temporary files (the sheet's rows, then each part of the
// workbook) are made in `folder` and unlinked as soon as they are made: the
// folder is checked first, so its failure names it.
Status CheckTempFolder(const std::string& folder) {
    struct stat info {};
    int error = ::stat(folder.c_str(), &info) != 0 ? errno : !S_ISDIR(info.st_mode) ? ENOTDIR : 0;
    if (error == 0 && ::access(folder.c_str(), W_OK | X_OK) != 0) error = errno;
    if (error == 0) return {};
    return Failure{SystemError("не удалось создать временный файл книги в папке", folder, error)};
}

// A cell written: the library's answer, and how many characters it shows.
struct WrittenCell {
    lxw_error error = LXW_NO_ERROR;
    std::size_t characters = 0;
};

// Writes the cell `utf8[from, to)` at `row`, `column` as what ReadCellValue
// makes of it; may put a NUL at `to`, whose byte has been read already.
WrittenCell WriteCell(lxw_worksheet* sheet, std::uint32_t row, std::uint32_t column, std::string& utf8,
                      std::size_t from, std::size_t to, Formats& formats, std::string& escaped) {
    const std::string_view text(utf8.data() + from, to - from);
    const bool bold = row == 0;
    const auto col = static_cast<lxw_col_t>(column);
    const CellValue value = ReadCellValue(text);
    switch (value.type) {
        case CellType::Number: {
            const CellNumber& number = value.number;
            return {
                worksheet_write_number(sheet, row, col, number.value, formats.Get(bold, Formats::NumberIndex(number))),
                (number.value < 0 ? 1 : 0) + static_cast<std::size_t>(number.integerDigits) +
                    (number.decimals > 0 ? 1 + static_cast<std::size_t>(number.decimals) : 0)};
        }
        case CellType::Date: {
            lxw_datetime date{value.year, value.month, value.day, 0, 0, 0};
            return {worksheet_write_datetime(sheet, row, col, &date, formats.Get(bold, kDateFormat)),
                    std::string_view("dd.mm.yyyy").size()};
        }
        case CellType::Time: {
            lxw_datetime time{0, 0, 0, value.hour, value.minute, static_cast<double>(value.second)};
            const int format = value.twoDigitHour ? kTimeFormat : kShortHourFormat;
            return {worksheet_write_datetime(sheet, row, col, &time, formats.Get(bold, format)),
                    std::string_view(value.twoDigitHour ? "hh:mm:ss" : "h:mm:ss").size()};
        }
        case CellType::Text:
            break;
    }
    const PreparedCell cell = PrepareText(text, escaped);
    if (cell.written.data() == text.data()) {
        // The library wants a NUL-terminated text (and copies it); the byte
        // after it is a separator already read, or a cut.
        utf8[from + cell.written.size()] = '\0';
    }
    return {worksheet_write_string(sheet, row, col, cell.written.data(), formats.Get(bold, 0)), cell.characters};
}

// Writes the cells of `utf8` into `sheet` and gives, for each column, the
// most characters a cell of it shows; fails with the reason when it could not.
Status WriteTable(std::string& utf8, lxw_worksheet* sheet, Formats& formats, std::vector<std::size_t>& widths) {
    std::string escaped;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::size_t cellStart = 0;
    for (std::size_t at = 0; at <= utf8.size(); ++at) {
        const char c = at == utf8.size() ? '\n' : utf8[at];
        if (c != '\t' && c != '\n') continue;
        if (at > cellStart) {
            if (row >= kMaxRows) {
                return Failure{"в таблице больше строк, чем вмещает лист книги (" + std::to_string(kMaxRows) + ")"};
            }
            if (column >= kMaxColumns) {
                return Failure{"в строке " + std::to_string(row + 1) +
                               " таблицы больше столбцов, чем вмещает лист книги (" + std::to_string(kMaxColumns) +
                               ")"};
            }
            const WrittenCell cell = WriteCell(sheet, row, column, utf8, cellStart, at, formats, escaped);
            if (cell.error != LXW_NO_ERROR) return Failure{LibraryError(cell.error)};
            if (widths.size() <= column) widths.resize(column + 1, 0);
            widths[column] = std::max(widths[column], cell.characters);
        }
        if (c == '\t') {
            ++column;
        } else {
            ++row;
            column = 0;
        }
        cellStart = at + 1;
    }
    return {};
}

double ColumnWidth(std::size_t characters) {
    // A little more than one unit a character: Cyrillic letters and bold
    // text are wider than the digits the unit is measured with.
    return std::min(kMaxColumnWidth, static_cast<double>(characters) * 1.1 + 2);
}

// Makes the workbook of `fileText` at `path`; fails with the reason when it could not.
Status BuildWorkbook(std::string_view fileText, const std::string& tempFolder, const std::string& path) {
    lxw_workbook_options libraryOptions{};
    // Rows go to the temporary file as they are written, not into a tree of
    // cells in memory (some ten times the text), and strings are written in
    // place instead of into a shared table.
    libraryOptions.constant_memory = LXW_TRUE;
    libraryOptions.tmpdir = const_cast<char*>(tempFolder.c_str());  // only read
    std::unique_ptr<lxw_workbook, WorkbookDeleter> workbook(workbook_new_opt(path.c_str(), &libraryOptions));
    if (!workbook) return Failure{LibraryError(LXW_ERROR_MEMORY_MALLOC_FAILED)};
    lxw_doc_properties properties{};
    properties.created = kWorkbookCreated;
    lxw_error error = workbook_set_properties(workbook.get(), &properties);
    if (error != LXW_NO_ERROR) return Failure{LibraryError(error)};
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), kSheetName);
    if (sheet == nullptr) return Failure{LibraryError(LXW_ERROR_MEMORY_MALLOC_FAILED)};

    Formats formats(workbook.get());
    std::vector<std::size_t> widths;
    if (fileText == kNoDataText) {
        const std::string text = Cp1251ToUtf8(fileText);
        error = worksheet_write_string(sheet, 0, 0, text.c_str(), nullptr);
        if (error != LXW_NO_ERROR) return Failure{LibraryError(error)};
        widths.push_back(kNoDataCharacters);
    } else {
        std::string utf8 = WellFormedUtf8(fileText);
        ReplaceNoncharacters(utf8);
        Status written = WriteTable(utf8, sheet, formats, widths);
        if (!written) return written;
        if (!utf8.empty()) worksheet_freeze_panes(sheet, 1, 0);
    }
    for (std::size_t column = 0; column < widths.size(); ++column) {
        if (widths[column] == 0) continue;
        error = worksheet_set_column(sheet, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column),
                                     ColumnWidth(widths[column]), nullptr);
        if (error != LXW_NO_ERROR) return Failure{LibraryError(error)};
    }
    error = workbook_close(workbook.release());  // writes the file and frees the workbook
    if (error != LXW_NO_ERROR) return Failure{LibraryError(error)};
    return {};
}

}  // namespace

std::optional<CellNumber> ParseCellNumber(std::string_view cell) {
    const auto first = cell.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    cell = cell.substr(first, cell.find_last_not_of(' ') - first + 1);
    const bool negative = cell.front() == '-';
    const std::string_view unsignedPart = cell.substr(negative ? 1 : 0);
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t integerDigits = 0;
    while (integerDigits < unsignedPart.size() && isDigit(unsignedPart[integerDigits])) ++integerDigits;
    if (integerDigits == 0 || (integerDigits > 1 && unsignedPart[0] == '0')) return std::nullopt;
    std::size_t decimals = 0;
    if (integerDigits < unsignedPart.size()) {
        const char separator = unsignedPart[integerDigits];
        if (separator != '.' && separator != ',') return std::nullopt;
        const std::string_view fraction = unsignedPart.substr(integerDigits + 1);
        if (fraction.empty() || !std::all_of(fraction.begin(), fraction.end(), isDigit)) return std::nullopt;
        decimals = fraction.size();
    }
    if (integerDigits + decimals > static_cast<std::size_t>(kMaxDigits)) return std::nullopt;
    // Digits and a point, for a correctly rounded conversion in any locale.
    std::array<char, kMaxDigits + 3> plain{};
    std::size_t length = 0;
    if (negative) plain[length++] = '-';
    for (const char c : unsignedPart) plain[length++] = c == ',' ? '.' : c;
    CellNumber number;
    number.integerDigits = static_cast<int>(integerDigits);
    number.decimals = static_cast<int>(decimals);
    const auto parsed = std::from_chars(plain.data(), plain.data() + length, number.value);
    if (parsed.ec != std::errc{} || parsed.ptr != plain.data() + length) return std::nullopt;
    if (negative && number.value == 0) return std::nullopt;  // "-0" cannot be shown as written
    return number;
}

CellValue ReadCellValue(std::string_view cell) {
    CellValue value;
    const std::string_view text = TrimSpaces(cell);
    if (ReadDate(text, value) || ReadTime(text, value)) return value;
    if (text.size() >= kIdentifierDigits && std::all_of(text.begin(), text.end(), IsDigit)) return value;
    if (const auto number = ParseCellNumber(text)) {
        value.type = CellType::Number;
        value.number = *number;
    }
    return value;
}

Result<std::string> MakeWorkbook(std::string_view fileText, const WorkbookOptions& options) {
    // zlib takes and frees about 270 KB for each of the ten parts of a
    // workbook; with glibc's default threshold of 128 KB the heap is shrunk
    // and grown again for each, which on a virtual machine costs more than the
    // compression itself (5 to 10 times the whole conversion, measured).
    static std::once_flag tuneMemory;
    std::call_once(tuneMemory, [] { mallopt(M_TRIM_THRESHOLD, 8 << 20); });

    const std::string tempFolder = options.tempFolder.empty() ? DefaultTempFolder() : options.tempFolder;
    Status built = CheckTempFolder(tempFolder);
    if (!built) return Failure{built.Reason()};
    Scratch scratch;
    built = scratch.Create();
    if (!built) return Failure{built.Reason()};
    {
        // The library is not used by two threads at once: it formats the
        // creation time with gmtime, whose result is shared.
        static std::mutex libraryMutex;
        const std::lock_guard lock(libraryMutex);
        const CLocaleScope cLocale;
        built = BuildWorkbook(fileText, tempFolder, scratch.Path());
    }
    if (!built) return Failure{built.Reason()};
    Result<std::string> written = scratch.Read();
    if (!written) return Failure{"не удалось прочитать временный файл книги: " + written.Reason()};
    return written;
}

}  // namespace larvesta
