// Request and response records, declared once: the declaration drives validation (JSON in,
// C++ struct out, errors with a location), writing (struct to JSON in member order) and the JSON
// Schema of the API description.
//
//     struct Params { std::string prompt; std::int64_t n = 1; std::optional<double> scale; };
//     const http::Record<Params>& params_record() {
//         static const auto record = http::Record<Params>("Params")
//             .field("prompt", &Params::prompt, {.required = true, .min_length = 1})
//             .field("n", &Params::n, {.minimum = 1, .maximum = 4})
//             .field("scale", &Params::scale, {.description = "Guidance."});
//         return record;
//     }
//
// Defaults are the member initialisers of the struct (a field that is not required takes the
// value of a default-made struct). Members of the input that the record does not declare are
// ignored. Integer and number fields also accept their value written as decimal text (form
// fields arrive as text); text fields accept only text.
//
// Input handed over (an rvalue) is taken apart: its texts and lists move into the checked value
// and from there into the struct, so a request body's long texts are held once, not once per
// step. A struct may declare `void after_read()`: it runs once every field is read, wherever the
// record is read (for a large request body, on a worker thread), to work out from long values
// what its handler would otherwise go over on the event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "image_server/http/errors.hpp"
#include "image_server/util/json.hpp"

namespace image_server::http {

class RecordSchema;

// "create_image" as "Create Image": the titles of fields and operations in the API description.
std::string title_from_name(std::string_view name);

// A JSON request body as a document. Text that is not one fails with RequestValidationError at
// ["body"], whatever the reason: bad syntax (and where), and also a number beyond the range of a
// double, which the JSON library refuses as out of range rather than as bad syntax.
Json parse_json_body(std::string_view text);

// The same, for a body that is to be validated against `record` alone: the syntax is checked to
// the end with the same refusals, but only what that validation reads is kept. Members the
// record does not declare are dropped; so are the insides of a value that fails for its kind
// alone (a list or object where text or a number belongs) and the items of a list longer than
// its bound (only its length is kept). Validating the result against `record` gives the same
// issues, and the same checked value, as validating the whole document: a body of millions of
// small values costs no more memory than the fields the route takes.
Json parse_json_body(std::string_view text, const RecordSchema& record);

// A closed set of text values, named for the API description ("ResponseFormat").
struct Choices {
    std::string name;
    std::vector<std::string> values;
};

// What a value must be. Bounds are inclusive; lengths count characters of text and items of
// lists.
struct Schema {
    // `any`: a value made elsewhere (an engine's own description), taken and written as it is.
    enum class Kind { text, integer, number, boolean, list, record, any };
    Kind kind = Kind::text;
    bool nullable = false;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::size_t> min_length;
    std::optional<std::size_t> max_length;
    const Choices* choices = nullptr;      // text only
    std::shared_ptr<const Schema> items;   // list only
    const RecordSchema* record = nullptr;  // record only

    // The value checked and brought to its kind ("2" becomes 2 for an integer, 7 becomes 7.0
    // for a number). Errors are appended to `issues` with `location` extended as needed; the
    // result is then null.
    Json validate(const Json& input, std::vector<std::string>& location,
                  std::vector<ValidationIssue>& issues) const;
    // The same, taking the input's values over.
    Json validate(Json&& input, std::vector<std::string>& location, std::vector<ValidationIssue>& issues) const;

    // JSON Schema (draft 2020-12, as OpenAPI 3.1 uses it). Records and named choice sets are
    // references into "#/components/schemas/", which `collect` fills.
    Json json_schema() const;
    void collect(Json& components) const;
};

// The bounds and text of one field, given where the field is declared.
struct Rule {
    bool required = false;
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::optional<std::size_t> min_length;
    std::optional<std::size_t> max_length;
    const Choices* choices = nullptr;
    std::string description;
};

// The part of a record that does not depend on its C++ type.
class RecordSchema {
public:
    struct Field {
        std::string name;
        Schema schema;
        bool required = false;
        Json default_value;  // for fields that are not required
        std::string description;
    };

    explicit RecordSchema(std::string name) : name_(std::move(name)) {}
    virtual ~RecordSchema() = default;

    const std::string& name() const { return name_; }
    const std::vector<Field>& fields() const { return fields_; }

    // An object with every declared field, in declaration order, defaults filled in; undeclared
    // members dropped. Errors go to `issues` (every failing field, in declaration order).
    Json validate(const Json& input, std::vector<std::string>& location,
                  std::vector<ValidationIssue>& issues) const;
    // The same, taking the input's values over.
    Json validate(Json&& input, std::vector<std::string>& location, std::vector<ValidationIssue>& issues) const;

