#include "io/json_io.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "io/atomic_file.h"
#include "io/regular_file.h"

namespace Brova::json_io {

namespace {

constexpr int kJsonIndent = 4;
// Presets and scenes are a few kilobytes; anything near this is not one of them, and parsing
// it would take several times its size in memory.
constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;
// Far deeper than any preset or scene, and shallow enough that code walking a document
// recursively (copies, comparisons, dumps) cannot exhaust the stack.
constexpr int kMaxNestingDepth = 512;

[[noreturn]] void throw_int_range(const char* key, const std::string& shown) {
    throw std::invalid_argument(std::string("\"") + key + "\" value " + shown +
                                " does not fit a 32-bit integer");
}

// Refuses what a plain cast would wrap or, for fractions, leave undefined.
int to_int32(const Json& value, const char* key) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_float()) {
        const double truncated = std::trunc(value.get<double>());
        if (!(truncated >= kMin && truncated <= kMax)) throw_int_range(key, value.dump());
        return static_cast<int>(truncated);
    }
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(kMax)) throw_int_range(key, value.dump());
        return static_cast<int>(n);
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < kMin || n > kMax) throw_int_range(key, value.dump());
        return static_cast<int>(n);
    }
    return value.get<int>();  // booleans; everything else fails with the library's type error
}

// Deepest nesting of arrays and objects in JSON text, counted outside strings. Stops counting
// once past `limit`.
int nesting_depth(const std::string& text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

// The parser quotes the bytes it stopped at; a message must still be valid UTF-8 to become a
// Python string, so bytes that are not are shown as \xNN escapes.
std::string printable_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(text[i]));
            out += escape;
            ++i;
        }
    }
    return out;
}

}  // namespace

Json read_document(const std::string& path) {
    // Directories, devices and FIFOs cannot be read as a document (and would block or never end).
    RegularFile file(path);
    if (!file.is_open()) throw std::runtime_error("Could not open file: " + path);
    if (file.size() > kMaxDocumentBytes) {
        throw std::runtime_error("File too large: " + path + " (" + std::to_string(file.size()) +
                                 " bytes; the limit is " + std::to_string(kMaxDocumentBytes) + ")");
    }
    std::string text;
    if (!file.read(text)) throw std::runtime_error("Could not open file: " + path);
    if (nesting_depth(text, kMaxNestingDepth) > kMaxNestingDepth) {
        throw std::runtime_error("Invalid JSON in " + path + ": nested deeper than " +
                                 std::to_string(kMaxNestingDepth) + " levels");
    }
    try {
        return Json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error(printable_utf8("Invalid JSON in " + path + ": " + e.what()));
    }
}

void write_document(const std::string& path, const Json& document) {
    AtomicFileWriter file(path);
    if (!file.is_open()) throw std::runtime_error("Could not open file: " + path);
    // Serialising may still fail (text that is not UTF-8); the target is untouched then.
    const std::string text = document.dump(kJsonIndent);
    switch (file.commit(text.data(), text.size())) {
        case AtomicFileWriter::Result::kDone:
            return;
        case AtomicFileWriter::Result::kTargetRefused:
            throw std::runtime_error("Could not open file: " + path);
        case AtomicFileWriter::Result::kWriteFailed:
            throw std::runtime_error("Could not write file: " + path);
    }
}

Vector3d read_vector(const Json& value) {
    if (!value.is_array() || value.size() != 3) return Vector3d::Zero();
    return Vector3d(value[0].get<double>(), value[1].get<double>(), value[2].get<double>());
}

Vector3d vector_or(const Json& object, const char* key, const Vector3d& fallback) {
    return object.contains(key) ? read_vector(object[key]) : fallback;
}

double number_at(const Json& value, std::size_t index) {
    if (!value.is_array()) return value[index].get<double>();  // the library's type error
    if (index >= value.size()) return Json().get<double>();    // "type must be number, but is null"
    return value[index].get<double>();
}

Quaternion read_rotation(const Json& value) {
    const double x = number_at(value, 0);
    const double y = number_at(value, 1);
    const double z = number_at(value, 2);
    const double w = number_at(value, 3);
    return Quaternion(w, x, y, z);
}

int int_or(const Json& object, const char* key, int fallback) {
    // value() keeps the library's own error for an object that is not an object. A found value
    // is read in place: value() would return a copy of it, however deeply it nests.
    if (!object.is_object()) return to_int32(object.value(key, Json(fallback)), key);
    const auto found = object.find(key);
    return found == object.end() ? fallback : to_int32(*found, key);
}

Json vector_json(const Vector3d& v) {
    return Json::array({v.x(), v.y(), v.z()});
}

Json rotation_json(const Quaternion& q) {
    return Json::array({q.x(), q.y(), q.z(), q.w()});
}

}  // namespace Brova::json_io
