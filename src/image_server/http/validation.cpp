/*
 * Checks JSON values against Schema and RecordSchema declarations, brings them to their kind, and
 * builds their JSON Schema descriptions. The validators are templates over the input: a `const
 * Json&` is read in place, while an rvalue `Json` has its texts and lists moved through
 * `handed_on` and `std::forward`. Each check shares one location stack and one issue list through
 * Checker; failures append an issue and return null, and callers compare issue counts to decide
 * whether a whole list or record failed. PrunedDocument is a SAX handler that builds only what
 * record validation will read. json_or_refusal turns the JSON library's parse exceptions into
 * RequestValidationError.
 */
#include "image_server/http/validation.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "image_server/util/text.hpp"

namespace image_server::http {

namespace {

using Kind = Schema::Kind;

// Integers beyond this magnitude are out of range of the records' integer members.
constexpr double INT64_EDGE = 9223372036854775807.0;

// Room in an object for every member of `record`, made before the first goes in: a growing
// ordered object copies every member it holds (long texts and all), as its members' names are
// const and cannot be moved.
void reserve_members(Json& object, const RecordSchema& record) {
    // The ordered object's container is a vector of pairs, so reserving the field count up front
    // stops it from reallocating while validate_record or the pruned parser add declared members.
    object.get_ref<Json::object_t&>().reserve(record.fields().size());
}

// Validation reads its input as given (`const Json&`) or takes it over (`Json`, an rvalue): a
// part of the input, handed on in the same way.
template <class In>
decltype(auto) handed_on(std::remove_reference_t<In>& part) {
    // When `In` is deduced as `const Json&`, the part is returned as a const reference. When it is
    // deduced as `Json` (the input was an rvalue), the part is returned as `Json&&`, so the callee
    // may move from it.
    if constexpr (std::is_const_v<std::remove_reference_t<In>>)
        return static_cast<const Json&>(part);
    else
        return static_cast<Json&&>(part);
}

// `fail` records the issue at the current location and returns null. Callers treat null as the
// failure marker only together with a change in `issues.size()`.
struct Checker {
    std::vector<std::string>& location;
    std::vector<ValidationIssue>& issues;