    // The record's JSON Schema object (for "#/components/schemas/<name>").
    Json json_schema() const;
    void collect(Json& components) const;

protected:
    std::string name_;
    std::vector<Field> fields_;
};

template <class T>
class Record;

namespace detail {

// How a member type maps to a schema and to and from JSON that has passed validation (read
// takes the value over).
template <class M, class = void>
struct Codec;

template <class M>
struct IsRecord : std::false_type {};

template <>
struct Codec<std::string> {
    static Schema schema() { return {.kind = Schema::Kind::text}; }
    static std::string read(Json&& j) { return std::move(j.get_ref<std::string&>()); }
    static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<std::int64_t> {
    static Schema schema() { return {.kind = Schema::Kind::integer}; }
    static std::int64_t read(Json&& j) { return j.get<std::int64_t>(); }
    static Json write(std::int64_t v) { return v; }
};

template <>
struct Codec<double> {
    static Schema schema() { return {.kind = Schema::Kind::number}; }
    static double read(Json&& j) { return j.get<double>(); }
    static Json write(double v) { return v; }
};

template <>
struct Codec<bool> {
    static Schema schema() { return {.kind = Schema::Kind::boolean}; }
    static bool read(Json&& j) { return j.get<bool>(); }
    static Json write(bool v) { return v; }
};

template <>
struct Codec<Json> {
    static Schema schema() { return {.kind = Schema::Kind::any}; }
    static Json read(Json&& j) { return std::move(j); }
    static Json write(const Json& v) { return v; }
};

template <class X>
struct Codec<std::optional<X>> {
    static Schema schema() {
        Schema s = Codec<X>::schema();
        s.nullable = true;
        return s;
    }
    static std::optional<X> read(Json&& j) {
        if (j.is_null()) return std::nullopt;
        return Codec<X>::read(std::move(j));
    }
    static Json write(const std::optional<X>& v) { return v ? Codec<X>::write(*v) : Json(); }
};

template <class X>
struct Codec<std::vector<X>> {
    static Schema schema() {
        return {.kind = Schema::Kind::list,
                .items = std::make_shared<const Schema>(Codec<X>::schema())};
    }
    static std::vector<X> read(Json&& j) {
        std::vector<X> out;
        out.reserve(j.size());
        for (auto& item : j) out.push_back(Codec<X>::read(std::move(item)));
        return out;
    }
    static Json write(const std::vector<X>& v) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(Codec<X>::write(item));
        return out;
    }
};

// A nested record: a struct with `static const Record<X>& record()`.
template <class X>
struct Codec<X, std::void_t<decltype(X::record())>> {
    static Schema schema() { return {.kind = Schema::Kind::record, .record = &X::record()}; }
    static X read(Json&& j) { return X::record().read(std::move(j)); }
    static Json write(const X& v) { return X::record().write(v); }
};

}  // namespace detail

// The record of the C++ struct T.
template <class T>
class Record : public RecordSchema {
public:
    explicit Record(std::string name) : RecordSchema(std::move(name)) {}

    // Declares the next field. `member` may belong to a base of T.
    template <class M, class C>
    Record&& field(std::string name, M C::*member, Rule rule = {}) && {
        static_assert(std::is_base_of_v<C, T>);
        Schema schema = detail::Codec<M>::schema();
        schema.minimum = rule.minimum;
        schema.maximum = rule.maximum;
        schema.min_length = rule.min_length;
        schema.max_length = rule.max_length;
        schema.choices = rule.choices;
        Field f{std::move(name), std::move(schema), rule.required, Json(), std::move(rule.description)};
        Binding b{[member](T& t, Json&& j) { t.*member = detail::Codec<M>::read(std::move(j)); },
                  [member](const T& t) { return detail::Codec<M>::write(t.*member); }};
        if (!f.required) f.default_value = b.get(T{});
        fields_.push_back(std::move(f));
        bindings_.push_back(std::move(b));
        return std::move(*this);
    }

    // Takes over every field of a base record, in its order; defaults come from T.
    template <class Base>
    Record&& extend(const Record<Base>& base) && {
        static_assert(std::is_base_of_v<Base, T>);
        for (std::size_t i = 0; i < base.fields().size(); ++i) {
            Field f = base.fields()[i];
            auto set = base.bindings_[i].set;
            auto get = base.bindings_[i].get;
            Binding b{[set](T& t, Json&& j) { set(static_cast<Base&>(t), std::move(j)); },
                      [get](const T& t) { return get(static_cast<const Base&>(t)); }};
            if (!f.required) f.default_value = b.get(T{});
            fields_.push_back(std::move(f));
            bindings_.push_back(std::move(b));
        }
        return std::move(*this);
    }

    // Validates `input`; throws RequestValidationError with every issue (locations start with
    // `location`).
    T parse(const Json& input, std::vector<std::string> location = {}) const {
        return parse(Json(input), std::move(location));
    }
    T parse(Json&& input, std::vector<std::string> location = {}) const {
        std::vector<ValidationIssue> issues;
        Json checked = validate(std::move(input), location, issues);
        if (!issues.empty()) throw RequestValidationError(std::move(issues));
        return read(std::move(checked));
    }

    // The struct from JSON that `validate` has passed.
    T read(const Json& checked) const { return read(Json(checked)); }
    T read(Json&& checked) const {
        T out{};
        for (std::size_t i = 0; i < fields_.size(); ++i)
            bindings_[i].set(out, std::move(checked.at(fields_[i].name)));
        if constexpr (requires { out.after_read(); }) out.after_read();
        return out;
    }

    // Every field in declaration order; absent optionals as null.
    Json write(const T& value) const {
        Json out = Json::object();
        // The members go straight in, in order (their names are distinct), into room made
        // first: a growing ordered object copies every member it holds, nested ones and all.
        auto& members = out.get_ref<Json::object_t&>();
        members.reserve(fields_.size());
        for (std::size_t i = 0; i < fields_.size(); ++i)
            members.Json::object_t::Container::emplace_back(fields_[i].name, bindings_[i].get(value));
        return out;
    }

private:
    template <class>
    friend class Record;
    struct Binding {
        std::function<void(T&, Json&&)> set;
        std::function<Json(const T&)> get;
    };
    std::vector<Binding> bindings_;
};

}  // namespace image_server::http
