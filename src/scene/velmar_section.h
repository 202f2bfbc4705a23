#pragma once

// The front end's own section of a scene ("velmar"), read by the engine with the rest of the
// file: its shape checked, its named particle groups checked against the cloths the scene
// built, and its bodies' sources found on disk. What the engine does not build itself (bodies,
// garments, pins, seams, attachments, keyframes) it hands back as a checked description.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scene/scene_value.h"

namespace Brova {

// An entry of the section that cannot be what it names. The message says which entry and why,
// without the scene's path.
class InvalidSceneSection : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A body's pattern that matches no file.
class MissingSceneFiles : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A named set of one cloth's particles, by local index.
struct SceneGroup {
    std::string cloth;
    std::string name;
    std::vector<std::int64_t> indices;
};

// A deforming mesh collider of the section, its source found.
struct SceneBody {
    enum class Source { kAlembic, kObjSequence, kHuman };

    std::string name;
    Source source = Source::kObjSequence;
    // The cache (one file) or the OBJ files in sample order, as found.
    std::vector<std::string> files;
    std::optional<double> fps;
    std::optional<std::string> object;  // a path in an Alembic cache
    // As written; its "friction" is checked by whoever builds the body.
    SceneValue entry;
};

// A garment of the section: its pattern file (found beside the scene, else as written: a
// shipped example's name) and the options the front end sews it with.
struct SceneGarment {
    std::string name;
    std::string pattern;
    SceneValue options;  // an object of the known options the entry gives, in file order
};

struct VelmarSection {
    std::vector<SceneGroup> groups;      // in file order
    std::vector<SceneBody> bodies;       // in file order
    std::vector<SceneGarment> garments;  // in file order
};

// A cloth the scene built, under the name the front end knows it by.
struct SectionCloth {
    std::string name;
    std::size_t particles = 0;
};

struct SectionFiles {
    // The scene file's path as the caller gave it: relative references are read beside it, and
    // a body's pattern matches files in its folder only.
    std::string scene_path;
    std::size_t max_sequence_files = 100'000;
};

// Reads `section` (the "velmar" entry; null when the scene has none). Throws
// InvalidSceneSection, or MissingSceneFiles for a pattern that matches nothing.
VelmarSection read_velmar_section(const SceneValue* section,
                                  const std::vector<SectionCloth>& cloths,
                                  const SectionFiles& files);

// An object's entries as a front end's JSON reader keeps them: a repeated key holds the place
// of its first appearance and the value of its last.
using SectionEntries = std::vector<std::pair<std::string, const SceneValue*>>;
SectionEntries entries_of(const SceneValue& object);
// The value of `key` among `entries`; null when there is none.
const SceneValue* entry_of(const SectionEntries& entries, const std::string& key);

// The name of the Python type `value` reads as ("list", "str", "NoneType"...).
const char* python_type_name(const SceneValue& value);

// `value` as Python writes it (repr), for messages that read alike on both sides.
std::string python_repr(const SceneValue& value);
std::string python_repr(const std::string& text);

}  // namespace Brova
