#pragma once
// The reference Tordex service for tests: starts the built tordex-service
// (from VELMORA_BIN_DIR) on a free port of 127.0.0.1 with a temporary database
// and folder, in test mode, with the account "tester"/"secret"; ends it on
// destruction. Helpers administer it through its command line and talk to it
// over plain HTTP.
//
// What a test can set up:        AddTask (tasks per IMEI or model, rounds, end
//   time, right or wrong SHA-1, the file name in "file_url"), SetVersion (the
//   program's installer with its ".sig", the companion's ravlin.apk), AddUser,
//   AddFault (drop, stall, delay, answer late or answer requests by path, JSON
//   type, count).
// What a test can read back:     Requests (every request as it arrived and
//   its answer), Results (stored records: app_params, tordex_ravlin_fail,
//   ravlin_monkey_data, heartBeat), Uploads (kind, the client's file name,
//   fields, the bytes), Draws, Devices, Faults (with their hits), Dump.
#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <map>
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

// A network task as the service offers it in its "assign_task" answer.
struct TaskOffer {
    std::string apk;      // the APK served behind "file_url" (copied into the service)
    int rounds = 1;       // "runNumber"
    std::string endTime;  // "end_time", "YYYY-MM-DD hh:mm:ss" local time (see TimeFromNow)
    std::string imei;     // "deviceId": for this phone only, or
    std::string model;    // for every phone of this model ("Brand Model")
    std::string title;    // "product_title"; default: the APK's file name
    std::string urlName;  // last segment of "file_url" exactly (e.g. "a.zip"); default: the APK's name
    std::string sha1;     // "sha1" as stated; default: the APK's true SHA-1
};

// A fault the service puts on requests that match it, after their body has
// been read and before anything is stored (a late answer: after storing); the
// first matching rule with requests left applies. Requests to /test/ never fail.
struct FaultRule {
    std::string path = "*";       // exact path, a prefix ending in "*", or "*" for every path
    std::string type;             // JSON request type ("app_params", "draw_task", ...); "" any request
    std::string method;           // "GET", "HEAD", "POST"; "" any
    std::string mode = "answer";  // "drop": close without an answer; "stall": wait `ms` (default
                                  // 60 s) then close without an answer; "delay": wait `ms` then
                                  // handle as usual; "late": handle as usual (store), then answer
                                  // `ms` later; "answer": reply `status` with `body`
    int status = 500;
    std::string body;  // "" gives {"retcode":"1","message":"服务错误"}
    int ms = 0;
    int skip = 0;   // matching requests let through before the first fault
    int count = 1;  // requests that get the fault; 0 for every one
};

// One request as the service received and answered it (test mode).
struct Exchange {
    std::int64_t id = 0;
    std::string method, path;
    std::string type;                                          // "type" of a JSON body, else ""
    std::string range;                                         // the Range header of a download, else ""
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in name order
    // Value of a header (name compared without case), "" when absent.
    std::string Header(const std::string& name) const;
    int status = 0;     // as answered (not sent when the request was dropped or stalled)
    std::string fault;  // the fault mode it got, else ""
    std::string body;   // the body's bytes as read up to Content-Length (the program's JSON
                        // requests begin with their extra CR LF), login password as "***";
                        // not kept for uploads (see Uploads)
    std::string reply;  // the reply body (not kept for served files)
    Json::Value json;   // the body parsed from its first "{", null when it is not JSON
};

// A stored report: app_params, tordex_ravlin_fail, ravlin_monkey_data,
// heartBeat or countData, with the whole request document.
struct StoredResult {
    std::int64_t id = 0;
    std::string type, token, userId, guid;
    Json::Value doc;  // {"params": ..., "token": ..., "type": ...} as received
};

struct StoredUpload {
    std::int64_t id = 0;
    std::string kind;        // the upload word: zip_file_upload, monkey_file_upload,
                             // ravlin_file_upload, ravlin_fail_upload, apitest_log
    std::string token;       // apitest_log only
    std::string clientName;  // the file name as sent (the program sends its full local path)
    std::string name;        // its last segment
    std::map<std::string, std::string> fields;  // the other form fields ("B1" = "up", ...)
    std::int64_t size = 0;
    std::filesystem::path path;  // the stored file
    std::string bytes;           // its content
};

struct DrawRecord {
    std::int64_t taskId = 0;
    std::string imei, drawnAt, submittedAt;  // submittedAt "" until submitted
};

struct DeviceRecord {
    std::string imei, model, version, lineType;  // the latest heartBeat (or assign_task) values
};

class ServiceFixture {
  public:
    struct Options {
        std::string user = "tester";
        std::string password = "secret";
        bool testMode = true;                // /test/ controls (dump, faults, requests) and /fault/ paths
        std::vector<std::string> extraArgs;  // more `serve` options, e.g. {"--max-body", "100000"}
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
    // A network task; returns its id, or -1 (also for a name or SHA-1 text the
    // service refuses). Give an IMEI or a model ("Brand Model"); "file_url" is
    // BaseUrl() + "/files/tasks/<id>/<name>".
    std::int64_t AddTask(const std::string& apk, int rounds, const std::string& endTime,
                         const std::string& imei, const std::string& model = "",
                         const std::string& title = "") const;
    std::int64_t AddTask(const TaskOffer& offer) const;
    // Offers a version: platform 1 the program (answered at /Auto/Service; `sig`
    // is served beside it as "<name>.sig"), 2 the companion app (/Auto/ravlin).
    // `name` is the file name in "filePath" (default: the file's).
    bool SetVersion(int platform, const std::string& version, const std::string& file,
                    const std::string& sig = "", const std::string& name = "") const;

    // Faults on demand (test mode).
    bool AddFault(const FaultRule& rule) const;
    bool ClearFaults() const;
    // The rules with "hits" (requests that got the fault) and "seen" (matching requests).
    Json::Value Faults() const;

    // Read back (test mode). Empty filters match everything.
    std::vector<Exchange> Requests(const std::string& path = "", const std::string& type = "") const;
    // Waits (real time) until at least `count` such requests were answered.
    bool WaitForRequests(const std::string& path, const std::string& type, size_t count,
                         int timeoutMs = 30000) const;
    std::vector<StoredResult> Results(const std::string& type = "") const;
    std::vector<StoredUpload> Uploads(const std::string& kind = "") const;
    std::vector<DrawRecord> Draws() const;
    std::vector<DeviceRecord> Devices() const;
    Json::Value DumpJson() const;  // Dump() parsed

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
