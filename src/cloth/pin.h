#pragma once

#include <cstdint>

namespace Brova {

enum class PinMode : std::int32_t { NONE = 0, TOP_CORNERS = 1, BY_HEIGHT = 2 };

// The pin setting a cloth carries. The engine only stores, loads and saves it; pinning
// particles is done through ConstraintPhase::add_pin by whoever applies the setting.
struct Pin {
    PinMode mode = PinMode::NONE;
    double compliance = 0.0;
    double threshold = 0.1;

    Pin() = default;
    Pin(PinMode mode_, double compliance_, double threshold_)
        : mode(mode_), compliance(compliance_), threshold(threshold_) {}

    PinMode get_pin_mode() const { return mode; }
    double get_compliance() const { return compliance; }
    double get_threshold() const { return threshold; }
    void set_mode(PinMode pin_mode) { mode = pin_mode; }
    void set_compliance(double value) { compliance = value; }
    void set_threshold(double value) { threshold = value; }
};

}  // namespace Brova
