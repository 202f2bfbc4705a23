/*
 * Turns the parsed "velmar" entry of a scene into checked groups, bodies and garments, and checks
 * the shape of the lists it does not convert. Control starts in read_velmar_section, which hands
 * each sub-entry to its own reader; these first flatten objects with entries_of, then look keys up
 * with entry_of. A key that is absent arrives as a null pointer, which the section readers take as
 * "nothing to read", while a value of the wrong kind ends the whole read with an exception.
 * Messages quote names and values through python_repr and float_repr. No state is kept between
 * calls, but the entry lists hold pointers into the scene value, which must outlive them.
 */
#include "scene/velmar_section.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "scene/path_pattern.h"
#include "scene/scene_loader.h"

namespace Brova {

namespace {

namespace fs = std::filesystem;

using Entries = SectionEntries;

// Takes a pointer so that the result of entry_of can go in directly: an absent key and a value of
// another kind both give false.
bool is_object(const SceneValue* value) {
    return value && value->kind == SceneValue::Kind::kObject;
}

bool is_list(const SceneValue* value) {
    return value && value->kind == SceneValue::Kind::kList;
}

bool is_text(const SceneValue* value) {
    return value && value->kind == SceneValue::Kind::kText;
}

// Integers come in two kinds, signed and unsigned, so a test for just one of them would turn away
// valid input.
bool is_integer(const SceneValue& value) {
    return value.kind == SceneValue::Kind::kInteger || value.kind == SceneValue::Kind::kUnsigned;
}

bool is_number(const SceneValue& value) {
    return is_integer(value) || value.kind == SceneValue::Kind::kNumber;
}

// Gets the shortest digits that read back as the same double, then places the decimal point by
// hand as Python does. 1500 is written "1.5e+03", giving digits "15" and exponent 3, and comes out
// as "1500.0".
std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // The result code needs no check: the longest shortest-form double in this format has 24
    // characters (sign, 17 digits, point, "e-308"), well inside the buffer.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, written.ptr);
    const auto e = text.find('e');
    // The text after 'e' still has its sign, as in "+03" or "-04", and stoi reads both.
    const int exponent = std::stoi(text.substr(e + 1));
    std::string digits = text.substr(0, e);
    const bool negative = digits[0] == '-';
    if (negative) digits.erase(0, 1);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    std::string out = negative ? "-" : "";
    // Python switches to an exponent below 1e-4 and from 1e16 on, and pads the power to two
    // digits: 0.00001 gives "1e-05" and 1e16 gives "1e+16", with no point when there is a single
    // digit.
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const std::string power = std::to_string(std::abs(exponent));
        return out + (exponent < 0 ? "e-" : "e+") + (power.size() < 2 ? "0" : "") + power;
    }
    // The point stands before all the digits. For 0.00025 the exponent is -4 and the digits "25",
    // so three zeros go in between.
    if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // No digits are left for a fraction, so zeros fill up to the units place and ".0" keeps the
    // text recognisable as a float.
    if (digits.size() <= whole)
        return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// ---- groups ----

[[noreturn]] void refuse(const std::string& message) {
    throw InvalidSceneSection(message);
}

// Returns a pointer into `cloths`, good only while that vector is unchanged, or null for an
// unknown name. Should two cloths share a name, the first wins.
const SectionCloth* cloth_named(const std::vector<SectionCloth>& cloths, const std::string& name) {
    for (const SectionCloth& cloth : cloths) {
        if (cloth.name == name) return &cloth;
    }
    return nullptr;
}

// Checks run from cheap to costly: length, element kinds, range, repeats, and the group's own name
// last. With several faults in one group, that order decides which message the user sees.
SceneGroup read_group(const std::string& cloth, const std::string& name, const SceneValue& value,
                      std::size_t count) {
    const std::string label = "group " + python_repr(name) + " of " + python_repr(cloth);
    // More entries than particles must contain a repeat or an index out of range, so such a list
    // is refused before its elements are looked at or copied.
    if (value.kind == SceneValue::Kind::kList && value.items.size() > count) {
        refuse(label + " names " + std::to_string(value.items.size()) +
               " particles, more than the cloth's " + std::to_string(count));
    }
    const bool listed = value.kind == SceneValue::Kind::kList &&
                        std::all_of(value.items.begin(), value.items.end(), is_integer);
    if (!listed) refuse(label + " must be a list of particle indices");
    const std::string where = "group " + python_repr(name) + " of cloth " + python_repr(cloth);
    SceneGroup group{cloth, name, {}};
    for (const SceneValue& item : value.items) {
        // The reader keeps integers >= 0 as unsigned.
        const bool inside =
            item.kind == SceneValue::Kind::kUnsigned
                ? item.unsigned_integer < count
                : item.integer >= 0 && static_cast<std::uint64_t>(item.integer) < count;
        // The valid range is 0 to count - 1; an empty list passes and gives an empty group.
        // Passing this test also keeps the cast below from overflowing, since the index is then
        // under the particle count.
        if (!inside) {
            refuse(where + ": index " + python_repr(item) + " out of range for " +
                   std::to_string(count) + " particles");
        }
        group.indices.push_back(item.kind == SceneValue::Kind::kUnsigned
                                    ? static_cast<std::int64_t>(item.unsigned_integer)
                                    : item.integer);
    }
    // A set named with a particle twice is a mistake: the smallest such index is reported.
    std::vector<std::int64_t> sorted = group.indices;
    // Sorting works on a copy because the group must keep the order written in the file. Equal
    // indices become neighbours, so 5, 2, 5, 2 turns into 2, 2, 5, 5 and the search stops at 2.
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
        refuse(where + ": index " + std::to_string(*twice) + " is named twice");
    }
    if (name.empty()) refuse("group name must be a non-empty str, got ''");
    return group;
}

