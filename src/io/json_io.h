#pragma once

// JSON plumbing shared by the preset and scene readers and writers. Internal to the engine:
// nothing outside src/io includes it, so the JSON library stays a private dependency.

#include <nlohmann/json.hpp>
#include <string>

#include "math/math_types.h"

namespace Brova::json_io {

using Json = nlohmann::json;

// Parses a whole file. Throws std::runtime_error "Could not open file: <path>" or
// "Invalid JSON in <path>: <parser text>"; comments are not allowed.
Json read_document(const std::string& path);

// Serialises with an indent of 4 (keys sorted, no final line end) and replaces `path` with the
// text only once it is completely written. Throws std::runtime_error "Could not open file: "
// when the file cannot be created or put in place, and "Could not write file: " when writing
// it fails.
void write_document(const std::string& path, const Json& document);

// An array of exactly three numbers as a vector; any other value reads as (0, 0, 0).
Vector3d read_vector(const Json& value);
// `key` of `object` through read_vector, or `fallback` when the key is absent.
Vector3d vector_or(const Json& object, const char* key, const Vector3d& fallback);
// Element `index` of an array as a number, read one element at a time: a value that is not an
// array fails with the library's operator[] type error, a missing element as a null would.
double number_at(const Json& value, std::size_t index);
// Four numbers x, y, z, w, used as given (not normalised).
Quaternion read_rotation(const Json& value);
// `key` of `object` as a 32-bit integer (fractions truncated toward zero, booleans 0 and 1),
// or `fallback` when absent. Throws std::invalid_argument when the number does not fit.
int int_or(const Json& object, const char* key, int fallback);

Json vector_json(const Vector3d& v);
Json rotation_json(const Quaternion& q);

}  // namespace Brova::json_io
