#include "panel/model/PresetJSON.h"

#include "platform/foundation/JSONReading.h"
#include "platform/foundation/NumberText.h"
#include "platform/foundation/UUID.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// ---- writing

OrderedJson shortestNumber(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    const std::string_view digits(text, static_cast<std::size_t>(end - text));
    // Whole numbers stay integers ("75", not "75.0"); any other value goes through the double
    // nearest to its shortest text, which the writer prints back as that same text.
    if (digits.find_first_of(".e") == std::string_view::npos) {
        int64_t whole = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), whole);
        return whole;
    }
    return parseDouble(digits).value_or(value);
}

OrderedJson encodedPreset(const StoredPreset& p) {
    OrderedJson values = OrderedJson::array();
    for (const auto& knobs : p.effectValues) {
        OrderedJson entry = OrderedJson::array();
        for (const float v : knobs) entry.push_back(shortestNumber(v));
        values.push_back(std::move(entry));
    }
    OrderedJson object = OrderedJson::object();
    object["id"] = p.id;
    object["name"] = p.name;
    object["selectedEffect"] = p.selectedEffect;
    object["outputLevel"] = shortestNumber(p.outputLevel);
    object["monoSumEnabled"] = p.monoSumEnabled;
    object["hissOn"] = p.hissOn;
    object["hissLevel"] = shortestNumber(p.hissLevel);
    object["amFmMode"] = shortestNumber(p.amFmMode);
    object["effectValues"] = std::move(values);
    return object;
}

// ---- finding the elements

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct ArrayShape {
    bool isArray = false;
    bool broken = false;    // the array is cut short, or bytes follow it
    bool cutShort = false;  // the first of those
};

// Where a value that starts at `at` ends: at the first comma or closing bracket outside every
// string and nesting, or at the end of the text when it is cut short.
std::size_t elementEnd(std::string_view text, std::size_t at) {
    int depth = 0;
    bool inString = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            if (c == '\\') ++at;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0 && c == ']') return at;
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            return at;
        }
    }
    return text.size();
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
    while (at < text.size() && isJsonSpace(text[at])) ++at;
    return at;
}

// Hands the byte range of each element of a top-level array to `visit` in turn, found without
// reading it, so that an element that does not parse leaves its neighbours readable. One at a
// time: a list of millions of tiny elements costs no list of them.
ArrayShape forEachElement(std::string_view text, const std::function<void(std::string_view)>& visit) {
    ArrayShape found;
    std::size_t at = skipSpace(text, 0);
    if (at >= text.size() || text[at] != '[') return found;
    found.isArray = true;
    at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == ']') {
        found.broken = skipSpace(text, at + 1) != text.size();
        return found;
    }
    for (;;) {
        const std::size_t end = elementEnd(text, at);
        visit(text.substr(at, end - at));
        if (end >= text.size()) {
            found.broken = found.cutShort = true;
            return found;
        }
        if (text[end] == ']') {
            found.broken = skipSpace(text, end + 1) != text.size();
            return found;
        }
        at = end + 1;  // past the comma
    }
}

// ---- reading one object

std::optional<float> readFloat(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double d = value.get<double>();
    // Finite values past a float's reach saturate (and are clamped later); only a value that is
    // not finite becomes one in the float.
    if (std::isfinite(d)) {
        constexpr double limit = std::numeric_limits<float>::max();
        return static_cast<float>(std::fmax(-limit, std::fmin(limit, d)));
    }
    return std::numeric_limits<float>::quiet_NaN();
}

std::optional<int64_t> readInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        // A whole number written with a fraction part ("3.0") is still that integer.
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::vector<std::vector<float>>> readEffectValues(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::vector<float>> lists;
    lists.reserve(value.size());
    for (const auto& entry : value) {
        if (!entry.is_array()) return std::nullopt;
        std::vector<float> knobs;
        knobs.reserve(entry.size());
        for (const auto& number : entry) {
            const auto v = readFloat(number);
            if (!v) return std::nullopt;
            knobs.push_back(*v);
        }
        lists.push_back(std::move(knobs));
    }
    return lists;
}

// A preset read from a stored element, or why the element is none.
struct PresetRead {
    std::optional<StoredPreset> preset;
    std::string why;
};

PresetRead notAPreset(std::string why) { return {std::nullopt, std::move(why)}; }