std::vector<SceneGroup> read_groups(const SceneValue* groups,
                                    const std::vector<SectionCloth>& cloths) {
    std::vector<SceneGroup> out;
    if (!groups) return out;
    if (!is_object(groups)) {
        refuse("\"groups\" must be an object of cloth names and their named index lists");
    }
    // The entry list is a temporary that lives as long as the loop; the values its pointers lead
    // to belong to `groups`.
    for (const auto& [cloth, named] : entries_of(*groups)) {
        // The cloth is looked up before its groups are read because its particle count is the
        // bound for their indices. Even an empty set of groups needs a cloth that exists.
        const SectionCloth* built = cloth_named(cloths, cloth);
        if (!built) refuse("groups of unknown cloth " + python_repr(cloth));
        if (!is_object(named)) {
            refuse("the groups of " + python_repr(cloth) +
                   " must be an object of names and index lists");
        }
        for (const auto& [name, indices] : entries_of(*named)) {
            out.push_back(read_group(cloth, name, *indices, built->particles));
        }
    }
    return out;
}

// ---- bodies ----

// The folder of a path as Python's pathlib names it: "." for a bare file name.
std::string parent_of(const std::string& path) {
    // "scenes/a.json" gives "scenes", and "/a.json" gives "/" rather than an empty string, which
    // would no longer mean the root.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Accepts two forms: a text is a pattern handed to matching_files, a list names its files one by
// one and keeps their order. Errors from the matcher are thrown again with the body's name in
// front, keeping a pattern without matches apart from a malformed one by exception type.
std::vector<std::string> obj_sequence_files(const SceneValue& files, const std::string& folder,
                                            const std::string& where, std::size_t max_files) {
    if (files.kind == SceneValue::Kind::kText) {
        try {
            return matching_files(joined_path(folder, files.text), folder, max_files);
        } catch (const MissingSceneFiles& error) {
            throw MissingSceneFiles(where + ": " + error.what());
        } catch (const std::invalid_argument& error) {
            refuse(where + ": " + error.what());
        }
    }
    // The explicit test for emptiness is needed because all_of is true for an empty list, which
    // would give a body without a single sample.
    const bool listed = files.kind == SceneValue::Kind::kList && !files.items.empty() &&
                        std::all_of(files.items.begin(), files.items.end(),
                                    [](const SceneValue& f) { return is_text(&f); });
    if (!listed) refuse(where + ": \"obj_sequence\" must be a pattern or a list of OBJ files");
    std::vector<std::string> out;
    for (const SceneValue& file : files.items) {
        out.push_back(SceneLoader::resolve_file(file.text, folder));
    }
    return out;
}

// The keys of `entry` outside `known`, sorted, as "a, b"; empty when there are none.
std::string unknown_keys(const Entries& entry, const std::vector<std::string>& known) {
    // Sorting makes the message independent of the order in the file. Callers pass entries already
    // merged by entries_of, so a key written twice is named once.
    std::vector<std::string> extra;
    for (const auto& [key, value] : entry) {
        if (std::find(known.begin(), known.end(), key) == known.end()) extra.push_back(key);
    }
    std::sort(extra.begin(), extra.end());
    std::string out;
    for (const std::string& key : extra) out += (out.empty() ? "" : ", ") + key;
    return out;
}

// The front end's own body (a MakeHuman figure): its pose and options, built by the front end.
void check_human(const Entries& entry, const std::string& where) {
    // The caller must have seen that "human" is present: the message below dereferences `pose`
    // even when it is not a text.
    const SceneValue* pose = entry_of(entry, "human");
    if (!is_text(pose) || (pose->text != "a-pose" && pose->text != "walk")) {
        refuse(where + ": \"human\" must be \"a-pose\" or \"walk\", got " + python_repr(*pose));
    }
    const std::string extra = unknown_keys(entry, {"human", "friction", "stride", "start"});
    if (!extra.empty()) refuse(where + ": unknown key(s) " + extra);
}

// Settles the source first, as a human figure or exactly one of a cache and an OBJ sequence, then
// reads the optional keys. Keys it does not use are not refused except for a human; they stay
// available in the copied `entry`.
SceneBody read_body(const std::string& name, const SceneValue& value, const SectionFiles& files) {
    const std::string where = "body " + python_repr(name);
    SceneBody body;
    body.name = name;
    body.entry = value;
    const Entries entry = is_object(&value) ? entries_of(value) : Entries{};
    // A human returns early with no files, fps or object. Combining it with "alembic" or
    // "obj_sequence" is refused too, because check_human does not know those keys.
    if (is_object(&value) && entry_of(entry, "human")) {
        check_human(entry, where);
        body.source = SceneBody::Source::kHuman;
        return body;
    }
    const SceneValue* alembic = entry_of(entry, "alembic");
    const SceneValue* sequence = entry_of(entry, "obj_sequence");
    // Equal presence means both or neither was given. Only presence counts here, so "alembic":
    // null counts as given and is turned away by the text check further down.
    if (!is_object(&value) || (alembic != nullptr) == (sequence != nullptr)) {
        refuse(where +
               ": give either \"alembic\" (a cache) or \"obj_sequence\" (a list of OBJ "
               "files or a pattern)");
    }
    const SceneValue* fps = entry_of(entry, "fps");
    // An explicit null means the same as leaving the key out: `fps` stays unset, for the consumer
    // to tell apart from a number.
    if (fps && fps->kind != SceneValue::Kind::kNull) {
        if (!is_number(*fps)) refuse(where + ": fps must be a number, got " + python_repr(*fps));
        // Each kind keeps its value in a field of its own, so the one to read follows from the
        // kind.
        body.fps = fps->kind == SceneValue::Kind::kNumber ? fps->number
                   : fps->kind == SceneValue::Kind::kInteger
                       ? static_cast<double>(fps->integer)
                       : static_cast<double>(fps->unsigned_integer);
    }
    const std::string folder = parent_of(files.scene_path);
    if (alembic) {
        if (!is_text(alembic)) refuse(where + ": \"alembic\" must be a file path");
        body.source = SceneBody::Source::kAlembic;
        body.files = {SceneLoader::resolve_file(alembic->text, folder)};
    } else {
        // `source` already has the OBJ sequence as its default and needs no assignment in this
        // branch.
        body.files = obj_sequence_files(*sequence, folder, where, files.max_sequence_files);
    }
    const SceneValue* object = entry_of(entry, "object");
    if (object && object->kind != SceneValue::Kind::kNull) {
        if (!is_text(object)) refuse(where + ": \"object\" must be a path in the cache");
        body.object = object->text;
    }
    return body;
}

std::vector<SceneBody> read_bodies(const SceneValue* bodies, const SectionFiles& files) {
    std::vector<SceneBody> out;
    if (!bodies) return out;
    if (!is_object(bodies)) refuse("\"bodies\" must be an object of body names and their sources");
    for (const auto& [name, entry] : entries_of(*bodies))
        out.push_back(read_body(name, *entry, files));
    return out;
}

// ---- garments ----

const std::vector<std::string> kGarmentOptions = {
    "material", "body", "spacing", "sew_frames", "hold_frames", "thickness", "clearance"};

// The pattern is required, and any key outside the known options is refused, so a misspelt option
// is reported instead of being dropped. The options' values are copied unchecked.
SceneGarment read_garment(const std::string& name, const SceneValue& value,
                          const std::string& folder) {
    const std::string where = "garment " + python_repr(name);
    const Entries entry = is_object(&value) ? entries_of(value) : Entries{};
    const SceneValue* pattern = entry_of(entry, "pattern");
    if (!is_object(&value) || !is_text(pattern)) {
        refuse(where + ": give {\"pattern\": file or example name, ...}");
    }
    std::vector<std::string> known = {"pattern"};
    known.insert(known.end(), kGarmentOptions.begin(), kGarmentOptions.end());
    const std::string extra = unknown_keys(entry, known);
    if (!extra.empty()) refuse(where + ": unknown key(s) " + extra);
    SceneGarment garment{name, pattern->text, {}};
    // A pattern file beside the scene, else the reference as written (a shipped example).
    const std::string beside = joined_path(folder, pattern->text);
    // With an error code, a path that cannot be examined counts as "no such file" instead of
    // throwing, and the reference stays as written.
    std::error_code error;
    if (fs::is_regular_file(beside, error)) garment.pattern = beside;
    garment.options.kind = SceneValue::Kind::kObject;
    for (const std::string& key : kGarmentOptions) {
        if (const SceneValue* option = entry_of(entry, key)) {
            // Keys and items are parallel lists: both must grow together, since entries_of pairs
            // them by position.
            garment.options.keys.emplace_back(key);
            garment.options.items.push_back(*option);
        }
    }
    return garment;
}

std::vector<SceneGarment> read_garments(const SceneValue* garments, const std::string& folder) {
    std::vector<SceneGarment> out;
    if (!garments) return out;
    if (!is_object(garments)) {
        refuse("\"garments\" must be an object of cloth names and their patterns");
    }
    for (const auto& [name, entry] : entries_of(*garments)) {
        out.push_back(read_garment(name, *entry, folder));
    }
    return out;
}

// The entries the front end applies itself, after its garments: their shape only.
void check_lists(const Entries& section) {
    // Absent lists and empty ones pass. An explicit null does not, because entry_of then returns a
    // pointer to a null value rather than a null pointer.
    for (const char* key : {"seams", "pins", "attachments"}) {
        const SceneValue* list = entry_of(section, key);
        if (!list) continue;
        const bool objects =
            is_list(list) && std::all_of(list->items.begin(), list->items.end(),
                                         [](const SceneValue& e) { return is_object(&e); });
        if (!objects) refuse(std::string("\"") + key + "\" must be a list of objects");
    }
    const SceneValue* animations = entry_of(section, "animations");
    if (animations && !is_object(animations)) {
        refuse(std::string("\"animations\" must be an object of collider names and keyframe "
                           "lists, got ") +
               python_type_name(*animations));
    }
}

}  // namespace

