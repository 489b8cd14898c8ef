#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// JSON text from files that a person, a crash or a full disk may have damaged. The parser builds
// its tree without recursing, but copying, printing and comparing a tree recurse once per level,
// so text nested deeper than this is refused before any tree is built: a hand-made file of
// 100,000 brackets must not overflow a thread's stack.
inline constexpr int kMaxJSONNesting = 64;

// A tree costs some 65 bytes of memory for each value, however short its text ("[]," or "0,"
// take two or three bytes, so a tree costs up to 30 times its text): a bounded reader refuses
// text holding more values than this before any tree is built, which keeps a tree near 35 MB.
// A value takes at least two bytes of text ("0,"), so no text of 1 MiB or less is ever refused
// for this.
inline constexpr std::size_t kMaxJSONValues = std::size_t{1} << 19;

// What a scan of the text found before parsing.
struct JSONTextScan {
    bool tooDeep = false;
    // A raw NUL byte anywhere: JSON allows none, and the parser would take it for the end of the
    // text, accepting whatever document came before it.
    bool nulByte = false;
    bool tooManyValues = false;
    std::size_t maxValues = kMaxJSONValues;
    bool refused() const { return tooDeep || nulByte || tooManyValues; }
    // Why the text was refused, to follow a colon in a message ("not JSON" being the parser's
    // reason); empty when it was not.
    std::string refusal() const;
    // The text with every number beyond a double's range replaced by 0 (empty when there were
    // none), and which numbers they were: their order among all numbers and their sign.
    std::string withoutOverflows;
    struct Overflow {
        std::size_t numberIndex;
        bool negative;
    };
    std::vector<Overflow> overflows;
};

// One pass over the text, outside strings: nesting depth, values (each number, string that is
// no key, literal, list and object counts one; counting stops past `maxValues`) and numbers that
// overflow a double; and whether it holds a NUL byte. A reader whose size bound alone keeps its
// tree small enough passes std::numeric_limits<std::size_t>::max() as `maxValues`.
JSONTextScan scanJSONText(std::string_view text, std::size_t maxValues = kMaxJSONValues);

// The reason a text the parser could not read was refused, to follow a colon in a message.
inline constexpr std::string_view kNotJSON = "not JSON";
// The reason a reader that wants an object refused other JSON.
inline constexpr std::string_view kNotAJSONObject = "not a JSON object";

// A tree that keeps each object's members in their written order, built in one pass: the
// library's own parse finds each new key of such an object by a linear search, so an object of n
// members costs n² (160,000 keys took half a minute). A repeated key keeps its first place and
// its last value, as there. A discarded value when the text is not JSON; the caller bounds depth.
nlohmann::ordered_json parseOrderedJSON(std::string_view text);

namespace json_reading_detail {
// A discarded value, with `why` put in `refusal` when the caller wants it.
template <class Json>
Json refused(std::string_view why, std::string* refusal) {
    if (refusal) *refusal = why;
    return Json(Json::value_t::discarded);
}

template <class Json>
Json parsedOrRefused(Json parsed, std::string* refusal) {
    if (parsed.is_discarded()) return refused<Json>(kNotJSON, refusal);
    return parsed;
}
}  // namespace json_reading_detail

// The parsed value, or a discarded value when the text is not JSON, holds a NUL byte, nests too
// deep or holds more than kMaxJSONValues values; `refusal` then says which.
template <class Json>
Json parseBoundedJSON(std::string_view text, std::string* refusal = nullptr) {
    using namespace json_reading_detail;
    if (const JSONTextScan scan = scanJSONText(text); scan.refused()) return refused<Json>(scan.refusal(), refusal);
    if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) return parsedOrRefused(parseOrderedJSON(text), refusal);
    else return parsedOrRefused(Json::parse(text, nullptr, /*allow_exceptions=*/false), refusal);
}

// As parseBoundedJSON, for a text that must hold an object: a discarded value for any other, and
// `refusal` then says "not a JSON object" for JSON that is no object.
template <class Json>
Json parseBoundedJSONObject(std::string_view text, std::string* refusal = nullptr) {
    Json parsed = parseBoundedJSON<Json>(text, refusal);
    if (parsed.is_discarded() || parsed.is_object()) return parsed;
    return json_reading_detail::refused<Json>(kNotAJSONObject, refusal);
}

// As parseBoundedJSON, but a number beyond a double's range ("1e999", "-1e999"), which the parser
// refuses, reads as the infinity it means, so the caller's own rule for values that are not
// finite applies to it.
template <class Json>
Json parseBoundedJSONWithInfinities(std::string_view text, std::string* refusal = nullptr) {
    using namespace json_reading_detail;
    const JSONTextScan scan = scanJSONText(text);
    if (scan.refused()) return refused<Json>(scan.refusal(), refusal);
    if (scan.overflows.empty()) return parsedOrRefused(Json::parse(text, nullptr, /*allow_exceptions=*/false), refusal);
    // The parser reports values in the order they appear, so the n-th number it reports is the
    // n-th number token of the text.
    std::size_t numberIndex = 0;
    std::size_t next = 0;
    const auto restoreInfinities = [&](int, typename Json::parse_event_t event, Json& value) {
        if (event != Json::parse_event_t::value || !value.is_number()) return true;
        if (next < scan.overflows.size() && scan.overflows[next].numberIndex == numberIndex) {
            constexpr double infinity = std::numeric_limits<double>::infinity();
            value = scan.overflows[next].negative ? -infinity : infinity;
            ++next;
        }
        ++numberIndex;
        return true;
    };
    return parsedOrRefused(Json::parse(scan.withoutOverflows, restoreInfinities, /*allow_exceptions=*/false), refusal);
}

// A member of a JSON object as its text holds it: the key's text with its quotes and the value's
// text, both views into the object's text.
struct JSONMemberText {
    std::string_view key;
    std::string_view value;
    // True when the key's characters, escapes decoded, are `name`.
    bool isNamed(std::string_view name) const;
};

// The members of the object that `text` holds, in written order (a repeated key each time it is
// written), found without building a tree: a reader that must write most of them back as they
// are needs no tree of values it does not read. Nothing when parseBoundedJSONObject would refuse
// the text; `refusal` then says why in its words.
std::optional<std::vector<JSONMemberText>> boundedJSONObjectMembers(std::string_view text, std::string* refusal = nullptr);

// The characters of the well-formed JSON string whose text, quotes included, is `quoted`.
std::string jsonStringCharacters(std::string_view quoted);

// What can still be read of the member `key` of the object that `text` starts, when the text may
// be cut short or broken after it: for a string, its characters up to where the text ends or
// breaks; for any other value, its text up to its end or the text's end. Nothing when the text
// does not reach that member. The last member of that name counts, as for the parser.
std::optional<std::string> salvageObjectMember(std::string_view text, std::string_view key);
