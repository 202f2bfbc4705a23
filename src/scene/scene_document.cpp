#include "scene/scene_document.h"

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "io/regular_file.h"
#include "scene/scene_loader.h"

namespace Brova {

using json_io::Json;

namespace {

// As deep as the engine's other JSON readers go: code that walks a document recursively
// (copies, conversions, destruction) cannot exhaust the stack.
constexpr std::size_t kMaxNestingDepth = 512;
constexpr const char* kEngineEntries[] = {"type",    "version", "name",
                                          "physics", "fabrics", "colliders"};

// The words for non-finite numbers that Python's json module writes, and what they stand for.
struct NonFiniteWord {
    const char* word;
    double value;
};
const NonFiniteWord kNonFiniteWords[] = {
    {"NaN", std::numeric_limits<double>::quiet_NaN()},
    {"-Infinity", -std::numeric_limits<double>::infinity()},
    {"Infinity", std::numeric_limits<double>::infinity()},
};

// The text with every NaN, Infinity and -Infinity outside strings turned into null, which the
// parser reads; `nulls` lists every null of the result in order, with the number it stands for
// or nothing for a null the file wrote itself.
struct ParserText {
    std::string text;
    std::vector<std::optional<double>> nulls;
};

ParserText replace_non_finite_words(const std::string& text) {
    ParserText out;
    out.text.reserve(text.size());
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            out.text += c;
            ++i;
            continue;
        }
        if (c == '"') in_string = true;
        if (text.compare(i, 4, "null") == 0) {
            out.nulls.emplace_back();
            out.text += "null";
            i += 4;
            continue;
        }
        bool replaced = false;
        for (const NonFiniteWord& word : kNonFiniteWords) {
            const std::size_t length = std::strlen(word.word);
            if (text.compare(i, length, word.word) == 0) {
                out.nulls.emplace_back(word.value);
                out.text += "null";
                i += length;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.text += c;
            ++i;
        }
    }
    return out;
}

// A document the engine reads as values; numbers and texts as the parser read them.
SceneValue value_of(const json_io::Json& json) {
    SceneValue out;
    switch (json.type()) {
        case json_io::Json::value_t::object:
            out.kind = SceneValue::Kind::kObject;
            for (const auto& [key, item] : json.items()) {
                out.keys.push_back(key);
                out.items.push_back(value_of(item));
            }
            break;
        case json_io::Json::value_t::array:
            out.kind = SceneValue::Kind::kList;
            for (const json_io::Json& item : json) out.items.push_back(value_of(item));
            break;
        case json_io::Json::value_t::boolean:
            out.kind = SceneValue::Kind::kBoolean;
            out.boolean = json.get<bool>();
            break;
        case json_io::Json::value_t::number_integer:
            out.kind = SceneValue::Kind::kInteger;
            out.integer = json.get<std::int64_t>();
            break;
        case json_io::Json::value_t::number_unsigned:
            out.kind = SceneValue::Kind::kUnsigned;
            out.unsigned_integer = json.get<std::uint64_t>();
            break;
        case json_io::Json::value_t::number_float:
            out.kind = SceneValue::Kind::kNumber;
            out.number = json.get<double>();
            break;
        case json_io::Json::value_t::string:
            out.kind = SceneValue::Kind::kText;
            out.text = json.get<std::string>();
            break;
        default:
            break;  // null
    }
    return out;
}

// Builds the two halves of a SceneDocument from the parser's events in one pass: entries the
// engine reads into its JSON document, every other top-level entry into a SceneValue.
class SplittingReader final : public nlohmann::json_sax<Json> {
public:
    explicit SplittingReader(std::vector<std::optional<double>> nulls) : nulls_(std::move(nulls)) {}

    bool null() override {
        const std::optional<double> number =
            next_null_ < nulls_.size() ? nulls_[next_null_] : std::nullopt;
        ++next_null_;
        if (!number) return put(Json(nullptr));
        const Slot slot = next_slot();
        if (!slot.value) {
            error_ = non_finite_in_engine_entry();
            return false;
        }
        slot.value->kind = SceneValue::Kind::kNumber;
        slot.value->number = *number;
        return true;
    }
    bool boolean(bool value) override { return put(Json(value)); }
    bool number_integer(number_integer_t value) override { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) override {
        return put(Json(value));
    }
    bool string(string_t& value) override { return put(Json(std::move(value))); }
    bool binary(binary_t& /*value*/) override { return false; }  // never in JSON text

