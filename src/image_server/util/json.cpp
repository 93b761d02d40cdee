#include "image_server/util/json.hpp"

namespace image_server::util {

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
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace image_server::util
