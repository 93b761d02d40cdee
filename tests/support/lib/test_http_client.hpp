// A blocking HTTP/1.1 client for tests: one request per connection to 127.0.0.1.
#pragma once

#include <string>

namespace test_support {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// Sends one request to 127.0.0.1:`port` and reads the whole answer. Connection failures throw
// boost::system::system_error.
HttpAnswer http_call(int port, const std::string& method, const std::string& target,
                     const std::string& body = "", const std::string& content_type = "application/json");

}  // namespace test_support
