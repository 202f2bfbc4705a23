#include "io/json_io.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "io/atomic_file.h"

namespace Brova::json_io {

namespace {

constexpr int kJsonIndent = 4;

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

}  // namespace

Json read_document(const std::string& path) {
    std::ifstream in(path);
    // A directory opens like a file here but cannot be read as one.
    std::error_code ignored;
    if (!in.is_open() || std::filesystem::is_directory(path, ignored)) {
        throw std::runtime_error("Could not open file: " + path);
    }
    try {
        return Json::parse(in, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Json::parse_error& e) {
        throw std::runtime_error("Invalid JSON in " + path + ": " + e.what());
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
    // value() keeps the library's own error for an object that is not an object.
    return to_int32(object.value(key, Json(fallback)), key);
}

Json vector_json(const Vector3d& v) {
    return Json::array({v.x(), v.y(), v.z()});
}

Json rotation_json(const Quaternion& q) {
    return Json::array({q.x(), q.y(), q.z(), q.w()});
}

}  // namespace Brova::json_io