// The result borrows from `object`: its pointers are valid only while that value lives and its
// items are not moved. It relies on there being a key for each item.
Entries entries_of(const SceneValue& object) {
    Entries out;
    std::map<std::string, std::size_t> place;
    for (std::size_t i = 0; i < object.items.size(); ++i) {
        // `place` maps a key to its slot in `out`; emplace leaves an existing slot alone. For a:
        // 1, b: 2, a: 3 the third entry finds slot 0 and overwrites its pointer, giving a: 3, b:
        // 2.
        const auto [found, added] = place.emplace(object.keys[i], out.size());
        if (added) {
            out.emplace_back(object.keys[i], &object.items[i]);
        } else {
            out[found->second].second = &object.items[i];
        }
    }
    return out;
}

// Stopping at the first match is enough for lists from entries_of, where each key occurs once.
const SceneValue* entry_of(const Entries& entries, const std::string& key) {
    for (const auto& [name, value] : entries) {
        if (name == key) return value;
    }
    return nullptr;
}

const char* python_type_name(const SceneValue& value) {
    switch (value.kind) {
        case SceneValue::Kind::kBoolean:
            return "bool";
        case SceneValue::Kind::kInteger:
        case SceneValue::Kind::kUnsigned:
            return "int";
        case SceneValue::Kind::kNumber:
            return "float";
        case SceneValue::Kind::kText:
            return "str";
        case SceneValue::Kind::kList:
            return "list";
        case SceneValue::Kind::kObject:
            return "dict";
        case SceneValue::Kind::kNull:
            break;
    }
    return "NoneType";
}