    bool start_object(std::size_t /*size*/) override { return open(Json::object()); }
    bool start_array(std::size_t /*size*/) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        Frame& top = stack_.back();
        if (top.value) {
            top.value->keys.push_back(name);
        } else {
            top.key = name;
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) override {
        if (error_.empty()) error_ = error.what();
        return false;
    }

    const std::string& error() const { return error_; }
    SceneDocument take() { return SceneDocument{std::move(root_), std::move(sections_)}; }

private:
    // The container being filled: one of the engine's JSON values or a kept value.
    struct Frame {
        Json* json = nullptr;
        SceneValue* value = nullptr;
        std::string key;  // a JSON object's member the next value fills
    };
    // Where the next value goes; exactly one of the two is set.
    struct Slot {
        Json* json = nullptr;
        SceneValue* value = nullptr;
    };

    // Makes room for the next value in the open container (or at the top) and says where.
    // Pointers into containers stay valid while the value is filled: nothing else is added
    // to its container until it is complete.
    Slot next_slot() {
        if (stack_.empty()) return {&root_, nullptr};
        Frame& top = stack_.back();
        if (top.value) {
            top.value->items.emplace_back();
            return {nullptr, &top.value->items.back()};
        }
        if (top.json->is_array()) {
            top.json->push_back(nullptr);
            return {&top.json->back(), nullptr};
        }
        if (stack_.size() == 1 && !is_engine_entry(top.key)) {
            sections_.emplace_back(top.key, SceneValue{});
            return {nullptr, &sections_.back().second};
        }
        return {&(*top.json)[top.key], nullptr};
    }

    bool put(Json value) {
        const Slot slot = next_slot();
        if (slot.json) {
            *slot.json = std::move(value);
        } else {
            *slot.value = kept(std::move(value));
        }
        return true;
    }

    bool open(Json container) {
        if (stack_.size() >= kMaxNestingDepth) {
            error_ = "nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
            return false;
        }
        const bool object = container.is_object();
        const Slot slot = next_slot();
        if (slot.json) {
            *slot.json = std::move(container);
        } else {
            slot.value->kind = object ? SceneValue::Kind::kObject : SceneValue::Kind::kList;
        }
        stack_.push_back(Frame{slot.json, slot.value, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    static SceneValue kept(const Json& value) { return value_of(value); }

    std::string non_finite_in_engine_entry() const {
        const std::string where =
            !stack_.empty() && stack_.front().json && stack_.front().json->is_object()
                ? "\"" + stack_.front().key + "\" holds"
                : "the document is";
        return where + " NaN or Infinity, which JSON does not allow";
    }

    std::vector<std::optional<double>> nulls_;
    std::size_t next_null_ = 0;
    std::vector<Frame> stack_;
    Json root_;
    std::vector<std::pair<std::string, SceneValue>> sections_;
    std::string error_;
};

}  // namespace

SceneValue read_scene_value(const std::string& path, std::uint64_t max_bytes) {
    SceneDocument document = read_scene_document(path, max_bytes);
    SceneValue whole = value_of(document.engine);
    if (whole.kind != SceneValue::Kind::kObject) return whole;  // not an object: no sections
    for (auto& [key, value] : document.sections) {
        whole.keys.push_back(key);
        whole.items.push_back(std::move(value));
    }
    return whole;
}

bool is_engine_entry(const std::string& key) {
    for (const char* entry : kEngineEntries) {
        if (key == entry) return true;
    }
    return false;
}

SceneDocument read_scene_document(const std::string& path, std::uint64_t max_bytes) {
    // Directories, devices and FIFOs cannot be read as a document (and would block or never
    // end); a size is judged before anything is allocated for the text.
    RegularFile file(path);
    if (!file.is_open()) throw std::runtime_error("Could not open file: " + path);
    if (file.size() > max_bytes) {
        throw InvalidSceneFile(std::to_string(file.size()) + " bytes, more than the " +
                               std::to_string(max_bytes) + " a scene file may have");
    }
    std::string text;
    if (!file.read(text)) throw std::runtime_error("Could not open file: " + path);
    ParserText parser_text = replace_non_finite_words(text);
    text.clear();
    text.shrink_to_fit();
    SplittingReader reader(std::move(parser_text.nulls));
    const bool parsed = Json::sax_parse(parser_text.text, &reader, Json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) {
        throw InvalidSceneFile(reader.error().empty() ? "not a JSON document" : reader.error());
    }
    return reader.take();
}

}  // namespace Brova
