#pragma once

// The entries of a scene's "velmar" section that hold particles: pins, seams, attachments (and
// the keyframes that move colliders). They may name cloths and groups the front end makes from
// the same section (garments, their panels) and colliders it adds (bodies), so they are read
// once those exist, against the front end's table of them.

#include <cstdint>
#include <string>
#include <vector>

#include "scene/scene_value.h"

namespace Brova {

// A cloth as the front end has it: its particles (global indices, in local order), its grid
// size (0 x 0 for none) and its named groups (local indices), in their order.
struct LinkCloth {
    std::string name;
    std::vector<std::int64_t> particles;
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> groups;
};

struct ScenePin {
    std::vector<std::int64_t> particles;  // global, each once
    double compliance = 0.0;
};

struct SceneSeam {
    std::vector<std::int64_t> a;  // global, paired in order with b
    std::vector<std::int64_t> b;
    double compliance = 0.0;
};

struct SceneAttachment {
    std::vector<std::int64_t> particles;  // global, each once
    std::string collider;
    std::string to;  // "frame", "surface" or "vertex"
    double compliance = 0.0;
};

struct SceneAnimation {
    std::string collider;
    SceneValue keys;  // a list, each key read by whoever moves the collider
};

struct SectionLinks {
    std::vector<ScenePin> pins;
    std::vector<SceneSeam> seams;
    std::vector<SceneAttachment> attachments;
    std::vector<SceneAnimation> animations;
};

// Reads the pins, seams, attachments and animations of `section` (the "velmar" entry, its
// shape checked by read_velmar_section; null for none) against `cloths` and the names of
// `colliders`. Throws InvalidSceneSection (velmar_section.h) naming the entry.
SectionLinks read_section_links(const SceneValue* section, const std::vector<LinkCloth>& cloths,
                                const std::vector<std::string>& colliders);

}  // namespace Brova
