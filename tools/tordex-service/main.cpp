// tordex-service: the reference Tordex service and its administration.
//   tordex-service serve --db FILE [--dir DIR] [--port N] [--test] [--demo]
//   tordex-service add-user|add-task|set-version|list-results|list-tasks|demo ...
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "admin.h"
#include "auth.h"
#include "http_server.h"
#include "service.h"
#include "store.h"

namespace fs = std::filesystem;
using namespace tordex;

namespace {

// A signal handler gets no context argument, so the server is reached through this pointer. It
// stays null until the routes are in place.
OneShotServer* gServer = nullptr;

void OnSignal(int) {
    if (gServer) gServer->Stop();
}

void LogRequest(const httplib::Request& req, const httplib::Response& res) {
    // Shared by the worker threads: each line is stamped, printed and flushed as one step, so
    // lines do not mix.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // The query string is left out and a token in the path masked: neither is logged in the clear.
    std::string path = req.path;
    const std::string report = "/auto/service/data_report/token/";
    if (path.rfind(report, 0) == 0 && path.size() > report.size()) path = report + "***";
    std::printf("%s %s:%d %s %s %d %zu\n", NowText().c_str(), req.remote_addr.c_str(), req.remote_port,
                req.method.c_str(), path.c_str(), res.status, res.body.size());
    std::fflush(stdout);
}

struct Common {
    std::string db;
    std::string dir;
    // Must run before anything reads dir: without --dir it is filled in here from the database's
    // folder, so /srv/t/x.db gives /srv/t. The folder is created before the database is opened,
    // since the file may be made inside it.
    bool Open(Store& store) {
        if (dir.empty()) dir = fs::absolute(db).parent_path().string();
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::string error;
        // libsodium has to be initialised before its other functions are used, so this comes ahead
        // of the database work.
        if (!InitCrypto()) {
            std::fprintf(stderr, "libsodium failed to start\n");
            return false;
        }
        if (!store.Open(db, error)) {
            std::fprintf(stderr, "cannot open %s: %s\n", db.c_str(), error.c_str());
            return false;
        }
        return PrepareFolders(dir);
    }
};

// CLI11 keeps references to these strings and fills them while parsing, so c must outlive the
// parse. The subcommands share one Common, which works because exactly one of them is given per
// run.
void AddCommon(CLI::App* cmd, Common& c) {
    cmd->add_option("--db", c.db, "SQLite database file (made when missing)")->required();
    cmd->add_option("--dir", c.dir, "the service's folder (default: the database's folder)");
}

std::string ReadPassword() {
    std::string line;
    std::getline(std::cin, line);
    // getline removes the "\n" but leaves the "\r" of a CRLF line, which would otherwise become
    // part of the password. End of input gives an empty string, which add-user refuses.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reference Tordex service"};
    // Exactly one subcommand is required, so when none of the one-off commands below matches, the
    // run is "serve".
    app.require_subcommand(1);
    Common common;

    auto* serve = app.add_subcommand("serve", "answer requests on 127.0.0.1");
    AddCommon(serve, common);
    std::string host = "127.0.0.1", publicUrl;
    int port = 0, backlog = 4096;
    std::size_t threads = 256, maxBody = 256u << 20;
    bool test = false, demo = false;
    serve->add_option("--port", port, "port (0 picks a free one)");
    serve->add_option("--host", host, "address to listen on");
    serve->add_option("--public-url", publicUrl, "base of the URLs handed out (default http://HOST:PORT)");
    serve->add_option("--threads", threads, "worker threads");
    serve->add_option("--backlog", backlog, "accept queue length");
    serve->add_option("--max-body", maxBody, "largest request body in bytes");
    serve->add_flag("--test", test, "enable /test/dump and the /fault/ download paths");
    serve->add_flag("--demo", demo, "seed the demo data before serving");

    // Shared by "serve --demo" and the demo command. The demo command takes the public URL as a
    // required option; serve fills it in after binding.
    DemoSpec demoSpec{"demo", "demo", {}, {}, ""};
    auto demoOptions = [&demoSpec](CLI::App* cmd) {
        cmd->add_option("--demo-user", demoSpec.user, "demo account name");
        cmd->add_option("--demo-password", demoSpec.password, "demo account password");
        cmd->add_option("--demo-model", demoSpec.models, "\"Brand Model\" of a simulated phone (repeatable)");
        cmd->add_option("--demo-imei", demoSpec.imeis, "IMEI of a simulated phone (repeatable)");
    };
    demoOptions(serve);

    auto* addUser = app.add_subcommand("add-user", "add an account (password from --password or stdin)");
    AddCommon(addUser, common);
    std::string userName, password;
    addUser->add_option("name", userName)->required();
    addUser->add_option("--password", password);

    auto* addTask = app.add_subcommand("add-task", "offer an APK as a network task");
    AddCommon(addTask, common);
    TaskSpec task;
    addTask->add_option("--apk", task.apk)->required();
    addTask->add_option("--rounds", task.rounds)->required();
    addTask->add_option("--end", task.endTime, "YYYY-MM-DD hh:mm:ss, local time")->required();
    addTask->add_option("--imei", task.imei);
    addTask->add_option("--model", task.model, "\"Brand Model\"");
    addTask->add_option("--title", task.title);
    addTask->add_option("--name", task.name, "file name in the download URL (made a plain NAME.apk)");
    addTask->add_option("--url-name", task.urlName, "file name in the download URL exactly, e.g. a.zip");
    addTask->add_option("--sha1", task.sha1, "SHA-1 text to state instead of the file's (e.g. a wrong one)");

    auto* setVersion = app.add_subcommand("set-version", "offer a version for platform 1 or 2");
    AddCommon(setVersion, common);
    int platform = 0;
    std::string version, file, sig, fileName;
    setVersion->add_option("--platform", platform)->required();
    setVersion->add_option("--version", version)->required();
    setVersion->add_option("--file", file)->required();
    setVersion->add_option("--sig", sig, "detached signature served as <file>.sig");
    setVersion->add_option("--name", fileName, "file name in the download URL");

    auto* listResults = app.add_subcommand("list-results", "print stored results and uploads");
    AddCommon(listResults, common);
    auto* listTasks = app.add_subcommand("list-tasks", "print tasks and their draws");
    AddCommon(listTasks, common);
    auto* demoCmd = app.add_subcommand("demo", "seed the demo data");
    AddCommon(demoCmd, common);
    demoCmd->add_option("--public-url", demoSpec.publicUrl, "base URL the demo script calls")->required();
    demoOptions(demoCmd);

    // This macro returns from main itself, with CLI11's exit code, for --help or bad arguments.
    CLI11_PARSE(app, argc, argv);

    Store store;
    if (!common.Open(store)) return 1;

    // A CLI::App tests true when its subcommand was given on the command line.
    if (*addUser) {
        if (password.empty()) password = ReadPassword();
        // The comma operator prints the message and then yields 1 as the exit code.
        if (userName.empty() || password.empty())
            return std::fprintf(stderr, "name and password needed\n"), 1;
        auto id = store.AddUser(userName, password);
        if (!id) return std::fprintf(stderr, "cannot add %s (exists?)\n", userName.c_str()), 1;
        std::printf("%lld\n", static_cast<long long>(*id));
        return 0;
    }
    if (*addTask) {
        std::int64_t id = 0;
        int rc = AddTask(store, common.dir, task, id);
        // The id goes to stdout only on success; otherwise the exit code alone is passed on.
        if (rc == 0) std::printf("%lld\n", static_cast<long long>(id));
        return rc;
    }
    if (*setVersion) return SetVersion(store, common.dir, platform, version, file, sig, fileName);
    // One function serves both listings: false selects results, true selects tasks.
    if (*listResults) return ListResults(store, false);
    if (*listTasks) return ListResults(store, true);
    if (*demoCmd) return SeedDemo(store, common.dir, demoSpec);

    // Writing to a socket the client has closed raises SIGPIPE, which by default would end the
    // whole process; ignored, the write just fails.
    signal(SIGPIPE, SIG_IGN);
    OneShotServer server;
    int bound = server.Bind(host, port, threads, backlog);
    if (bound < 0) return std::fprintf(stderr, "cannot listen on %s:%d\n", host.c_str(), port), 1;
    ServiceConfig config;
    config.dir = common.dir;
    config.publicUrl = publicUrl.empty() ? "http://" + host + ":" + std::to_string(bound) : publicUrl;
    config.testMode = test;
    config.maxBodyBytes = maxBody;
    if (demo) {
        // The demo data needs the final base URL, so seeding has to wait for the bind; it still
        // finishes before the first request is served.
        demoSpec.publicUrl = config.publicUrl;
        if (SeedDemo(store, common.dir, demoSpec) != 0) return 1;
    }
    server.SetMaxBody(maxBody);
    // The handlers hold references to the journal, and the test aids are given both objects, so
    // they have to live until listen_after_bind returns. The same goes for store and config.
    Journal journal;
    FaultTable faults;
    server.set_logger(
        [](const httplib::Request& req, const httplib::Response& res) { LogRequest(req, res); });
    // Recorded before the answer goes out (the logger runs after it is sent):
    // a client that has its answer finds its request in the record.
    server.set_post_routing_handler([&journal, test](const httplib::Request& req, httplib::Response& res) {
        // Requests under /test/ are left out, so reading the record does not add to it.
        if (test && req.path.rfind("/test/", 0) != 0) journal.Add(req, res);
        // Comes after Add, so a request whose answer is held back is already in the record while
        // its client waits.
        OneShotServer::HoldAnswer();
    });
    InstallRoutes(server, store, config);
    InstallPages(server, store, config);
    InstallApiTargets(server, store);
    if (test) InstallTestAids(server, journal, faults);
    // httplib tries handlers in the order they were registered, so the catch-all routes must
    // follow all the others, the test aids included. A route added after this call could be
    // shadowed by them.
    server.CloseRoutes();
    // Set before the handlers are installed, so a signal that reaches OnSignal finds the server.
    gServer = &server;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    std::printf("tordex-service listening on %s\n", config.publicUrl.c_str());
    // Output to a pipe or file is buffered, and the next call blocks; without the flush a parent
    // process waiting for this line would not see it.
    std::fflush(stdout);
    // Blocks until Stop is called, from OnSignal for instance.
    server.listen_after_bind();
    return 0;
}
