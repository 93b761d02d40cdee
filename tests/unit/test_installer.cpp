// Set-up tasks against a loopback stand-in for the release endpoint and the model hub: the task
// record through a download, cancel, failure and the busy rule, the follow-up on the event loop,
// the status report (against golden files) and the disk check.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "async_helpers.hpp"
#include "image_server/api/routes.hpp"
#include "image_server/async/timeout.hpp"
#include "image_server/core/errors.hpp"
#include "image_server/setup/installer.hpp"
#include "image_server/store/config.hpp"
#include "served_app.hpp"
#include "services_world.hpp"
#include "setup_server.hpp"
#include "test_engine.hpp"
#include "test_helpers.hpp"

namespace fs = std::filesystem;
using namespace image_server;
using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::machine;
using test_support::ServicesWorld;
using test_support::SetupServer;
using test_support::until;

namespace {

const ModelProfile& klein() { return get_profile("flux2-klein-4b-q4"); }
const ModelProfile& zimage() { return get_profile("z-image-turbo-q8"); }

FreeSpaceProbe free_bytes(std::uint64_t bytes) {
    return [bytes](const fs::path&) { return bytes; };
}

// A data folder whose downloads come from `server`.
struct SetupWorld : ServicesWorld {
    SetupServer server;
    SetupWorld() {
        builds = server.builds();
        builds.client.chunk_size = 256;  // several reports even for a small archive
        hub = server.hub();
    }
};

// Every distinct state of the task record until it ends, read while the task runs.
async::Task<std::vector<Json>> follow_task(const Installer& installer) {
    std::vector<Json> seen;
    co_await until(
        [&] {
            Json task = installer.task();
            if (seen.empty() || seen.back() != task) seen.push_back(task);
            return task.is_object() && task["state"] != "running";
        },
        "the set-up task");
    co_return seen;
}

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
}

const std::vector<std::string> TASK_KEYS{"kind", "target", "state", "phase", "file",
                                         "done", "total", "error", "started_at"};

}  // namespace

TEST(Installer, AnEngineBuildDownloadsWithProgressThenTheServerSwitchesAndWarmsUp) {
    SetupWorld w;
    const std::string archive = test_support::test_engine_archive();
    w.server.add_archive(test_support::linux_archive("cpu"), archive);
    w.install_model(klein());
    Services& svc = w.make(machine(std::nullopt));
    Installer installer(w.svc, w.loop, free_bytes(500000000000));
    LogCapture capture;
    w.run([&]() -> async::Task<void> {
        EXPECT_EQ(installer.task(), nullptr);
        installer.install_engine("cpu");
        std::vector<Json> seen = co_await follow_task(installer);
        CO_ASSERT(seen.size() >= 3);

        const Json& first = seen.front();
        EXPECT_EQ(keys(first), TASK_KEYS);
        EXPECT_EQ(first["kind"], "engine");
        EXPECT_EQ(first["target"], "cpu");
        EXPECT_EQ(first["state"], "running");
        EXPECT_EQ(first["phase"], "downloading");
        EXPECT_EQ(first["file"], nullptr);
        EXPECT_EQ(first["done"], 0);
        EXPECT_EQ(first["total"], 60000000);  // the build's approximate size, until the first report
        EXPECT_EQ(first["error"], nullptr);
        // The reports name the archive, count up to its size, which replaces the estimate.
        std::uint64_t last_done = 0;
        for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
            EXPECT_EQ(seen[i]["file"], test_support::linux_archive("cpu"));
            EXPECT_EQ(seen[i]["total"], archive.size());
            EXPECT_GE(seen[i]["done"].get<std::uint64_t>(), last_done);
            last_done = seen[i]["done"].get<std::uint64_t>();
            EXPECT_EQ(seen[i]["started_at"], first["started_at"]);
        }
        const Json& last = seen.back();
        EXPECT_EQ(last["state"], "done");
        EXPECT_EQ(last["phase"], "done");
        EXPECT_EQ(last["done"], archive.size());
        EXPECT_EQ(last["error"], nullptr);
        // "done" means saved: the choice is in the settings file already.
        EXPECT_EQ(load_settings(w.paths).backend, "cpu");
        // The follow-up switches to the new build and loads the default model.
        co_await until([&] { return svc.engine()->state() == engine::EngineState::ready; },
                       "the warm-up");
        EXPECT_EQ(svc.backend(), "cpu");
        EXPECT_TRUE(svc.ready());
    });
    // The task's thread logs its end just after it writes the record.
    EXPECT_TRUE(test_support::eventually([&] { return capture.contains("Setup: engine cpu installed"); }));
}