    Json fail(std::string message) {
        issues.push_back({location, std::move(message)});
        return Json();
    }
};

// Integer bounds are printed through `long long`, so a maximum of 4.0 reads "4" rather than as a
// decimal.
std::string bound_text(double bound, Kind kind) {
    if (kind == Kind::integer) return std::to_string(static_cast<long long>(bound));
    return util::number_text(bound);
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). For example, "é" is the two
// bytes C3 A9 and counts as 1.
std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Bounds of a number already read; `value` may lie outside the range of int64 for integers.
Json check_bounds(const Schema& s, double value, Json result, Checker& c) {
    // `value` is used only for comparison. The already-converted `result` is returned unchanged
    // when both bounds pass.
    if (s.minimum && value < *s.minimum)
        return c.fail("Input should be greater than or equal to " + bound_text(*s.minimum, s.kind));
    if (s.maximum && value > *s.maximum)
        return c.fail("Input should be less than or equal to " + bound_text(*s.maximum, s.kind));
    return result;
}

Json check_integer(const Schema& s, const Json& in, Checker& c) {
    static const std::string invalid = "Input should be a valid integer";
    // The JSON library reports unsigned values as integers too, so they are excluded here and
    // handled separately below.
    if (in.is_number_integer() && !in.is_number_unsigned()) {
        auto v = in.get<std::int64_t>();
        return check_bounds(s, static_cast<double>(v), v, c);
    }
    if (in.is_number_unsigned()) {
        auto v = in.get<std::uint64_t>();
        // An unsigned value above INT64 max cannot be stored. When a maximum is set, the message
        // names that bound instead: 2^64−1 against maximum 4 reads "less than or equal to 4".
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            if (s.maximum) return check_bounds(s, static_cast<double>(v), Json(), c);
            return c.fail(invalid + ", out of range");
        }
        return check_bounds(s, static_cast<double>(v), static_cast<std::int64_t>(v), c);
    }
    if (in.is_number_float()) {
        double v = in.get<double>();
        if (!std::isfinite(v)) return c.fail("Input should be a finite number");
        // 3.0 passes and becomes the integer 3; 2.5 is refused.
        if (v != std::trunc(v)) return c.fail(invalid + ", got a number with a fractional part");
        // INT64_EDGE as a double is 2^63, so any value whose magnitude reaches it would overflow
        // the cast to int64. A bound on that side is reported in preference to "out of range".
        if (std::fabs(v) >= INT64_EDGE) {
            if ((v > 0 && s.maximum) || (v < 0 && s.minimum)) return check_bounds(s, v, Json(), c);
            return c.fail(invalid + ", out of range");
        }
        return check_bounds(s, v, static_cast<std::int64_t>(v), c);
    }
    if (in.is_string()) {
        long long v = 0;
        // Decimal text such as "2" is accepted because form fields arrive as text. It is read by
        // util::parse_int and then bounded like any other integer.
        if (!util::parse_int(in.get_ref<const std::string&>(), v))
            return c.fail(invalid + ", unable to parse string as an integer");
        return check_bounds(s, static_cast<double>(v), static_cast<std::int64_t>(v), c);
    }
    return c.fail(invalid);
}

// Any JSON number becomes a double (7 becomes 7.0), and text is parsed as a number. Everything
// else is refused.
Json check_number(const Schema& s, const Json& in, Checker& c) {
    double v = 0;
    if (in.is_number()) {
        v = in.get<double>();
    } else if (in.is_string()) {
        if (!util::parse_double(in.get_ref<const std::string&>(), v))
            return c.fail("Input should be a valid number, unable to parse string as a number");
    } else {
        return c.fail("Input should be a valid number");
    }
    // A non-finite value is refused before the bounds are compared.
    if (!std::isfinite(v)) return c.fail("Input should be a finite number");
    return check_bounds(s, v, v, c);
}

Json check_boolean(const Json& in, Checker& c) {
    if (in.is_boolean()) return in;
    // Only the integers 0 and 1 are accepted, and they become false and true. A float such as 1.0
    // is not an integer here, so it is refused.
    if (in.is_number_integer() && (in == 0 || in == 1)) return in == 1;
    if (in.is_string()) {
        // Text is lowered first, so "YES" and "Off" are read as true and false.
        static const std::vector<std::string> yes{"1", "on", "t", "true", "y", "yes"};
        static const std::vector<std::string> no{"0", "f", "false", "n", "no", "off"};
        std::string text = util::to_lower(in.get_ref<const std::string&>());
        for (const auto& w : yes)
            if (text == w) return true;
        for (const auto& w : no)
            if (text == w) return false;
        return c.fail("Input should be a valid boolean, unable to interpret input");
    }
    return c.fail("Input should be a valid boolean");
}

template <class In>
Json check_text(const Schema& s, In&& in, Checker& c) {
    // With a choice set, only membership is checked and length bounds are skipped. The input is
    // forwarded on success, so an rvalue string moves into the result.
    if (!in.is_string()) return c.fail("Input should be a valid string");
    const std::string& text = static_cast<const Json&>(in).get_ref<const std::string&>();
    if (s.choices) {
        for (const auto& v : s.choices->values)
            if (text == v) return std::forward<In>(in);
        return c.fail("Input should be " + util::choice_list(s.choices->values));
    }
    // Lengths count characters, not bytes; see `characters`.
    std::size_t n = characters(text);
    if (s.min_length && n < *s.min_length) {
        auto m = *s.min_length;
        return c.fail("String should have at least " + std::to_string(m) +
                      (m == 1 ? " character" : " characters"));
    }
    if (s.max_length && n > *s.max_length) {
        auto m = *s.max_length;
        return c.fail("String should have at most " + std::to_string(m) +
                      (m == 1 ? " character" : " characters"));
    }
    return std::forward<In>(in);
}

// A list whose items a pruned parse dropped for being more than its bound (see
// parse_json_body): its length alone, as a binary value, which JSON text never yields.
Json dropped_list(std::size_t length) { return Json::binary({}, length); }

std::optional<std::size_t> dropped_list_length(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    return static_cast<std::size_t>(value.get_binary().subtype());
}

template <class In>
Json check_list(const Schema& s, In&& in, Checker& c) {
    const std::optional<std::size_t> dropped = dropped_list_length(in);
    if (!in.is_array() && !dropped) return c.fail("Input should be a valid list");
    const std::size_t size = dropped.value_or(in.size());
    if (s.max_length && size > *s.max_length)
        return c.fail("List should have at most " + std::to_string(*s.max_length) + " items, not " +
                      std::to_string(size));
    // Only a list over its bound has its items dropped: the checks above have failed it.
    if (dropped) return c.fail("Input should be a valid list");
    if (s.min_length && size < *s.min_length)
        return c.fail("List should have at least " + std::to_string(*s.min_length) + " items, not " +
                      std::to_string(size));
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(size);
    // Every item is visited even after one fails, so each failing item is reported at its index,
    // for example a location ending in "2". Any new issue then nulls the whole list.
    std::size_t before = c.issues.size();
    for (std::size_t i = 0; i < in.size(); ++i) {
        c.location.push_back(std::to_string(i));
        // Each item is moved into the item validator when the list was handed over.
        out.push_back(s.items->validate(handed_on<In>(in[i]), c.location, c.issues));
        c.location.pop_back();
    }
    // Returned as a name, so moved: the conditional operator would copy it.
    if (c.issues.size() != before) return Json();
    return out;
}

// Builds a reference of the form {"$ref": "#/components/schemas/<name>"}, to be filled by
// `collect`.
Json ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }

