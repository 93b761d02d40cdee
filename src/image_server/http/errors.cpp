/*
 * Gives the reason phrase of a status number from Boost.Beast's status table, refusing numbers
 * outside 100 to 999.
 */
#include "image_server/http/errors.hpp"

#include <boost/beast/http/status.hpp>

namespace image_server::http {

std::string reason_phrase(int status) {
    if (status < 100 || status > 999) return "Unknown";
    auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return std::string(text.data(), text.size());
}

}  // namespace image_server::http
