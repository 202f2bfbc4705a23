#pragma once

// File name patterns for the sequences a scene names ("walk_####.obj"): wildcards in the file
// name only, so matching reads one folder and never walks the disk.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Brova {

// `reference` read from `folder` as Python's pathlib joins and writes them ("a//./b" is "a/b";
// an absolute reference stands alone).
std::string joined_path(const std::string& folder, const std::string& reference);

// Whether `name` matches `pattern`: "*" any run of characters, "?" one, "[...]" and "[!...]"
// one of a set or not, "#" one digit.
bool matches_pattern(const std::string& pattern, const std::string& name);

// The files `text` names, sorted by name: its wildcards in the file name only
// (std::invalid_argument otherwise), its folder inside `within` when given, at most
// `max_files` of them (std::invalid_argument past it). MissingSceneFiles (velmar_section.h)
// when none match.
std::vector<std::string> matching_files(const std::string& text,
                                        const std::optional<std::string>& within,
                                        std::size_t max_files);

}  // namespace Brova
