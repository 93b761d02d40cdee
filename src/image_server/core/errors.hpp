// The kinds of failure of the image server, in one place.
//
// Every ordinary failure derives from `Error` (itself a std::exception) and carries a
// whole-sentence message for the user. Some kinds are deliberately *not* related:
//  - `ModelError` is not a `RuntimeError`: a handler of runtime failures must not catch it.
//  - `EngineError` is not a `RuntimeError` either, so callers of the hardware choice rules can
//    tell the rules' runtime failure apart from engine and model-store failures.
//  - `InvalidConfig` is not a std::exception at all: it ends the program (exit status 1), and
//    handlers of ordinary failures (`catch (const std::exception&)`) never intercept it.
//  - Cancellation (`async::Cancelled`, see async/cancel.hpp) is not a std::exception either,
//    so `catch (const std::exception&)` reads "every failure but cancellation". Neither is the
//    unwinding after Ctrl+C in the console program (`platform::Interrupted`).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace image_server {

// Base of every ordinary failure of the system.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// The general runtime failure (choice rules, engine builds, installer, ...).
class RuntimeError : public Error {
public:
    using Error::Error;
};

// A request names something the system cannot do or does not know (an engine build without a
// download for this platform, an unknown model id, a download that does not fit on the drive).
class InvalidArgument : public Error {
public:
    using Error::Error;
};

// A lookup by key failed (an unknown model id in the catalog).
class KeyError : public Error {
public:
    using Error::Error;
};

// A lookup of something that does not exist failed (a role a profile lacks).
class NotFoundError : public Error {
public:
    using Error::Error;
};

// Failure of the model store and model downloads. Not a RuntimeError.
class ModelError : public Error {
public:
    using Error::Error;
};

// The codes a job ends with when it does not succeed (the engine's failures carry them as
// EngineError codes), each with the status of a synchronous image answer for a job that ended
// so. A code whose status is 500 has no answer of its own: it is one of "another error". A new
// code is one more enumerator and row here; the answers and the API description follow.
enum class JobErrorCode {
    cancelled,
    timeout,
    out_of_memory,
    invalid_request,
    model_not_installed,
    server_shutdown,
    engine_error,
    engine_not_ready,
    engine_start_failed,
    engine_start_timeout,
    engine_crashed,
    warmup_failed,
    generation_failed,
    setup_required,
    internal_error,
};
struct JobErrorInfo {
    JobErrorCode error;
    const char* code;
    int status;
};
inline constexpr JobErrorInfo JOB_ERRORS[] = {
    {JobErrorCode::cancelled, "cancelled", 499},
    {JobErrorCode::timeout, "timeout", 504},
    {JobErrorCode::out_of_memory, "out_of_memory", 503},
    {JobErrorCode::invalid_request, "invalid_request", 400},
    {JobErrorCode::model_not_installed, "model_not_installed", 400},
    {JobErrorCode::server_shutdown, "server_shutdown", 503},
    {JobErrorCode::engine_error, "engine_error", 500},
    {JobErrorCode::engine_not_ready, "engine_not_ready", 500},
    {JobErrorCode::engine_start_failed, "engine_start_failed", 500},
    {JobErrorCode::engine_start_timeout, "engine_start_timeout", 500},
    {JobErrorCode::engine_crashed, "engine_crashed", 500},
    {JobErrorCode::warmup_failed, "warmup_failed", 500},
    {JobErrorCode::generation_failed, "generation_failed", 500},
    {JobErrorCode::setup_required, "setup_required", 500},
    {JobErrorCode::internal_error, "internal_error", 500},
};
constexpr const char* job_error_code(JobErrorCode error) {
    for (const JobErrorInfo& row : JOB_ERRORS)
        if (row.error == error) return row.code;
    return "internal_error";
}

// Failure of an engine operation: a short snake_case code and a message for the user.
class EngineError : public Error {
public:
    explicit EngineError(const std::string& message,
                         std::string code = job_error_code(JobErrorCode::engine_error))
        : Error(message), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// The engine abandoned a generation because the caller (or the engine program) cancelled it.
class GenerationCancelled : public EngineError {
public:
    explicit GenerationCancelled(const std::string& message = "Generation was cancelled")
        : EngineError(message, job_error_code(JobErrorCode::cancelled)) {}
};

// The job queue is full when a job is submitted.
class QueueFullError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Another set-up task runs already.
class SetupBusy : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A time limit of an operation passed.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// A failure of an HTTP client that is not an answer: connection refused or reset, a time-out,
// a malformed answer, a refused redirect.
class TransferError : public Error {
public:
    using Error::Error;
};

// An HTTP answer whose status is not a success (outside 200 to 299).
class HttpStatusError : public TransferError {
public:
    HttpStatusError(int status, const std::string& url)
        : TransferError(describe(status, url)), status_(status) {}
    int status() const { return status_; }

private:
    static std::string describe(int status, const std::string& url) {
        return "HTTP status " + std::to_string(status) + " for url '" + url + "'";
    }
    int status_;
};

// A failure answered by the HTTP API: status, message, code and the field at fault.
class ApiError : public Error {
public:
    ApiError(int status, const std::string& message, std::string code,
             std::optional<std::string> param = std::nullopt)
        : Error(message), status_(status), code_(std::move(code)), param_(std::move(param)) {}
    int status() const { return status_; }
    const std::string& code() const { return code_; }
    const std::optional<std::string>& param() const { return param_; }

private:
    int status_;
    std::string code_;
    std::optional<std::string> param_;
};

// The settings file is invalid: the program ends with this message and exit status 1. Only the
// program's entry turns it into an exit; library code never calls exit(). Deliberately not a
// std::exception, so that handlers of ordinary failures let it pass.
class InvalidConfig {
public:
    explicit InvalidConfig(std::string message, int exit_status = 1)
        : message_(std::move(message)), exit_status_(exit_status) {}
    const std::string& message() const { return message_; }
    int exit_status() const { return exit_status_; }

private:
    std::string message_;
    int exit_status_;
};

}  // namespace image_server