// Integer bounds are written as integers, so the description shows 1 rather than 1.0.
void put_bound(Json& out, const char* key, const std::optional<double>& bound, Kind kind) {
    if (!bound) return;
    if (kind == Kind::integer)
        out[key] = static_cast<long long>(*bound);
    else
        out[key] = *bound;
}

// What validating against a record reads of a document, built from the parser's events (see
// parse_json_body(text, record)). Containers that are not kept are skipped by depth alone, so
// that neither millions of small values nor deep nesting cost memory here.
class PrunedDocument {
public:
    // `top_` is a record schema built around `record`, so the document's root value is targeted
    // exactly like a field of that record.
    explicit PrunedDocument(const RecordSchema& record) : top_{.kind = Kind::record, .record = &record} {}

    Json take() { return std::move(root_); }

    // Each scalar event asks `next()` where it goes. The value is made only if it is kept, so a
    // string is moved out of the parser's buffer only when needed.
    bool null() { return scalar([] { return Json(); }); }
    bool boolean(bool v) { return scalar([v] { return Json(v); }); }
    bool number_integer(Json::number_integer_t v) { return scalar([v] { return Json(v); }); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar([v] { return Json(v); }); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar([v] { return Json(v); }); }
    bool string(Json::string_t& v) { return scalar([&v] { return Json(std::move(v)); }); }
    // JSON text never yields a binary value, so this event has nothing to keep.
    bool binary(Json::binary_t&) { return true; }  // not in JSON text
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Inside a kept-whole object (schema null), every key is kept. Inside a record, only declared
    // field names are kept, each targeted with that field's schema. A repeated key later
    // overwrites the earlier value in `put`. For example, an undeclared "x" member holding a huge
    // array is skipped by depth alone.
    bool key(Json::string_t& name) {
        if (skipping_) return true;
        const Schema* schema = frames_.back().schema;
        member_ = {.kept = !schema};
        if (schema) {
            for (const auto& field : schema->record->fields())
                if (field.name == name) member_ = {.kept = true, .schema = &field.schema};
        }
        if (member_.kept) key_ = std::move(name);
        return true;
    }

    // Rethrows the parser's exception so json_or_refusal maps it to the same refusal the unpruned
    // parse gives.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        throw e;
    }