TEST(Installer, ChoicesThatAreRefusedAndTheShortCutOfAnInstalledItem) {
    SetupWorld w;
    w.server.add_model_file(klein().files[0], std::string(2 << 20, 'x'));
    w.server.set_pace(16384, 20ms);
    w.install_engine("cpu");
    w.install_model(zimage());
    Services& svc = w.make(machine(std::nullopt), "cpu");
    Installer installer(w.svc, w.loop, free_bytes(500000000000));
    w.run([&]() -> async::Task<void> {
        EXPECT_FALSE(installer.cancel());  // nothing runs
        installer.install_model(klein().id);
        co_await until([&] { return installer.task()["done"].get<std::uint64_t>() > 0; },
                       "the first report");
        // Another download while one runs.
        try {
            installer.install_engine("vulkan");
            ADD_FAILURE() << "a second task was admitted";
        } catch (const SetupBusy& e) {
            EXPECT_STREQ(e.what(), "Already downloading flux2-klein-4b-q4");
        }
        // Validation comes before the busy test.
        for (const std::string& name : {"cuda", "metal", "auto"}) {
            try {
                installer.install_engine(name);
                ADD_FAILURE() << name;
            } catch (const InvalidArgument& e) {
                EXPECT_EQ(e.message(), "Engine '" + name + "' is not available on this platform");
            }
        }
        try {
            installer.install_model("no-such-model");
            ADD_FAILURE();
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "Unknown model 'no-such-model'");
        }
        // Installed items take the short cut: saved at once, no busy test, the record untouched.
        Json running = installer.task();
        installer.install_engine("cpu");
        installer.install_model(zimage().id);
        EXPECT_EQ(installer.task()["target"], running["target"]);
        EXPECT_EQ(installer.task()["state"], "running");
        Settings saved = load_settings(w.paths);
        EXPECT_EQ(saved.backend, "cpu");
        EXPECT_EQ(saved.default_model, zimage().id);  // chosen again once installed: the default
        EXPECT_TRUE(installer.cancel());
        co_await follow_task(installer);
    });
    EXPECT_EQ(svc.settings.default_model, zimage().id);
}

TEST(Installer, ACancelStopsAModelDownloadAtItsNextReportAndKeepsThePartialFile) {
    SetupWorld w;
    const ModelFile& file = klein().files[0];
    w.server.add_model_file(file, std::string(4 << 20, 'y'));
    w.server.set_pace(16384, 10ms);
    // The other files are present: they count in full from the first report on.
    ModelStore store(w.paths.models(), w.hub);
    std::uint64_t present = 0;
    for (std::size_t i = 1; i < klein().files.size(); ++i) {
        test_support::install_model_files(store, ModelProfile{"x", "x", "", {klein().files[i]}});
        present += klein().files[i].size;
    }
    w.install_engine("cpu");
    Services& svc = w.make(machine(std::nullopt), "cpu");
    Installer installer(w.svc, w.loop, free_bytes(500000000000));
    LogCapture capture;
    w.run([&]() -> async::Task<void> {
        installer.install_model(klein().id);
        Json first = installer.task();
        EXPECT_EQ(first["done"], 0);
        EXPECT_EQ(first["total"], klein().total_size());
        co_await until([&] { return installer.task()["done"].get<std::uint64_t>() > present + 100000; },
                       "some bytes");
        EXPECT_TRUE(installer.cancel());
        std::vector<Json> seen = co_await follow_task(installer);
        const Json& last = seen.back();
        EXPECT_EQ(last["state"], "cancelled");
        EXPECT_EQ(last["phase"], "cancelled");
        EXPECT_EQ(last["error"], nullptr);
        EXPECT_EQ(last["file"], file.filename());
        EXPECT_EQ(last["total"], klein().total_size());
        EXPECT_GT(last["done"].get<std::uint64_t>(), present);
        EXPECT_LT(last["done"].get<std::uint64_t>(), present + (4 << 20));
        EXPECT_FALSE(installer.cancel());  // ended
    });
    // The task's thread logs its end just after it writes the record.
    EXPECT_TRUE(test_support::eventually([&] { return capture.contains("Setup: model flux2-klein-4b-q4 download cancelled"); }));
    EXPECT_EQ(load_settings(w.paths).default_model, "auto");
    EXPECT_GT(fs::file_size(partial_path(svc.store.path_for(file))), 0u);
}

