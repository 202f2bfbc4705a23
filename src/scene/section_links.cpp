/*
 * Turns the pins, seams, attachments and collider animations of a scene section into link records,
 * with particles given as global indices and names checked against the cloths and colliders passed
 * in. read_section_links walks the entries, SideReader resolves a cloth name plus a group, index
 * list or edge, and one_side reshapes single-cloth entries so that the same reader serves them. A
 * failed check throws InvalidSceneSection with a message that places the entry by its position,
 * counted from 0, or by its collider. Results gather in a local value, so a refusal hands the
 * caller no partial set of links.
 */
#include "scene/section_links.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "scene/velmar_section.h"

namespace Brova {

namespace {

// Being [[noreturn]], it lets callers use a pointer straight after the check that refuses null,
// and lets in_group end on a refusal without a return.
[[noreturn]] void refuse(const std::string& message) {
    throw InvalidSceneSection(message);
}

// One static value, so references and pointers to it stay valid after the call; one_side stores
// such pointers in the entries it builds.
const SceneValue& null_value() {
    static const SceneValue kNull;
    return kNull;
}

// The entry's value of `key`, null when absent.
const SceneValue& value_of(const SectionEntries& entry, const std::string& key) {
    const SceneValue* found = entry_of(entry, key);
    return found ? *found : null_value();
}

bool is_text(const SceneValue& value) {
    return value.kind == SceneValue::Kind::kText;
}

// A compliance: a finite number >= 0, 0 when not given.
double compliance_of(const SectionEntries& entry, const std::string& where) {
    const SceneValue* value = entry_of(entry, "compliance");
    if (!value) return 0.0;
    // The negative start makes text, booleans, lists and an explicit null fail the range check
    // below, since no branch overwrites it. Only an absent key means 0.
    double number = -1.0;
    if (value->kind == SceneValue::Kind::kNumber) number = value->number;
    if (value->kind == SceneValue::Kind::kInteger) number = static_cast<double>(value->integer);
    if (value->kind == SceneValue::Kind::kUnsigned) {
        number = static_cast<double>(value->unsigned_integer);
    }
    // NaN and infinities can reach this point because SceneValue holds them, hence the isfinite
    // test beside the range.
    if (!(std::isfinite(number) && number >= 0.0)) {
        refuse(where + ": compliance must be a finite number >= 0, got " + python_repr(*value));
    }
    return number;
}

// One side of a link: cloth `entry[prefix]` and its `prefix_group`, `prefix_indices` or
// `prefix_edge`, as global indices. With `distinct` (what is held: a particle held twice is a
// mistake) an index may be named once.
class SideReader {
public:
    // Keeps a reference to the list, so the caller's cloths must outlive the reader.
    explicit SideReader(const std::vector<LinkCloth>& cloths) : cloths_(cloths) {}

    std::vector<std::int64_t> read(const SectionEntries& entry, const std::string& prefix,
                                   const std::string& where, bool distinct) const {
        const SceneValue& name = value_of(entry, prefix);
        const LinkCloth* cloth = is_text(name) ? find(name.text) : nullptr;
        if (!cloth) refuse(where + ": no cloth named " + python_repr(name));
        // When several selectors are given, the group wins over the indices and the indices over
        // the edge; the losers are not looked at. `distinct` matters only for indices, the one
        // selector where the entry spells out particles itself.
        if (const SceneValue* group = entry_of(entry, prefix + "_group")) {
            return in_group(*cloth, *group, where);
        }
        if (const SceneValue* indices = entry_of(entry, prefix + "_indices")) {
            return by_index(*cloth, *indices, prefix, where, distinct);
        }
        return along_edge(*cloth, value_of(entry, prefix + "_edge"), prefix, where);
    }

private:
    const LinkCloth* find(const std::string& name) const {
        for (const LinkCloth& cloth : cloths_) {
            if (cloth.name == name) return &cloth;
        }
        return nullptr;
    }

