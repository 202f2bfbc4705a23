#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Brova {

// One value of a scene file's sections the engine does not read, kept as the file wrote it so
// that a front end can read its own section without parsing the file again. Unlike the
// engine's JSON documents it keeps objects in file order (repeated keys included, as the file
// has them) and holds NaN and infinities, which some writers put in such sections.
struct SceneValue {
    enum class Kind { kNull, kBoolean, kInteger, kUnsigned, kNumber, kText, kList, kObject };

    Kind kind = Kind::kNull;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;  // integers above the int64 range
    double number = 0.0;
    std::string text;
    // A list's items; an object's values, keys[i] naming items[i].
    std::vector<SceneValue> items;
    std::vector<std::string> keys;
};

}  // namespace Brova
