#include "support/service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

std::string ServiceBinary() {
    const char* dir = std::getenv("VELMORA_BIN_DIR");
    return std::string(dir ? dir : ".") + "/tordex-service";
}

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return Json::Value();
    return v;
}

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

std::int64_t Int(const Json::Value& v) {
    if (v.isIntegral()) return v.asInt64();
    return v.isString() ? std::atoll(v.asCString()) : 0;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string HttpReply::Header(const std::string& name) const {
    std::istringstream in(head);
    std::string line;
    std::string want = Lower(name) + ":";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (Lower(line.substr(0, want.size())) == want) {
            auto v = line.substr(want.size());
            auto start = v.find_first_not_of(' ');
            return start == std::string::npos ? std::string() : v.substr(start);
        }
    }
    return {};
}

HttpReply HttpExchange(int port, const std::string& raw, bool endSending) {
    HttpReply reply;
    plat::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return reply;
    size_t sent = 0;
    while (sent < raw.size()) {
        ssize_t n = ::send(fd.Get(), raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return reply;
        sent += static_cast<size_t>(n);
    }
    if (endSending) ::shutdown(fd.Get(), SHUT_WR);
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    auto end = all.find("\r\n\r\n");
    if (end == std::string::npos || all.compare(0, 5, "HTTP/") != 0) return reply;
    reply.head = all.substr(0, end + 2);
    reply.body = all.substr(end + 4);
    reply.status = std::atoi(all.c_str() + all.find(' ') + 1);
    reply.ok = true;
    return reply;
}

ServiceFixture::ServiceFixture() : ServiceFixture(Options{}) {}

ServiceFixture::ServiceFixture(Options options) : options_(std::move(options)) {
    Start();
}

ServiceFixture::~ServiceFixture() {
    if (child_.Running()) ::kill(child_.Pid(), SIGTERM);
    for (int i = 0; i < 50 && child_.Running(); ++i) {
        int code = 0;
        if (child_.TryReap(&code)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child_.KillAndReap();
}

void ServiceFixture::Start() {
    if (!std::getenv("VELMORA_BIN_DIR")) {
        error_ = "VELMORA_BIN_DIR is not set (run the test through ctest)";
        return;
    }
    if (!AddUser(options_.user, options_.password)) {
        error_ = "cannot add the test user: " + Cli({"list-tasks"}).err;
        return;
    }
    std::vector<std::string> args{ServiceBinary(), "serve",        "--db",   DbPath().string(),
                                  "--dir",         Dir().string(), "--port", "0"};
    if (options_.testMode) args.push_back("--test");
    args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, LogPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error_ = "cannot start " + args[0];
        return;
    }
    child_ = plat::ChildProcess(pid);
    // The first line names the port; the socket listens before it is written.
    const std::string marker = "listening on http://127.0.0.1:";
    for (int i = 0; i < 600; ++i) {
        std::string log = Log();
        auto at = log.find(marker);
        if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
            int port = std::atoi(log.c_str() + at + marker.size());
            if (HttpExchange(port, "GET /auto/service/help_info HTTP/1.1\r\nHost: x\r\n\r\n").status == 200) {
                port_ = port;
                return;
            }
        }
        int code = 0;
        if (child_.TryReap(&code)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "tordex-service did not come up: " + Log();
}

std::string ServiceFixture::HostPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}
std::string ServiceFixture::BaseUrl() const {
    return "http://" + HostPort();
}

std::string ServiceFixture::Log() const {
    std::ifstream in(LogPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ToolResult ServiceFixture::Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), ServiceBinary());
    args.insert(args.end(), {"--db", DbPath().string(), "--dir", Dir().string()});
    return RunTool(args, 120000);
}

bool ServiceFixture::AddUser(const std::string& name, const std::string& password) const {
    return Cli({"add-user", name, "--password", password}).exitCode == 0;
}

std::int64_t ServiceFixture::AddTask(const std::string& apk, int rounds, const std::string& endTime,
                                     const std::string& imei, const std::string& model,
                                     const std::string& title) const {
    std::vector<std::string> args{"add-task", "--apk", apk, "--rounds", std::to_string(rounds),
                                  "--end",    endTime};
    if (!imei.empty()) args.insert(args.end(), {"--imei", imei});
    if (!model.empty()) args.insert(args.end(), {"--model", model});
    if (!title.empty()) args.insert(args.end(), {"--title", title});
    ToolResult r = Cli(args);
    return r.exitCode == 0 ? std::atoll(r.out.c_str()) : -1;
}

bool ServiceFixture::SetVersion(int platform, const std::string& version, const std::string& file,
                                const std::string& sig, const std::string& name) const {
    std::vector<std::string> args{"set-version", "--platform", std::to_string(platform), "--version", version,
                                  "--file",      file};
    if (!sig.empty()) args.insert(args.end(), {"--sig", sig});
    if (!name.empty()) args.insert(args.end(), {"--name", name});
    return Cli(args).exitCode == 0;
}

std::string Exchange::Header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (Lower(key) == Lower(name)) return value;
    return {};
}

