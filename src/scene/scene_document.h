#pragma once

// Reading a scene file once for running it. Internal to the scene library: it hands out the
// engine's JSON documents, which stay a private dependency of the engine.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/json_io.h"
#include "scene/scene_value.h"

namespace Brova {

// A scene file split by who reads it: the top-level entries the engine builds from, as a JSON
// document, and every other top-level entry as the file wrote it.
struct SceneDocument {
    json_io::Json engine;
    std::vector<std::pair<std::string, SceneValue>> sections;  // in file order
};

// Reads a scene file of at most `max_bytes`. Throws std::runtime_error "Could not open file:
// <path>" when it cannot be read as a regular file, and InvalidSceneFile (scene_loader.h) when
// its text is not a document: too large, not JSON, nested deeper than the engine reads, or NaN
// and infinities in an entry the engine reads. Only the sections the engine does not read may
// hold NaN, Infinity and -Infinity, written as the bare words Python's json module writes.
SceneDocument read_scene_document(const std::string& path, std::uint64_t max_bytes);

// The whole scene file as values, for tools that write scenes from a scene (sweeps): read and
// refused as read_scene_document reads and refuses it, the engine's entries first, then the
// other sections in file order.
SceneValue read_scene_value(const std::string& path, std::uint64_t max_bytes);

// True for the top-level entries of a scene the engine reads.
bool is_engine_entry(const std::string& key);

}  // namespace Brova
