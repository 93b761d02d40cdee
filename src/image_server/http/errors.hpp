// Failures that the web layer itself raises, each answered through the application's error
// handlers (see Application::on_error).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "image_server/core/errors.hpp"

namespace image_server::http {

// A failure with an HTTP status of the layer's own: no route for the path (404), a method the
// path does not allow (405), a body over its limit (413), a request that cannot be read (400).
class HttpException : public Error {
public:
    HttpException(int status, const std::string& detail) : Error(detail), status_(status) {}
    int status() const { return status_; }
    std::string detail() const { return what(); }

private:
    int status_;
};

// One reason why a request does not fit its route: where (the parts of the location, such as
// "body", "images", "0") and why.
struct ValidationIssue {
    std::vector<std::string> location;
    std::string message;
};

// The path, query or body of a request does not fit what its route declares. The issues keep
// the order in which they were found.
class RequestValidationError : public Error {
public:
    explicit RequestValidationError(std::vector<ValidationIssue> issues)
        : Error(issues.empty() ? "Invalid request" : issues.front().message),
          issues_(std::move(issues)) {}
    const std::vector<ValidationIssue>& issues() const { return issues_; }

private:
    std::vector<ValidationIssue> issues_;
};

// The standard reason phrase of an HTTP status ("Not Found"); "Unknown" for others.
std::string reason_phrase(int status);

}  // namespace image_server::http
