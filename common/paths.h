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

}  // namespace larvesta
