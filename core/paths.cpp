/*
 * Splits a path at its last separator, found by LastSeparator scanning from the end; GetFilePath
 * keeps the text before it, GetFileName the text after.
 */
#include "core/paths.h"

namespace larvesta {

bool IsPathSeparator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/';
#else
    return c == '/';
#endif
}

namespace {

std::string_view::size_type LastSeparator(std::string_view path) {
    for (auto i = path.size(); i > 0; --i) {
        if (IsPathSeparator(path[i - 1])) return i - 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::string GetFilePath(std::string_view path, bool withSlash) {
    const auto last = LastSeparator(path);
    if (last == std::string_view::npos) return {};
    // For "/a/b.txt", last is 2, giving "/a/" with the slash and "/a" without.
    return std::string(path.substr(0, withSlash ? last + 1 : last));
}

std::string GetFileName(std::string_view path) {
    const auto last = LastSeparator(path);
    if (last == std::string_view::npos) return std::string(path);
    return std::string(path.substr(last + 1));
}

}  // namespace larvesta