TEST(Installer, AFailedDownloadEndsInErrorAndTheNextTaskIsAdmitted) {
    SetupWorld w;
    w.server.set_failure_status(404);
    w.install_engine("cpu");
    w.make(machine(std::nullopt), "cpu");
    Installer installer(w.svc, w.loop, free_bytes(500000000000));
    LogCapture capture;
    w.run([&]() -> async::Task<void> {
        installer.install_model(klein().id);
        std::vector<Json> seen = co_await follow_task(installer);
        EXPECT_EQ(seen.back()["state"], "error");
        EXPECT_EQ(seen.back()["phase"], "error");
        std::string error = seen.back()["error"].is_string() ? seen.back()["error"].get<std::string>() : "";
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(klein().files[0].filename()), std::string::npos) << error;
        // The engine build fails too (its archive is missing), as its own task.
        installer.install_engine("vulkan");
        seen = co_await follow_task(installer);
        EXPECT_EQ(seen.back()["kind"], "engine");
        EXPECT_EQ(seen.back()["state"], "error");
    });
    // The task's thread logs its end just after it writes the record.
    EXPECT_TRUE(test_support::eventually([&] { return capture.contains("Setup: model flux2-klein-4b-q4 failed"); }));
    EXPECT_EQ(load_settings(w.paths).default_model, "auto");
}

TEST(Installer, TheDiskCheckCountsTheMarginAndOnlyTheMissingFiles) {
    SetupWorld w;
    w.make(machine(8.0));
    struct Case {
        std::uint64_t free;
        std::function<void(Installer&)> action;
        std::string message;  // empty: passes
    };
    const Case cases[] = {
        {2000000000, [](Installer& i) { i.check_disk(1150000000, "this engine"); },
         "Not enough disk space for this engine: it needs 1.1 GB and the drive has 2.0 GB free. "
         "Free up space (or reinstall to a bigger drive) and try again."},
        {6000000000, [](Installer& i) { i.install_model(klein().id); },
         "Not enough disk space for " + klein().name + ": it needs 5.3 GB and the drive has "
         "6.0 GB free. Free up space (or reinstall to a bigger drive) and try again."},
        {2000000000, [](Installer& i) { i.check_disk(1000000000, "x"); }, ""},
        {0, [](Installer& i) { i.check_disk(900000000000, "x"); }, ""},  // unmeasured: passes
    };
    for (const Case& c : cases) {
        Installer installer(w.svc, w.loop, free_bytes(c.free));
        try {
            c.action(installer);
            EXPECT_EQ(c.message, "");
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(installer.task(), nullptr);  // nothing started
    }
    // A model whose files are partly present counts only the missing ones, each in full.
    Installer installer(w.svc, w.loop, free_bytes(0));
    w.install_model(ModelProfile{"x", "x", "", {klein().files[0]}});
    EXPECT_EQ(installer.model_bytes_needed(klein()), klein().total_size() - klein().files[0].size);
    // A failing probe counts as unmeasured.
    Installer failing(w.svc, w.loop, [](const fs::path&) -> std::uint64_t {
        throw std::runtime_error("no such drive");
    });
    EXPECT_EQ(failing.disk_free(), 0u);
}

// The server ends while a model downloads: the job manager and the installer shut down, the
// download stops at its next report, and the partial file stays for a later resume.
TEST(Installer, EndingTheServerDuringADownloadKeepsThePartialFile) {
    SetupWorld w;
    const ModelFile& file = klein().files[0];
    w.server.add_model_file(file, std::string(8 << 20, 'z'));
    w.server.set_pace(16384, 10ms);
    w.install_engine("cpu");
    w.make(machine(std::nullopt), "cpu");
    auto installer = std::make_unique<Installer>(w.svc, w.loop, free_bytes(500000000000));
    w.run([&]() -> async::Task<void> {
        installer->install_model(klein().id);
        co_await until([&] { return installer->task()["done"].get<std::uint64_t>() > 0; },
                       "some bytes");
    });
    installer->shutdown(Seconds(30));
    EXPECT_EQ(installer->task()["state"], "cancelled");
    installer.reset();
    w.svc.reset();
    EXPECT_GT(fs::file_size(partial_path(ModelStore(w.paths.models()).path_for(file))), 0u);
}

// ---- the status report ----

namespace {

// Compares `actual` (written with an indent of 2, member order kept) with the golden file
// tests/unit/golden/<name>.json; IMAGE_SERVER_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const Json& actual) {
    fs::path golden = fs::path(IMAGE_SERVER_SOURCE_DIR) / "tests" / "unit" / "golden" / (name + ".json");
    std::string text = actual.dump(2) + "\n";
    if (std::getenv("IMAGE_SERVER_UPDATE_GOLDEN")) {
        fs::create_directories(golden.parent_path());
        test_support::write_file(golden, text);
        return;
    }
    EXPECT_EQ(text, test_support::read_file(golden)) << "golden file " << golden;
}

// The set-up status as the API writes it.
Json status_report(const Services& svc, const Installer& installer) {
    return api::SetupStatus::record().write(api::setup_status_report(svc, installer));
}

}  // namespace