std::int64_t ServiceFixture::AddTask(const TaskOffer& o) const {
    std::vector<std::string> args{"add-task", "--apk",  o.apk, "--rounds", std::to_string(o.rounds),
                                  "--end",    o.endTime};
    if (!o.imei.empty()) args.insert(args.end(), {"--imei", o.imei});
    if (!o.model.empty()) args.insert(args.end(), {"--model", o.model});
    if (!o.title.empty()) args.insert(args.end(), {"--title", o.title});
    if (!o.urlName.empty()) args.insert(args.end(), {"--url-name", o.urlName});
    if (!o.sha1.empty()) args.insert(args.end(), {"--sha1", o.sha1});
    ToolResult r = Cli(args);
    return r.exitCode == 0 ? std::atoll(r.out.c_str()) : -1;
}

bool ServiceFixture::AddFault(const FaultRule& f) const {
    Json::Value o(Json::objectValue);
    o["path"] = f.path;
    o["type"] = f.type;
    o["method"] = f.method;
    o["mode"] = f.mode;
    o["status"] = f.status;
    o["body"] = f.body;
    o["ms"] = f.ms;
    o["skip"] = f.skip;
    o["count"] = f.count;
    return Post("/test/faults", Compact(o)).status == 200;
}

bool ServiceFixture::ClearFaults() const {
    return Post("/test/faults/clear", "").status == 200;
}

Json::Value ServiceFixture::Faults() const {
    return ParseJson(Get("/test/faults").body);
}

