// The OpenAI-compatible image endpoints and the asynchronous job routes.
#include "image_server/api/routes.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/errors.hpp"

namespace image_server::api {

namespace {
[[noreturn]] void not_yet() { throw ApiError(501, "Not available yet", "not_implemented"); }
}  // namespace

async::Task<Response> create_image(Request&, GenerationParams&) {
    not_yet();
    co_return Response{};
}
async::Task<Response> edit_image(Request&) {
    not_yet();
    co_return Response{};
}
async::Task<Response> create_job(Request&, JobCreateRequest&) {
    not_yet();
    co_return Response{};
}
async::Task<Response> get_job(Request&) {
    not_yet();
    co_return Response{};
}
async::Task<Response> cancel_job(Request&) {
    not_yet();
    co_return Response{};
}
async::Task<Response> delete_job(Request&) {
    not_yet();
    co_return Response{};
}

}  // namespace image_server::api
