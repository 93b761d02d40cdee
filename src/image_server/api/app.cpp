/*
 * Builds the HTTP application with its state, routes and docs, then attaches a lifespan: start
 * creates and starts the job manager, and end shuts the jobs down before stopping the installer on
 * a blocking worker.
 */
#include "image_server/api/app.hpp"

#include "image_server/api/app_frame.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/async/blocking.hpp"
#include "image_server/store/shipped.hpp"

namespace image_server::api {

std::unique_ptr<http::Application> create_app(std::shared_ptr<Services> services,
                                              async::EventLoop& loop, bool preload,
                                              AppOptions options) {
    auto app = std::make_unique<http::Application>(app_info());
    // The same installer goes into the app state and the end hook, so shutdown stops the one
    // requests use.
    auto installer = std::make_shared<Installer>(services, loop, options.free_space);
    app->set_state(std::make_shared<AppContext>(services, installer));
    prepare_application(*app, services->settings.cors_origins, shipped_dir() / "docs");
    include_routes(*app);

    async::Executor executor = loop.executor();
    app->set_lifespan(http::Lifespan{
        .start = [services, executor, preload]() -> async::Task<void> {
            std::shared_ptr<JobManager> jobs = services->make_job_manager(executor);
            // Preloading only happens when the caller asked for it and the services report ready.
            jobs->start(preload && services->ready());
            co_return;
        },
        .end = [services, installer, wait = options.installer_stop_wait]() -> async::Task<void> {
            // Skipped when services holds no job manager.
            if (std::shared_ptr<JobManager> jobs = services->jobs()) co_await jobs->shutdown();
            // A download still running stops at its next progress report; its partial file
            // stays for a later resume.
            co_await async::run_blocking([&] { installer->shutdown(wait); });
        },
    });
    return app;
}

}  // namespace image_server::api
