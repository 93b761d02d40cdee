// What the API's handlers reach through the application: one context, the same objects for the
// application's whole life. The web layer keeps it behind its opaque http::AppState.
#pragma once

#include <memory>
#include <utility>

#include "image_server/api/images.hpp"
#include "image_server/async/semaphore.hpp"
#include "image_server/http/request.hpp"
#include "image_server/setup/installer.hpp"
#include "image_server/setup/services.hpp"

namespace image_server::api {

// The last health answer and what it was made of (routes_status.cpp).
struct HealthMemo;

class AppContext final : public http::AppState {
public:
    AppContext(std::shared_ptr<Services> services, std::shared_ptr<Installer> installer)
        : services_(std::move(services)),
          installer_(std::move(installer)),
          normalizations_(CONCURRENT_NORMALIZATIONS) {}

    // The service container: the live settings (the API key among them), the model store, the
    // engine and the job manager.
    Services& services() const { return *services_; }
    Installer& installer() const { return *installer_; }
    // Held while an upload is normalised: at most CONCURRENT_NORMALIZATIONS at once across the
    // server, so that uploads cannot take every worker thread or the memory of many decodes.
    async::AsyncSemaphore& normalizations() { return normalizations_; }
    // Kept by the health handler, on the loop.
    std::shared_ptr<HealthMemo>& health_memo() { return health_memo_; }

private:
    std::shared_ptr<Services> services_;
    std::shared_ptr<Installer> installer_;
    async::AsyncSemaphore normalizations_;
    std::shared_ptr<HealthMemo> health_memo_;
};

// The context of the application that serves `request`.
inline AppContext& context(const http::Request& request) { return request.state<AppContext>(); }
inline Services& services(const http::Request& request) { return context(request).services(); }
inline Installer& installer(const http::Request& request) { return context(request).installer(); }

}  // namespace image_server::api
