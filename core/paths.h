// Path helpers: split a path into its folder and its file name.
//
// The bill's folder is where subscriber files and the run log are written, and
// messages name files without their folder. Separators are the platform's own:
// the slash on POSIX systems, the backslash and the slash on Windows.
#pragma once

#include <string>
#include <string_view>

namespace larvesta {

// True for a character that separates folders in a path on this platform.
[[nodiscard]] bool IsPathSeparator(char c);

// The text of `path` before its last separator, including that separator when
// `withSlash` is true; an empty text when `path` holds no separator.
[[nodiscard]] std::string GetFilePath(std::string_view path, bool withSlash);

// The text of `path` after its last separator; the whole `path` when it holds none.
[[nodiscard]] std::string GetFileName(std::string_view path);

// What one run takes from the paths of its bill and its address list, worked
// out once at its start.
struct RunPaths {
    RunPaths(std::string_view billPath, std::string_view listPath)
        : billFolder(GetFilePath(billPath, true)), billName(GetFileName(billPath)), listName(GetFileName(listPath)) {}

    std::string billFolder;  // with its trailing separator: the subscriber files, the log and the journal go there
    std::string billName;    // named by the log's header, its read failures and the summary
    std::string listName;    // named by the records of numbers the list lacks
};

}  // namespace larvesta
