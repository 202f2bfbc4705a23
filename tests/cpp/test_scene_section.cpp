// The scene section's readers on their own: paths joined as the layer's pathlib writes them (a
// body's pattern is quoted in messages by that text), and the section read against the cloths
// a scene built.

#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "scene/path_pattern.h"
#include "scene/velmar_section.h"

using namespace Brova;

namespace {

SceneValue integer(std::uint64_t value) {
    SceneValue out;
    out.kind = SceneValue::Kind::kUnsigned;
    out.unsigned_integer = value;
    return out;
}

SceneValue object(std::vector<std::string> keys, std::vector<SceneValue> items) {
    SceneValue out;
    out.kind = SceneValue::Kind::kObject;
    out.keys = std::move(keys);
    out.items = std::move(items);
    return out;
}

SceneValue list(std::vector<SceneValue> items) {
    SceneValue out;
    out.kind = SceneValue::Kind::kList;
    out.items = std::move(items);
    return out;
}

}  // namespace

TEST_CASE("a reference joins its scene's folder as pathlib writes the two") {
    // Each expected text is what str(Path(folder) / reference) gives.
    CHECK(joined_path("frames", "walk_*.obj") == "frames/walk_*.obj");
    CHECK(joined_path(".", "walk.obj") == "walk.obj");
    CHECK(joined_path("/tmp/x", "../*.obj") == "/tmp/x/../*.obj");  // ".." is kept
    CHECK(joined_path("/tmp/x", "/etc/*") == "/etc/*");
    CHECK(joined_path("a", "./b//c/") == "a/b/c");
    CHECK(joined_path("/", "x") == "/x");
    CHECK(joined_path("a", "") == "a");
}

TEST_CASE("a repeated key of the section counts once, with its last value, where it came first") {
    // {"groups": {"sheet": {"g": [1], "h": [2], "g": [3]}}} on a sheet of 4 particles.
    const SceneValue named =
        object({"g", "h", "g"}, {list({integer(1)}), list({integer(2)}), list({integer(3)})});
    const SceneValue section = object({"groups"}, {object({"sheet"}, {named})});
    const VelmarSection read = read_velmar_section(&section, {{"sheet", 4}}, {"scene.json"});
    REQUIRE(read.groups.size() == 2);
    CHECK(read.groups[0].name == "g");
    CHECK(read.groups[0].indices == std::vector<std::int64_t>{3});
    CHECK(read.groups[1].name == "h");
}

TEST_CASE("no section reads as an empty one; a section of another kind is refused") {
    CHECK(read_velmar_section(nullptr, {}, {"scene.json"}).groups.empty());
    const SceneValue three = integer(3);
    CHECK_THROWS_WITH_AS(read_velmar_section(&three, {}, {"scene.json"}),
                         "the \"velmar\" section must be an object", InvalidSceneSection);
}