std::vector<Exchange> ServiceFixture::Requests(const std::string& path, const std::string& type) const {
    std::vector<Exchange> out;
    Json::Value all = ParseJson(Get("/test/requests").body);
    for (const auto& e : all) {
        Exchange x;
        x.id = Int(e["id"]);
        x.method = e["method"].asString();
        x.path = e["path"].asString();
        x.type = e["type"].asString();
        x.range = e["range"].asString();
        std::istringstream lines(e["headers"].asString());
        for (std::string line; std::getline(lines, line);) {
            auto colon = line.find(": ");
            if (colon != std::string::npos)
                x.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        x.status = e["status"].asInt();
        x.fault = e["fault"].asString();
        x.body = e["body"].asString();
        x.reply = e["reply"].asString();
        if ((!path.empty() && x.path != path) || (!type.empty() && x.type != type)) continue;
        auto brace = x.body.find('{');
        if (brace != std::string::npos) x.json = ParseJson(x.body.substr(brace));
        out.push_back(std::move(x));
    }
    return out;
}

bool ServiceFixture::WaitForRequests(const std::string& path, const std::string& type, size_t count,
                                     int timeoutMs) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (Requests(path, type).size() >= count) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Json::Value ServiceFixture::DumpJson() const {
    return ParseJson(Dump());
}

std::vector<StoredResult> ServiceFixture::Results(const std::string& type) const {
    std::vector<StoredResult> out;
    Json::Value dump = DumpJson();  // kept: the loop reads inside it
    for (const auto& r : dump["results"]) {
        if (!type.empty() && r["type"].asString() != type) continue;
        out.push_back({Int(r["id"]), r["type"].asString(), r["token"].asString(), r["user_id"].asString(),
                       r["guid"].asString(), ParseJson(r["body"].asString())});
    }
    return out;
}

std::vector<StoredUpload> ServiceFixture::Uploads(const std::string& kind) const {
    std::vector<StoredUpload> out;
    Json::Value dump = DumpJson();  // kept: the loop reads inside it
    for (const auto& u : dump["uploads"]) {
        if (!kind.empty() && u["kind"].asString() != kind) continue;
        StoredUpload x;
        x.id = Int(u["id"]);
        x.kind = u["kind"].asString();
        x.token = u["token"].asString();
        x.clientName = u["client_name"].asString();
        x.name = u["original_name"].asString();
        Json::Value fields = ParseJson(u["fields"].asString());
        for (const auto& k : fields.getMemberNames()) x.fields[k] = fields[k].asString();
        x.size = Int(u["size"]);
        x.path = u["path"].asString();
        std::ifstream in(x.path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        x.bytes = bytes.str();
        out.push_back(std::move(x));
    }
    return out;
}

std::vector<DrawRecord> ServiceFixture::Draws() const {
    std::vector<DrawRecord> out;
    Json::Value dump = DumpJson();  // kept: the loop reads inside it
    for (const auto& d : dump["draws"])
        out.push_back({Int(d["task_id"]), d["imei"].asString(), d["drawn_at"].asString(),
                       d["submitted_at"].asString()});
    return out;
}

std::vector<DeviceRecord> ServiceFixture::Devices() const {
    std::vector<DeviceRecord> out;
    Json::Value dump = DumpJson();  // kept: the loop reads inside it
    for (const auto& d : dump["devices"])
        out.push_back({d["imei"].asString(), d["model"].asString(), d["version"].asString(),
                       d["line_type"].asString()});
    return out;
}

HttpReply ServiceFixture::Get(const std::string& path) const {
    return HttpExchange(port_, "GET " + path + " HTTP/1.1\r\nHost: " + HostPort() + "\r\n\r\n");
}

HttpReply ServiceFixture::Head(const std::string& path, const std::string& extraHeaders) const {
    return HttpExchange(port_,
                        "HEAD " + path + " HTTP/1.1\r\nHost: " + HostPort() + "\r\n" + extraHeaders + "\r\n");
}

HttpReply ServiceFixture::Post(const std::string& path, const std::string& body,
                               const std::string& contentType) const {
    return HttpExchange(port_, "POST " + path + " HTTP/1.1\r\nHost: " + HostPort() +
                                   "\r\nContent-Type: " + contentType +
                                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

HttpReply ServiceFixture::PostLikeProgram(const std::string& path, const std::string& json) const {
    std::string body = json + "  ";
    return HttpExchange(
        port_, "POST " + path +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Accept: text/html;image/gif;image/jpeg;*/*\r\nConnection: Keep-Alive\r\n\r\n\r\n" +
                   body);
}

std::string ServiceFixture::Login() const {
    HttpReply r = PostLikeProgram("/Auto/Service", "{\"params\":{\"mobile\":\"" + options_.user +
                                                       "\",\"password\":\"" + options_.password +
                                                       "\",\"vcersion\":\"1.0.0.0\"},\"type\":\"login\"}\n");
    const std::string key = "\"token\":\"";
    auto at = r.body.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return r.body.substr(at, r.body.find('"', at) - at);
}

std::string ServiceFixture::Dump() const {
    return Get("/test/dump").body;
}

std::string ServiceFixture::TimeFromNow(std::int64_t seconds) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace testsupport
