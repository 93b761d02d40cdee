// What the API's handlers reach through the application.
#pragma once

#include <functional>
#include <utility>

#include "image_server/config.hpp"
#include "image_server/http/request.hpp"

namespace image_server::api {

class AppState : public http::AppState {
public:
    // `live_settings` gives the settings record the server runs with, read afresh at each use.
    explicit AppState(std::function<const Settings&()> live_settings)
        : live_settings_(std::move(live_settings)) {}

    const Settings& settings() const { return live_settings_(); }

private:
    std::function<const Settings&()> live_settings_;
};

}  // namespace image_server::api