// Quotes the way Python does: single quotes, unless the text has a single quote and no double one.
// it's becomes "it's" without escapes; with both kinds present, single quotes enclose it and the
// inner ones get a backslash.
std::string python_repr(const std::string& text) {
    const bool single = text.find('\'') != std::string::npos;
    const char quote = single && text.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    static const char* kHex = "0123456789abcdef";
    for (const char c : text) {
        // Plain char may be signed, and a byte of 0x80 or more would then be negative and pass for
        // a control character. As unsigned, such bytes are copied unchanged, which keeps UTF-8
        // sequences whole.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // The two hex digits are the high and the low half of the byte: 0x1b becomes \x1b.
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + quote;
}

// Lists and objects recurse into their elements, so the depth of the calls follows the nesting of
// the value.
std::string python_repr(const SceneValue& value) {
    switch (value.kind) {
        case SceneValue::Kind::kBoolean:
            return value.boolean ? "True" : "False";
        case SceneValue::Kind::kInteger:
            return std::to_string(value.integer);
        case SceneValue::Kind::kUnsigned:
            return std::to_string(value.unsigned_integer);
        case SceneValue::Kind::kNumber:
            return float_repr(value.number);
        case SceneValue::Kind::kText:
            return python_repr(value.text);
        case SceneValue::Kind::kList: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                out += (i ? ", " : "") + python_repr(value.items[i]);
            }
            return out + "]";
        }
        case SceneValue::Kind::kObject: {
            std::string out = "{";
            bool first = true;
            // Going through entries_of prints a repeated key once, with its last value, as a
            // Python dict would show it.
            for (const auto& [key, item] : entries_of(value)) {
                out += (first ? "" : ", ") + python_repr(key) + ": " + python_repr(*item);
                first = false;
            }
            return out + "}";
        }
        case SceneValue::Kind::kNull:
            break;
    }
    return "None";
}

// The parts are read in a fixed order and the first fault ends the read, so a bad group is
// reported before any body's files are looked for. Nothing partial is returned.
VelmarSection read_velmar_section(const SceneValue* section,
                                  const std::vector<SectionCloth>& cloths,
                                  const SectionFiles& files) {
    VelmarSection out;
    if (!section) return out;
    if (!is_object(section)) refuse("the \"velmar\" section must be an object");
    const Entries entries = entries_of(*section);
    out.groups = read_groups(entry_of(entries, "groups"), cloths);
    out.bodies = read_bodies(entry_of(entries, "bodies"), files);
    out.garments = read_garments(entry_of(entries, "garments"), parent_of(files.scene_path));
    check_lists(entries);
    return out;
}

}  // namespace Brova
