#pragma once
// The reference Tordex service for tests: starts the built tordex-service
// (from VELMORA_BIN_DIR) on a free port of 127.0.0.1 with a temporary database
// and folder, in test mode, with the account "tester"/"secret"; ends it on
// destruction. Helpers administer it through its command line and talk to it
// over plain HTTP.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/phone_fixture.h"

namespace testsupport {

struct HttpReply {
    bool ok = false;   // connected, sent, and a status line came back
    int status = 0;    // HTTP status code
    std::string head;  // status line and headers, up to the empty line
    std::string body;  // everything after the empty line, until the server closed
    // Value of a header (name compared without case), "" when absent.
    std::string Header(const std::string& name) const;
};

// One request over a fresh connection to 127.0.0.1:port; reads until the
// server closes (30 s limit). `raw` is sent byte for byte; with `endSending`
// the sending side is shut after it, so a body shorter than announced ends
// at once instead of at the service's read time-out.
HttpReply HttpExchange(int port, const std::string& raw, bool endSending = false);

class ServiceFixture {
  public:
    struct Options {
        std::string user = "tester";
        std::string password = "secret";
        bool testMode = true;                // /test/dump and /fault/ paths
        std::vector<std::string> extraArgs;  // more `serve` options
    };
    ServiceFixture();
    explicit ServiceFixture(Options options);
    ~ServiceFixture();
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;

    // True once the service answers; the reason is in Error() otherwise.
    bool Started() const { return port_ > 0; }
    const std::string& Error() const { return error_; }
    int Port() const { return port_; }
    std::string HostPort() const;  // "127.0.0.1:PORT", the form of the host settings
    std::string BaseUrl() const;   // "http://127.0.0.1:PORT"
    const std::string& User() const { return options_.user; }
    const std::string& Password() const { return options_.password; }
    std::filesystem::path Dir() const { return dir_.path(); }
    std::filesystem::path DbPath() const { return dir_ / "tordex.db"; }
    std::filesystem::path LogPath() const { return dir_ / "service.log"; }
    std::string Log() const;  // the service's output so far (one line per request)

    // `tordex-service <args> --db .. --dir ..` while the service runs.
    ToolResult Cli(std::vector<std::string> args) const;
    bool AddUser(const std::string& name, const std::string& password) const;
    // A network task; returns its id, or -1. Give an IMEI or a model ("Brand Model").
    std::int64_t AddTask(const std::string& apk, int rounds, const std::string& endTime,
                         const std::string& imei, const std::string& model = "",
                         const std::string& title = "") const;
    bool SetVersion(int platform, const std::string& version, const std::string& file,
                    const std::string& sig = "", const std::string& name = "") const;

    HttpReply Get(const std::string& path) const;
    HttpReply Head(const std::string& path, const std::string& extraHeaders = "") const;
    HttpReply Post(const std::string& path, const std::string& body,
                   const std::string& contentType = "application/json") const;
    // The program's JSON request: the extra CR LF before the body, two blanks after it.
    HttpReply PostLikeProgram(const std::string& path, const std::string& json) const;
    // A login through "/Auto/Service"; the token, or "" when refused.
    std::string Login() const;
    // Everything stored, as JSON text: users, tasks, draws, devices, versions,
    // results (with each body), uploads (with "path" of the stored file), scripts.
    std::string Dump() const;

    // Local time `seconds` from now as "YYYY-MM-DD hh:mm:ss".
    static std::string TimeFromNow(std::int64_t seconds);

  private:
    void Start();

    Options options_;
    TempDir dir_{"tordex-svc"};
    plat::ChildProcess child_;
    int port_ = -1;
    std::string error_;
};

}  // namespace testsupport
