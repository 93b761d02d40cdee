// JSON for the whole system: member order is fixed everywhere, so every object is ordered.
#pragma once

#include <nlohmann/json.hpp>

namespace image_server {

using Json = nlohmann::ordered_json;

namespace util {

// A copy of `value` without the object members whose value is null, at every depth (inside
// nested objects and objects held in arrays). Null elements of arrays stay.
Json without_nulls(const Json& value);

// A figure as the catalog holds it: a whole number as an integer (6), others as a float (6.5).
Json catalog_number(double x);

// Compact text ("{"a":1}"), characters outside ASCII written as themselves.
std::string dump_compact(const Json& value);

// dump_compact(without_nulls(value)), without the copy.
std::string dump_compact_without_nulls(const Json& value);

}  // namespace util
}  // namespace image_server
