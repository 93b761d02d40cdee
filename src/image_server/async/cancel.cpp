/*
 * Sorts and normalizes exception_ptrs so that Asio's operation_aborted and the toolkit's Cancelled
 * count as one kind of ending; a null pointer is never a cancellation and passes through
 * unchanged.
 */
#include "image_server/async/cancel.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace image_server::async {

bool is_cancellation(std::exception_ptr error) {
    if (!error) return false;
    try {
        // Rethrowing is the only way to inspect what an exception_ptr holds; the catch clauses
        // sort it by type.
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::exception_ptr as_cancelled(std::exception_ptr error) {
    if (!error) return error;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        // Any other error code or exception type falls through and keeps the original pointer.
        if (e.code() == boost::asio::error::operation_aborted) return std::make_exception_ptr(Cancelled{});
    } catch (...) {
    }
    return error;
}

}  // namespace image_server::async