private:
    // Where the next value goes: dropped, kept whole (schema null) or read for a schema.
    struct Target {
        bool kept = false;
        const Schema* schema = nullptr;
    };
    // An object or list being built, and what it is read for (null: kept whole).
    struct Frame {
        Json* node;
        const Schema* schema;
        std::size_t items = 0;  // lists: items seen
        bool dropped = false;   // lists: over the bound, so items are no longer kept
    };

    // The target of the next value, counted when it is an item of a list.
    Target next() {
        // The root is read for `top_`, and an object member goes to the target chosen by `key`. In
        // a list, items are counted. Once the count passes `max_length`, the list is emptied and
        // marked dropped, and later items are discarded. With a bound of 4, the fifth item
        // triggers this, and `close` stores the final count.
        if (frames_.empty()) return {.kept = true, .schema = &top_};
        Frame& f = frames_.back();
        if (f.node->is_object()) return member_;
        ++f.items;
        if (!f.schema) return {.kept = true};
        if (!f.dropped && f.schema->max_length && f.items > *f.schema->max_length) {
            f.dropped = true;
            *f.node = Json::array();
        }
        if (f.dropped) return {};
        return {.kept = true, .schema = f.schema->items.get()};
    }

    // `frames_` keeps a pointer to the value placed here. That pointer stays valid because nothing
    // is added to a parent while one of its children is still open.
    Json& put(Json value) {
        if (frames_.empty()) return root_ = std::move(value);
        Json& node = *frames_.back().node;
        if (node.is_object()) return node[key_] = std::move(value);
        node.push_back(std::move(value));
        return node.back();
    }

    template <class Make>
    bool scalar(Make make) {
        if (!skipping_ && next().kept) put(make());
        return true;
    }

    // Containers inside a skipped one only deepen `skipping_`. A container of the wrong kind is
    // kept as an empty one of its own kind, so validation fails it with the same message while its
    // insides are never stored. A `Kind::any` target, or one inside a kept-whole value, is built
    // whole.
    bool open(Json::value_t type) {
        if (skipping_) {
            ++skipping_;
            return true;
        }
        const Target target = next();
        if (!target.kept) {
            skipping_ = 1;
            return true;
        }
        const Schema* schema = target.schema;
        const bool whole = !schema || schema->kind == Kind::any;
        const Kind wanted = type == Json::value_t::object ? Kind::record : Kind::list;
        Json& node = put(Json(type));
        if (!whole && schema->kind == Kind::record && wanted == Kind::record)
            reserve_members(node, *schema->record);
        if (whole || schema->kind == wanted)
            frames_.push_back({.node = &node, .schema = whole ? nullptr : schema});
        else
            skipping_ = 1;  // it fails for its kind alone: an empty one of its kind stands for it
        return true;
    }

    bool close() {
        if (skipping_) {
            --skipping_;
            return true;
        }
        const Frame f = frames_.back();
        frames_.pop_back();
        if (f.dropped) *f.node = dropped_list(f.items);
        return true;
    }

    const Schema top_;
    Json root_;
    std::vector<Frame> frames_;
    std::size_t skipping_ = 0;  // depth inside a container that is not kept
    std::string key_;           // the member the next value belongs to
    Target member_;
};

// The parse's result, with text that is no JSON document refused as a body.
template <class Parse>
Json json_or_refusal(Parse parse) {
    // `parse_error` carries the byte at which the syntax broke. `out_of_range` is how the library
    // refuses a number too large for a double. Both become a refusal at ["body"].
    try {
        return parse();
    } catch (const Json::parse_error& e) {
        throw RequestValidationError(
            {{{"body"}, "Request body is not valid JSON (error at byte " + std::to_string(e.byte) + ")"}});
    } catch (const Json::out_of_range&) {
        throw RequestValidationError(
            {{{"body"}, "Request body is not valid JSON (a number is too large for a double)"}});
    }
}

}  // namespace

Json parse_json_body(std::string_view text) {
    // Parses the entire document with no pruning.
    return json_or_refusal([text] { return Json::parse(text); });
}

Json parse_json_body(std::string_view text, const RecordSchema& record) {
    // The SAX parse still checks the syntax of the whole text. `take` then moves out the reduced
    // root.
    return json_or_refusal([text, &record] {
        PrunedDocument document(record);
        Json::sax_parse(text, &document);
        return document.take();
    });
}

std::string title_from_name(std::string_view name) {
    // Each underscore becomes a space, and the letter starting each word is upper-cased; other
    // letters are left as they are, so "n_steps" becomes "N Steps".
    std::string title(name);
    for (std::size_t i = 0; i < title.size(); ++i) {
        if (title[i] == '_') title[i] = ' ';
        if (i == 0 || title[i - 1] == ' ')
            title[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[i])));
    }
    return title;
}

namespace {

// Null passes only for a nullable schema. Integer, number and boolean checks build new values, so
// they read the input by const reference. Text, list, record and `any` inputs are forwarded so an
// rvalue can be moved.
template <class In>
Json validate_value(const Schema& s, In&& input, std::vector<std::string>& location,
                    std::vector<ValidationIssue>& issues) {
    Checker c{location, issues};
    if (input.is_null() && s.nullable) return Json();
    switch (s.kind) {
        case Kind::text: return check_text(s, std::forward<In>(input), c);
        case Kind::integer: return check_integer(s, input, c);
        case Kind::number: return check_number(s, input, c);
        case Kind::boolean: return check_boolean(input, c);
        case Kind::list: return check_list(s, std::forward<In>(input), c);
        case Kind::record: return s.record->validate(std::forward<In>(input), location, issues);
        case Kind::any: return std::forward<In>(input);
    }
    // Reached only for a `kind` value outside the enumerators handled above.
    return c.fail("Invalid value");
}

template <class In>
Json validate_record(const RecordSchema& record, In&& input, std::vector<std::string>& location,
                     std::vector<ValidationIssue>& issues) {
    // A non-object fails with a single issue, and none of its fields are checked.
    if (!input.is_object()) {
        issues.push_back({location, "Input should be an object"});
        return Json();
    }
    Json out = Json::object();
    reserve_members(out, record);
    std::size_t before = issues.size();
    // Declared fields are visited in declaration order. A missing optional field takes its stored
    // default, and input members that are not declared are never copied.
    for (const auto& f : record.fields()) {
        location.push_back(f.name);
        auto it = input.find(f.name);
        if (it == input.end()) {
            if (f.required)
                issues.push_back({location, "Field required"});
            else
                out[f.name] = f.default_value;
        } else {
            out[f.name] = f.schema.validate(handed_on<In>(*it), location, issues);
        }
        location.pop_back();
    }
    // Any issue from any field nulls the whole record, while every failing field has still been
    // reported.
    if (issues.size() != before) return Json();
    return out;
}

}  // namespace

