#include "image_server/util/json.hpp"

#include <cmath>

#include <charconv>

namespace image_server::util {

namespace {

// The library's own compact text of one value: the reference the fast paths below keep to.
std::string library_dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Strings of printable ASCII without a quote or a backslash are written as they are; any other
// string (escapes, bytes outside ASCII, text that is not UTF-8) is left to the library.
void write_string(const std::string& text, std::string& out) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            out += library_dump(Json(text));
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

template <class Integer>
void write_integer(Integer value, std::string& out) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Compact text as the library writes it (answers are written often, and the library's writer
// goes character by character through a virtual output): objects, arrays, strings, integers
// and the literals here; numbers with a fraction and the rest through the library.
void write(const Json& value, bool omit_nulls, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (omit_nulls && it.value().is_null()) continue;
                if (!first) out += ',';
                first = false;
                write_string(it.key(), out);
                out += ':';
                write(it.value(), omit_nulls, out);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write(element, omit_nulls, out);
            }
            out += ']';
            return;
        }
        case Json::value_t::string:
            write_string(value.get_ref<const std::string&>(), out);
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            write_integer(value.get<Json::number_integer_t>(), out);
            return;
        case Json::value_t::number_unsigned:
            write_integer(value.get<Json::number_unsigned_t>(), out);
            return;
        case Json::value_t::null:
            out += "null";
            return;
        default:
            out += library_dump(value);
            return;
    }
}

}  // namespace

Json without_nulls(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.value().is_null()) continue;
            out[it.key()] = without_nulls(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(without_nulls(element));
        return out;
    }
    return value;
}

std::string dump_compact(const Json& value) {
    std::string out;
    write(value, false, out);
    return out;
}

std::string dump_compact_without_nulls(const Json& value) {
    std::string out;
    write(value, true, out);
    return out;
}

Json catalog_number(double x) {
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 9e15)
        return static_cast<long long>(x);
    return x;
}

}  // namespace image_server::util