// Why an object is no preset: `key` is missing, or holds no value of `kind`.
PresetRead wrongMember(std::string_view key, std::string_view kind = {}) {
    std::string why = "\"";
    why.append(key).append("\" is ");
    if (kind.empty()) why.append("missing");
    else why.append("not ").append(kind);
    return notAPreset(std::move(why));
}

PresetRead readPreset(const Json& object) {
    if (!object.is_object()) return notAPreset(std::string(kNotAJSONObject));
    for (const char* key : {"id", "name", "selectedEffect", "outputLevel", "monoSumEnabled", "hissOn", "hissLevel",
                            "amFmMode", "effectValues"})
        if (!object.contains(key)) return wrongMember(key);

    const Json& id = object["id"];
    const Json& name = object["name"];
    const auto uuid = id.is_string() ? canonicalUUIDString(id.get<std::string>()) : std::nullopt;
    const auto selectedEffect = readInteger(object["selectedEffect"]);
    const auto outputLevel = readFloat(object["outputLevel"]);
    const auto hissLevel = readFloat(object["hissLevel"]);
    const auto amFmMode = readFloat(object["amFmMode"]);
    auto effectValues = readEffectValues(object["effectValues"]);
    const Json& monoSum = object["monoSumEnabled"];
    const Json& hissOn = object["hissOn"];
    if (!uuid) return wrongMember("id", "a UUID");
    if (!name.is_string()) return wrongMember("name", "a string");
    if (!selectedEffect) return wrongMember("selectedEffect", "a whole number");
    if (!outputLevel) return wrongMember("outputLevel", "a number");
    if (!monoSum.is_boolean()) return wrongMember("monoSumEnabled", "true or false");
    if (!hissOn.is_boolean()) return wrongMember("hissOn", "true or false");
    if (!hissLevel) return wrongMember("hissLevel", "a number");
    if (!amFmMode) return wrongMember("amFmMode", "a number");
    if (!effectValues) return wrongMember("effectValues", "a list of lists of numbers");

    return {StoredPreset{*uuid, name.get<std::string>(), *selectedEffect, *outputLevel, monoSum.get<bool>(),
                         hissOn.get<bool>(), *hissLevel, *amFmMode, std::move(*effectValues)},
            {}};
}

// The element's tree lasts only as long as this call.
PresetRead readElement(std::string_view element) {
    std::string why;
    const Json object = parseBoundedJSONWithInfinities<Json>(element, &why);
    if (object.is_discarded()) return notAPreset(std::move(why));
    return readPreset(object);
}

// What stored bytes that are no JSON list hold instead, read without a tree.
std::string whatIsNoList(std::string_view bytes) {
    if (const JSONTextScan scan = scanJSONText(bytes); scan.refused()) return scan.refusal();
    if (!Json::accept(bytes)) return std::string(kNotJSON);
    const char first = bytes[skipSpace(bytes, 0)];
    if (first == '{') return "a JSON object";
    if (first == '"') return "a JSON string";
    if (first == 't' || first == 'f') return "true or false";
    if (first == 'n') return "null";
    if (first == '-' || (first >= '0' && first <= '9')) return "a number";
    return "JSON behind a byte order mark";
}

}  // namespace

std::string encodePresets(const std::vector<StoredPreset>& presets, const std::vector<EffectRow>& effects) {
    // One preset's tree at a time, not the whole list's.
    std::string text = "[";
    for (const auto& preset : presets) {
        if (text.size() > 1) text += ',';
        text += encodedPreset(sanitizedPreset(preset, effects)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    }
    return text + "]";
}

DecodedPresets decodePresets(std::string_view bytes, const std::vector<EffectRow>& effects) {
    DecodedPresets decoded;
    std::size_t entry = 0;
    const auto noteUnreadable = [&](const std::function<std::string()>& problem) {
        if (decoded.unreadable++ == 0) decoded.problem = problem();
    };
    const ArrayShape shape = forEachElement(bytes, [&](std::string_view element) {
        ++entry;
        // The element's tree goes before the preset is sanitised: only one of them at a time.
        PresetRead read = readElement(element);
        if (read.preset) decoded.presets.push_back(sanitizedPreset(std::move(*read.preset), effects));
        else noteUnreadable([&] { return "entry " + std::to_string(entry) + ": " + read.why; });
    });
    decoded.isList = shape.isArray;
    if (!shape.isArray) decoded.problem = whatIsNoList(bytes);
    else if (shape.broken) noteUnreadable([&] { return shape.cutShort ? "the list is cut short" : "bytes follow the end of the list"; });
    return decoded;
}