Json Schema::validate(const Json& input, std::vector<std::string>& location,
                      std::vector<ValidationIssue>& issues) const {
    return validate_value(*this, input, location, issues);
}

Json Schema::validate(Json&& input, std::vector<std::string>& location, std::vector<ValidationIssue>& issues) const {
    return validate_value(*this, std::move(input), location, issues);
}

// A named choice set becomes a reference, and an unnamed one is written inline with its enum and
// lengths. A nullable schema is wrapped as anyOf the base schema and {"type": "null"}.
Json Schema::json_schema() const {
    Json base;
    switch (kind) {
        case Kind::text:
            if (choices && !choices->name.empty()) {
                base = ref(choices->name);
            } else {
                base = {{"type", "string"}};
                if (choices) base["enum"] = choices->values;
                if (min_length) base["minLength"] = *min_length;
                if (max_length) base["maxLength"] = *max_length;
            }
            break;
        case Kind::integer:
        case Kind::number:
            base = {{"type", kind == Kind::integer ? "integer" : "number"}};
            put_bound(base, "minimum", minimum, kind);
            put_bound(base, "maximum", maximum, kind);
            break;
        case Kind::boolean: base = {{"type", "boolean"}}; break;
        case Kind::list:
            base = {{"type", "array"}, {"items", items->json_schema()}};
            if (min_length) base["minItems"] = *min_length;
            if (max_length) base["maxItems"] = *max_length;
            break;
        case Kind::record: base = ref(record->name()); break;
        case Kind::any: base = Json::object(); break;
    }
    if (!nullable) return base;
    return Json{{"anyOf", Json::array({base, Json{{"type", "null"}}})}};
}

void Schema::collect(Json& components) const {
    // Each named choice set is added once, titled with its name. Lists and records recurse so that
    // nested names are collected too.
    if (kind == Kind::text && choices && !choices->name.empty() && !components.contains(choices->name))
        components[choices->name] = {
            {"type", "string"}, {"enum", choices->values}, {"title", choices->name}};
    if (kind == Kind::list) items->collect(components);
    if (kind == Kind::record) record->collect(components);
}

Json RecordSchema::validate(const Json& input, std::vector<std::string>& location,
                            std::vector<ValidationIssue>& issues) const {
    return validate_record(*this, input, location, issues);
}

Json RecordSchema::validate(Json&& input, std::vector<std::string>& location,
                            std::vector<ValidationIssue>& issues) const {
    return validate_record(*this, std::move(input), location, issues);
}

Json RecordSchema::json_schema() const {
    // Each property gets a title from its field name and, when present, its description. Required
    // fields go into a "required" array, written only if it is non-empty, and the others carry
    // their default.
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& f : fields_) {
        Json p = f.schema.json_schema();
        p["title"] = title_from_name(f.name);
        if (!f.description.empty()) p["description"] = f.description;
        if (f.required)
            required.push_back(f.name);
        else
            p["default"] = f.default_value;
        properties[f.name] = std::move(p);
    }
    Json out{{"type", "object"}, {"title", name_}, {"properties", std::move(properties)}};
    if (!required.empty()) out["required"] = std::move(required);
    return out;
}

void RecordSchema::collect(Json& components) const {
    // The record's entry is written before its fields are visited, so a record reached again
    // through its own fields returns at the check instead of recursing forever.
    if (components.contains(name_)) return;
    components[name_] = json_schema();
    for (const auto& f : fields_) f.schema.collect(components);
}

}  // namespace image_server::http