    // Group members are indices local to the cloth; particles maps them to global ones, and at()
    // throws std::out_of_range for a member beyond the cloth. A group value that is not text
    // matches no name and ends in the refusal.
    static std::vector<std::int64_t> in_group(const LinkCloth& cloth, const SceneValue& group,
                                              const std::string& where) {
        for (const auto& [name, members] : cloth.groups) {
            if (!is_text(group) || name != group.text) continue;
            std::vector<std::int64_t> out;
            for (const std::int64_t k : members) out.push_back(cloth.particles.at(k));
            return out;
        }
        std::string known;
        for (const auto& [name, members] : cloth.groups)
            known += (known.empty() ? "" : ", ") + name;
        refuse(where + ": cloth " + python_repr(cloth.name) + " has no group " +
               python_repr(group) + "; groups: " + (known.empty() ? "none" : known));
    }

    static std::vector<std::int64_t> by_index(const LinkCloth& cloth, const SceneValue& chosen,
                                              const std::string& prefix, const std::string& where,
                                              bool distinct) {
        const std::size_t count = cloth.particles.size();
        const std::string of_cloth = "cloth " + python_repr(cloth.name);
        if (chosen.kind != SceneValue::Kind::kList) {
            refuse(where + ": " + prefix + "_indices must be a list of particle indices, got " +
                   python_type_name(chosen));
        }
        // A list longer than the cloth must repeat an index or leave the range: 5 indices into 4
        // particles cannot all be valid and different.
        if (distinct && chosen.items.size() > count) {  // refused before looking at each entry
            refuse(where + ": " + prefix + "_indices names " + std::to_string(chosen.items.size()) +
                   " particles, more than the " + std::to_string(count) + " of " + of_cloth);
        }
        std::vector<std::int64_t> out;
        std::set<std::uint64_t> seen;
        for (const SceneValue& k : chosen.items) {
            // The reader keeps integers >= 0 as unsigned.
            const bool inside = k.kind == SceneValue::Kind::kUnsigned && k.unsigned_integer < count;
            if (!inside) {
                refuse(where + ": index " + python_repr(k) + " out of range for " + of_cloth +
                       " of " + std::to_string(count) + " particles");
            }
            // The set is filled only when `distinct` holds; a seam side may name one particle
            // several times.
            if (distinct && !seen.insert(k.unsigned_integer).second) {
                refuse(where + ": index " + std::to_string(k.unsigned_integer) + " of " + of_cloth +
                       " is named twice");
            }
            // The range check above is what permits the unchecked subscript.
            out.push_back(cloth.particles[k.unsigned_integer]);
        }
        return out;
    }

    // Local indices run row by row, particle (r, c) being r * cols + c, with row 0 at the bottom
    // and column 0 at the left. On a grid of 3 rows and 4 columns, top gives 8, 9, 10, 11 and
    // right gives 3, 7, 11. If particles holds 100 to 111, that top edge comes out as 108 to 111.
    static std::vector<std::int64_t> along_edge(const LinkCloth& cloth, const SceneValue& edge,
                                                const std::string& prefix,
                                                const std::string& where) {
        if (cloth.rows <= 0 || cloth.cols <= 0) {
            refuse(where + ": cloth " + python_repr(cloth.name) + " is not a grid; give " + prefix +
                   "_indices");
        }
        const std::int64_t rows = cloth.rows;
        const std::int64_t cols = cloth.cols;
        std::vector<std::int64_t> local;
        const std::string side = is_text(edge) ? edge.text : std::string();
        if (side == "bottom" || side == "top") {
            const std::int64_t first = side == "top" ? (rows - 1) * cols : 0;
            for (std::int64_t c = 0; c < cols; ++c) local.push_back(first + c);
        } else if (side == "left" || side == "right") {
            const std::int64_t column = side == "right" ? cols - 1 : 0;
            for (std::int64_t r = 0; r < rows; ++r) local.push_back(r * cols + column);
        } else {
            refuse(where + ": " + prefix + "_edge must be one of bottom, top, left, right, got " +
                   python_repr(edge));
        }
        std::vector<std::int64_t> out;
        for (const std::int64_t k : local) out.push_back(cloth.particles.at(k));
        return out;
    }

