/*
 * Turns an OBJ file pattern into a sorted list of paths and joins scene-relative paths as plain
 * text. matching_files splits the text at its last slash, optionally checks that the folder lies
 * inside a given one, then lists that folder and keeps the names that match_from accepts. The
 * matcher walks pattern and name together and calls itself for a star, with in_set judging bracket
 * sets. Nothing is kept between calls.
 */
#include "scene/path_pattern.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "scene/velmar_section.h"

namespace Brova {

namespace {

namespace fs = std::filesystem;

// One "[...]" set at `pattern[at]`; `end` is past its "]", or npos for a "[" that opens none
// (then it is a plain character).
bool in_set(const std::string& pattern, std::size_t at, char c, std::size_t& end) {
    std::size_t i = at + 1;
    const bool negated = i < pattern.size() && pattern[i] == '!';
    if (negated) ++i;
    const std::size_t first = i;
    // For "[]a]" the scan for the closing bracket starts at "a", so the set holds "]" and "a".
    if (i < pattern.size() && pattern[i] == ']') ++i;  // a leading "]" is one of the set
    while (i < pattern.size() && pattern[i] != ']') ++i;
    if (i >= pattern.size()) {
        end = std::string::npos;
        return false;
    }
    end = i + 1;
    bool found = false;
    for (std::size_t k = first; k < i; ++k) {
        // A dash makes a range only with a character on both sides inside the set: "[0-9]" spans
        // the digits, while in "[a-]" the dash stands for itself.
        if (k + 2 < i && pattern[k + 1] == '-') {
            found = found || (pattern[k] <= c && c <= pattern[k + 2]);
            k += 2;
        } else {
            found = found || pattern[k] == c;
        }
    }
    return found != negated;
}

bool match_from(const std::string& pattern, std::size_t p, const std::string& name, std::size_t n) {
    while (p < pattern.size()) {
        const char token = pattern[p];
        if (token == '*') {
            // Tries the shortest stretch first and ends at the empty rest, so a trailing star also
            // matches nothing. For "*_#.obj" and "a_b_1.obj", the rest fails at the first
            // underscore because "b" is no digit, then matches from the second.
            for (std::size_t k = n; k <= name.size(); ++k) {
                if (match_from(pattern, p + 1, name, k)) return true;
            }
            return false;
        }
        if (n >= name.size()) return false;
        const char c = name[n];
        if (token == '[') {
            std::size_t end = 0;
            const bool found = in_set(pattern, p, c, end);
            if (end != std::string::npos) {
                if (!found) return false;
                p = end;
                ++n;
                continue;
            }
        }
        // An unclosed "[" arrives here and is compared literally. A "#" takes one digit and does
        // not match a "#" in the name.
        const bool one =
            token == '?' || (token == '#' && c >= '0' && c <= '9') || (token != '#' && token == c);
        if (!one) return false;
        ++p;
        ++n;
    }
    return n == name.size();
}

// Resolves symbolic links in the part of the path that exists; on failure it falls back to less
// resolved forms instead of throwing.
std::string real_path(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    const fs::path real = fs::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : real).string();
}

bool inside(const std::string& folder, const std::string& path) {
    // The root needs its own case, since it already ends in the slash tested for below. That test
    // keeps "/a/bc" from counting as inside "/a/b".
    if (folder == "/" || path == folder) return true;
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

}  // namespace

// Empty and "." parts are dropped but ".." is kept: "a/./b" with "../c.obj" gives "a/b/../c.obj".
std::string joined_path(const std::string& folder, const std::string& reference) {
    const bool absolute = !reference.empty() && reference[0] == '/';
    const std::string whole =
        absolute || folder.empty() || folder == "." ? reference : folder + "/" + reference;
    std::string out = !whole.empty() && whole[0] == '/' ? "/" : "";
    std::size_t start = 0;
    while (start <= whole.size()) {
        const std::size_t slash = std::min(whole.find('/', start), whole.size());
        const std::string part = whole.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        start = slash + 1;
    }
    return out.empty() ? "." : out;
}

bool matches_pattern(const std::string& pattern, const std::string& name) {
    return match_from(pattern, 0, name, 0);
}

std::vector<std::string> matching_files(const std::string& text,
                                        const std::optional<std::string>& within,
                                        std::size_t max_files) {
    const std::size_t cut = text.find_last_of('/');
    std::string folder = cut == std::string::npos ? "" : text.substr(0, cut + 1);
    const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    if (folder.find_first_not_of('/') != std::string::npos) {
        while (folder.back() == '/') folder.pop_back();
    }
    if (folder.find_first_of("*?[") != std::string::npos) {
        throw std::invalid_argument(text +
                                    ": a pattern's wildcards (* ? [ #) go in the file name, "
                                    "not in its folders");
    }
    const std::string folder_path = folder.empty() ? "." : folder;
    if (within && !inside(real_path(*within), real_path(folder_path))) {
        throw std::invalid_argument(text +
                                    ": a scene's OBJ pattern matches files in the scene's "
                                    "folder " +
                                    *within + " only");
    }
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator entry(folder_path, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string file = entry->path().filename().string();
        if (!matches_pattern(name, file)) continue;
        found.push_back(file);
        if (found.size() > max_files) {
            throw std::invalid_argument(text + " matches more than " + std::to_string(max_files) +
                                        " files");
        }
    }
    // A listing that breaks off part-way is discarded, so the caller gets the missing-files
    // exception rather than a partial list.
    if (error) found.clear();
    if (found.empty()) throw MissingSceneFiles("no OBJ files match " + text);
    // Directory iteration has no specified order. Sorting is by character, so "f10.obj" comes
    // before "f2.obj".
    std::sort(found.begin(), found.end());
    for (std::string& file : found) file = folder.empty() ? file : joined_path(folder, file);
    return found;
}

}  // namespace Brova