TEST(SetupStatus, MatchesTheGoldenReportOfEachMachine) {
    struct Case {
        const char* name;
        HardwareInfo hardware;
        std::optional<std::string> active;  // an installed, active build
        std::uint64_t free;
        std::vector<std::string> models;    // installed
    };
    const Case cases[] = {
        {"setup_status_nvidia_8gb", machine(8.0), std::nullopt, 0, {}},
        {"setup_status_nvidia_12gb", machine(12.0), std::nullopt, 500000000000, {}},
        {"setup_status_no_nvidia", machine(std::nullopt, 16.0), std::nullopt, 500000000000, {}},
        {"setup_status_cpu_active", machine(8.0, 24.0), "cpu", 500000000000,
         {"flux2-klein-4b-q4"}},
        {"setup_status_2gb_free", machine(8.0), std::nullopt, 2000000000, {"flux2-klein-4b-q4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServicesWorld w;
        w.builds.platform = "win32";
        for (const auto& id : c.models) w.install_model(get_profile(id));
        if (c.active) w.install_engine(*c.active);
        w.make(c.hardware, c.active);
        Installer installer(w.svc, w.loop, free_bytes(c.free));
        Json status = status_report(*w.svc, installer);
        expect_golden(c.name, status);
        // Invariants every report keeps.
        int recommended_models = 0, active_models = 0, recommended_engines = 0;
        for (const Json& m : status["models"]) {
            recommended_models += m["recommended"].get<bool>();
            active_models += m["active"].get<bool>();
        }
        for (const Json& e : status["engines"]) recommended_engines += e["recommended"].get<bool>();
        EXPECT_EQ(recommended_models, 1);
        EXPECT_LE(active_models, 1);
        EXPECT_EQ(recommended_engines, 1);
    }
}

// The report gives the installer's task record as the installer keeps it, byte for byte: none
// before the first task, then every member in its order, with its text, null and numbers.
TEST(SetupStatus, GivesTheTaskRecordAsTheInstallerKeepsIt) {
    SetupWorld w;
    w.server.set_failure_status(404);
    w.install_engine("cpu");
    Services& svc = w.make(machine(std::nullopt), "cpu");
    Installer installer(w.svc, w.loop, free_bytes(500000000000));
    w.run([&]() -> async::Task<void> {
        EXPECT_EQ(status_report(svc, installer)["task"], nullptr);
        installer.install_model(klein().id);
        std::vector<Json> seen = co_await follow_task(installer);
        CO_ASSERT(seen.back()["error"].is_string());
        EXPECT_EQ(status_report(svc, installer)["task"].dump(), installer.task().dump());
    });
}