    const std::vector<LinkCloth>& cloths_;
};

// Pins and attachments name one cloth: "cloth" with "edge", "indices" or "group", read as the
// "a" side of a seam.
SectionEntries one_side(const SectionEntries& entry) {
    // Works on a copy whose added values still point into the parsed section, which must therefore
    // outlive the result.
    SectionEntries side = entry;
    side.emplace_back("a", &value_of(entry, "cloth"));
    side.emplace_back("a_edge", &value_of(entry, "edge"));
    for (const char* key : {"indices", "group"}) {
        if (const SceneValue* value = entry_of(entry, key)) {
            side.emplace_back(std::string("a_") + key, value);
        }
    }
    // A key of the entry itself named like a side's key gives way to the side's.
    std::reverse(side.begin(), side.end());
    return side;
}

const SceneValue* list_of(const SectionEntries& section, const char* key) {
    return entry_of(section, key);
}

}  // namespace

SectionLinks read_section_links(const SceneValue* section, const std::vector<LinkCloth>& cloths,
                                const std::vector<std::string>& colliders) {
    SectionLinks out;
    // A scene without the section has no links, which is not an error.
    if (!section) return out;
    const SectionEntries entries = entries_of(*section);
    const SideReader sides(cloths);
    if (const SceneValue* pins = list_of(entries, "pins")) {
        for (std::size_t k = 0; k < pins->items.size(); ++k) {
            const std::string where = "pin " + std::to_string(k);
            const SectionEntries entry = one_side(entries_of(pins->items[k]));
            ScenePin pin;
            pin.compliance = compliance_of(entry, where);
            pin.particles = sides.read(entry, "a", where, true);
            out.pins.push_back(std::move(pin));
        }
    }
    if (const SceneValue* seams = list_of(entries, "seams")) {
        for (std::size_t k = 0; k < seams->items.size(); ++k) {
            const std::string where = "seam " + std::to_string(k);
            const SectionEntries entry = entries_of(seams->items[k]);
            SceneSeam seam;
            seam.a = sides.read(entry, "a", where, false);
            seam.b = sides.read(entry, "b", where, false);
            // Both sides must resolve to equally many particles, whatever selectors they use: a
            // 4-particle top edge against a 3-particle left edge is refused.
            if (seam.a.size() != seam.b.size()) {
                refuse(where + ": the two sides have " + std::to_string(seam.a.size()) + " and " +
                       std::to_string(seam.b.size()) + " particles");
            }
            seam.compliance = compliance_of(entry, where);
            out.seams.push_back(std::move(seam));
        }
    }
    if (const SceneValue* attachments = list_of(entries, "attachments")) {
        for (std::size_t k = 0; k < attachments->items.size(); ++k) {
            const std::string where = "attachment " + std::to_string(k);
            const SectionEntries entry = one_side(entries_of(attachments->items[k]));
            const SceneValue& collider = value_of(entry, "collider");
            const bool known = is_text(collider) && std::find(colliders.begin(), colliders.end(),
                                                              collider.text) != colliders.end();
            if (!known) refuse(where + ": no collider named " + python_repr(collider));
            SceneAttachment attachment;
            attachment.collider = collider.text;
            attachment.compliance = compliance_of(entry, where);
            const SceneValue* to = entry_of(entry, "to");
            // An absent "to" means "frame", while a value that is not text becomes a string that
            // fails the check below.
            attachment.to = to && is_text(*to) ? to->text : to ? std::string() : "frame";
            if (attachment.to != "frame" && attachment.to != "surface" &&
                attachment.to != "vertex") {
                // Dereferencing `to` is valid here, since an absent one became "frame" and passed
                // the check.
                refuse(where + ": \"to\" must be frame, surface or vertex, got " +
                       python_repr(*to));
            }
            attachment.particles = sides.read(entry, "a", where, true);
            out.attachments.push_back(std::move(attachment));
        }
    }
    if (const SceneValue* animations = entry_of(entries, "animations")) {
        for (const auto& [collider, keys] : entries_of(*animations)) {
            if (std::find(colliders.begin(), colliders.end(), collider) == colliders.end()) {
                refuse("animation of unknown collider " + python_repr(collider));
            }
            // Only the outer list is checked; the keyframes inside are passed on as the file wrote
            // them.
            if (keys->kind != SceneValue::Kind::kList) {
                refuse("the animation of " + python_repr(collider) +
                       " must be a list of keyframes [frame, position(, rotation)]");
            }
            out.animations.push_back({collider, *keys});
        }
    }
    return out;
}

}  // namespace Brova
