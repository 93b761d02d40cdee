#include "image_server/cli/serve.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/sinks/stdout_sinks.h>

#include "image_server/api/app.hpp"
#include "image_server/cli/banner.hpp"
#include "image_server/core/log.hpp"
#include "image_server/desktop/desktop.hpp"
#include "image_server/engine/sdcpp.hpp"
#include "image_server/hardware/probe.hpp"
#include "image_server/platform/interrupt.hpp"
#include "image_server/platform/process.hpp"
#include "image_server/setup/sources.hpp"

namespace image_server::cli {

namespace {

log::Logger logger() { return log::get("image_server"); }

// The HTTP server's own records: warnings and errors only.
constexpr const char* HTTP_SERVER_LOGGER = "image_server.http";

// Opens the studio 1.5 s after `start`, whether or not the server is up by then, unless the
// command ends first; the command's end waits for an opening under way.
class StudioOpener {
public:
    StudioOpener() = default;
    StudioOpener(const StudioOpener&) = delete;
    StudioOpener& operator=(const StudioOpener&) = delete;
    ~StudioOpener() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void start(std::string link, const desktop::StudioPages& pages) {
        thread_ = std::thread([this, link = std::move(link), &pages] {
            {
                std::unique_lock lock(mutex_);
                if (changed_.wait_for(lock, std::chrono::milliseconds(1500), [this] { return ended_; }))
                    return;
            }
            try {
                pages.open(link);
            } catch (const std::exception&) {
                // No opener on this machine: the banner shows the link.
            }
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace

bool port_free(const std::string& host, int port) {
    if (port < 0 || port > 65535) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return false;
    bool free = false;
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // As the server itself binds: the connections of the last run, which linger for a minute
        // after it ends (TIME-WAIT, FIN-WAIT-2), do not make the port look taken, while on Linux a
        // live listener still refuses it.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        free = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return free;
}

std::string studio_link(const Settings& settings) {
    return local_base_url(settings) + "/ui#key=" + settings.api_key;
}

namespace {

// The stored settings with this run's overrides from the command line.
Settings settings_for_run(const Args& args, const Paths& paths) {
    Settings settings = load_settings(paths);
    if (args.host) settings.host = *args.host;
    if (args.port) settings.port = *args.port;
    if (args.backend) settings.backend = *args.backend;
    if (args.model) settings.default_model = *args.model;
    if (args.device) settings.device = *args.device;
    if (args.lan) settings.host = "0.0.0.0";
    return settings;
}

void check_port_free(const Settings& settings) {
    if (!port_free(settings.host, settings.port))
        throw PortInUse("Port " + std::to_string(settings.port) +
                        " is already in use. The server may already be running (check for "
                        "another window or the tray icon), or start this one on another port: "
                        "--port 9811");
}

// The engine build to run among those installed: the settings' choice, or the machine's best
// when that one does not fit; none when no build is installed.
std::optional<std::string> installed_build(const HardwareInfo& hardware, const Paths& paths,
                                           const engine::EngineBuilds& builds, const std::string& wanted) {
    std::vector<std::string> installed = engine::installed_backends(paths.bin(), builds);
    if (installed.empty()) return std::nullopt;
    try {
        return choose_backend(hardware, installed, wanted);
    } catch (const RuntimeError& e) {
        logger()->warn("{}; choosing automatically", e.what());
        return choose_backend(hardware, installed);
    }
}

// The service container, with the engine of `build` (the stand-in without one) and the factory
// of the engines of later switches.
std::shared_ptr<Services> make_services(async::Executor executor, const Settings& settings, const Paths& paths,
                                        const HardwareInfo& hardware, const ModelStore& store,
                                        const engine::EngineBuilds& builds,
                                        const std::optional<std::string>& build) {
    std::optional<double> gpu_memory_gb;
    if (auto gpu = hardware.nvidia()) gpu_memory_gb = gpu->memory_gb;
    auto engine_for = [executor, paths, store, gpu_memory_gb, builds](const Settings& live,
                                                                      const std::string& backend) {
        engine::EngineOptions options;
        options.builds = builds;
        return std::make_shared<engine::SdCppEngine>(
            executor, engine::server_binary(paths.bin(), backend, builds), backend, store,
            paths.logs(), live.engine_args, live.device, gpu_memory_gb, options);
    };

    // The factory reads the live settings when it is called, so an engine switch later takes
    // the engine arguments and device of that moment. It reaches them through the container,
    // which it must not keep alive.
    auto container = std::make_shared<std::weak_ptr<Services>>();
    EngineFactory make_engine = [engine_for, container](const std::string& backend) {
        std::shared_ptr<Services> svc = container->lock();
        if (!svc) throw RuntimeError("The server is shutting down");
        return engine_for(svc->settings, backend);
    };
    std::shared_ptr<engine::Engine> engine =
        build ? std::shared_ptr<engine::Engine>(engine_for(settings, *build))
              : std::make_shared<engine::NoEngine>();
    auto services = std::make_shared<Services>(settings, paths, hardware, store, engine,
                                               build.value_or("none"), make_engine, builds);
    *container = services;
    return services;
}

api::AppOptions app_options(const DownloadSources& sources) {
    api::AppOptions options;
    if (sources.free_disk_bytes) {
        std::uint64_t free = *sources.free_disk_bytes;
        options.free_space = [free](const std::filesystem::path&) { return free; };
    }
    return options;
}

// The HTTP server of the prepared application, listening; the live settings take the port it
// got. With `request_lines`, one line per answered request goes to the standard output.
void listen_http(PreparedServer& server, const Settings& settings, bool request_lines) {
    http::ServerOptions server_options{settings.host, settings.port, {}, {}};
    // A client may wait on each place in the job queue (a synchronous generation), and on the
    // job that runs: the connection cap leaves room for all of them.
    server_options.limits.waiting_clients = static_cast<std::size_t>(settings.max_queue) + 1;
    if (request_lines)
        server_options.request_line = [](const std::string& line) {
            const std::string text = line + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
    server.http = std::make_unique<http::Server>(server.loop->executor(), *server.app,
                                                 std::move(server_options));
    try {
        server.services->settings.port = server.http->listen();
    } catch (const boost::system::system_error& e) {
        throw RuntimeError("Cannot listen on " + settings.host + ":" +
                           std::to_string(settings.port) + ": " + e.code().message());
    }
}

// The banner on the console, or one log line for the tray program.
void announce(const PreparedServer& server, const HardwareInfo& hardware, const std::optional<std::string>& build,
              const Paths& paths, const Args& args, bool console) {
    const Settings& live = server.settings();
    std::string model_name = "none installed";
    try {
        model_name = server.services->default_profile().name;
    } catch (const RuntimeError&) {
    }
    if (console) {
        print_banner(live, hardware, build.value_or("none installed"), model_name, paths,
                     server.services->ready(), !args.no_browser);
    } else {
        // The tray program's record of the start; the API key is never logged.
        logger()->info("Server http://{}:{}/v1, engine {}, model {}, data {}", url_host(live.host),
                       live.port, build.value_or("none"), model_name, paths.root.string());
    }
}

}  // namespace

PreparedServer prepare_server(const Args& args, const Paths& paths, bool console) {
    platform::give_freed_memory_back();
    paths.ensure();
    log::setup_logging(paths.logs(), args.verbose, console);
    const Settings settings = settings_for_run(args, paths);
    check_port_free(settings);

    HardwareInfo hardware = machine_hardware();
    DownloadSources sources = download_sources();
    ModelStore store(paths.models(), sources.hub);

    PreparedServer server;
    server.loop = std::make_shared<async::EventLoop>();
    const std::optional<std::string> build = installed_build(hardware, paths, sources.builds, settings.backend);
    server.services = make_services(server.loop->executor(), settings, paths, hardware, store, sources.builds, build);
    server.app = api::create_app(server.services, *server.loop, !args.no_preload, app_options(sources));
    // Listening before the announcement: with port 0 the system picks the port, and the banner,
    // the links and the tray show the one it picked.
    listen_http(server, settings, console && args.verbose);

    // Ctrl+C during the start-up (a slow hardware probe) ends it before anything is announced.
    platform::check_interrupt();
    announce(server, hardware, build, paths, args, console);
    return server;
}

void run_server(PreparedServer& prepared, const RunOptions& options) {
    async::EventLoop& loop = *prepared.loop;
    http::Server& server = *prepared.http;
    log::set_own_level(HTTP_SERVER_LOGGER, spdlog::level::warn);

    std::optional<boost::asio::signal_set> signals;
    if (options.stop_on_signals) {
        signals.emplace(loop.executor(), SIGINT, SIGTERM);
        signals->async_wait([&server](const boost::system::error_code& ec, int) {
            if (!ec) server.stop();
        });
    }
    auto stop = [&loop, &server] {
        try {
            loop.call_soon_threadsafe([&server] { server.stop(); });
        } catch (const RuntimeError&) {
            // The loop has ended: the server stopped already.
        }
    };
    auto serve = [&]() -> async::Task<void> {
        struct StopLoop {
            async::EventLoop& loop;
            ~StopLoop() { loop.stop(); }
        } stop_loop{loop};
        if (options.on_started) options.on_started(stop);
        co_await server.serve();
        if (signals) signals->cancel();
    };
    std::future<void> done = loop.submit(serve());
    loop.run();
    done.get();
}

int cmd_serve(const Args& args, const Paths& paths) {
    // The HTTP server's warnings go to the console only, as the start-up's records do not.
    log::get_isolated(HTTP_SERVER_LOGGER, [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_formatter(log::make_formatter(log::Format::console));
        return sink;
    });
    PreparedServer server;
    try {
        server = prepare_server(args, paths, true);
    } catch (const PortInUse& e) {
        std::fprintf(stderr, "\nERROR: %s\n\n", e.what());
        return 2;
    }
    // The studio's forwarding page carries the key: it goes with the last program of this data
    // folder that holds the pages (declared before the opener, so the opener has ended by then).
    std::optional<desktop::StudioPages> studio_pages;
    StudioOpener opener;
    if (!args.no_browser) opener.start(studio_link(server.settings()), studio_pages.emplace(paths.root));
    // A Ctrl+C during the start-up ends it here; from now on the server takes the signal over
    // and stops in order.
    platform::check_interrupt();
    RunOptions options;
    options.stop_on_signals = true;
    run_server(server, options);
    return 0;
}

}  // namespace image_server::cli
