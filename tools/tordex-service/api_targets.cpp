// Targets for API stress tests: a login answering a token, an info call that
// needs it, and an echo with a chosen delay.
#include <json/json.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "auth.h"
#include "json_text.h"
#include "service.h"

namespace tordex {
namespace {

constexpr int kMaxDelayMs = 60000;

struct Sessions {
    std::mutex mutex;
    std::unordered_map<std::string, std::int64_t> users;  // token -> user id
};

std::string Param(const httplib::Request& req, const Json::Value& body, const char* key) {
    if (body.isObject() && body[key].isString()) return body[key].asString();
    if (req.has_file(key)) return req.get_file_value(key).content;
    return req.get_param_value(key);
}

Json::Value BodyJson(const httplib::Request& req) {
    Json::Value doc;
    auto brace = req.body.find('{');
    if (brace == std::string::npos) return doc;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    if (!r->parse(req.body.data() + brace, req.body.data() + req.body.size(), &doc, &errors))
        return Json::Value();
    return doc;
}

std::string TokenOf(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) return auth.substr(7);
    if (req.has_header("token")) return req.get_header_value("token");
    if (req.has_param("token")) return req.get_param_value("token");
    Json::Value body = BodyJson(req);
    return body.isObject() && body["token"].isString() ? body["token"].asString() : std::string();
}

}  // namespace

void InstallApiTargets(OneShotServer& server, Store& store) {
    auto sessions = std::make_shared<Sessions>();
    auto login = [&store, sessions](const httplib::Request& req, httplib::Response& res) {
        Json::Value body = BodyJson(req);
        std::string name = Param(req, body, "username");
        if (name.empty()) name = Param(req, body, "mobile");
        std::string password = Param(req, body, "password");
        auto uid = name.empty() ? std::nullopt : store.CheckUser(name, password);
        if (!uid) {
            res.status = 401;
            return res.set_content(JsonObject({{"retcode", "1"}, {"message", "用户名或密码错误"}}),
                                   "application/json");
        }
        std::string token = RandomToken();
        {
            std::lock_guard lock(sessions->mutex);
            sessions->users[token] = *uid;
        }
        res.set_content(
            JsonObject(
                {{"retcode", "0"}, {"message", "登录成功"}, {"token", token}, {"uid", std::to_string(*uid)}}),
            "application/json");
    };
    server.Post("/user/login", login);
    server.Get("/user/login", login);
    auto info = [&store, sessions](const httplib::Request& req, httplib::Response& res) {
        std::string token = TokenOf(req);
        std::optional<std::int64_t> uid;
        {
            std::lock_guard lock(sessions->mutex);
            auto it = sessions->users.find(token);
            if (it != sessions->users.end()) uid = it->second;
        }
        if (!uid) uid = store.UserOfToken(token);
        if (!uid) {
            res.status = 401;
            return res.set_content(JsonObject({{"retcode", "1"}, {"message", "令牌无效"}}),
                                   "application/json");
        }
        res.set_content(
            JsonObject({{"retcode", "0"}, {"uid", std::to_string(*uid)}, {"name", store.UserName(*uid)}}),
            "application/json");
    };
    server.Get("/user/info", info);
    server.Post("/user/info", info);
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        int delay = 0;
        if (req.has_param("delay_ms")) {
            try {
                delay = std::clamp(std::stoi(req.get_param_value("delay_ms")), 0, kMaxDelayMs);
            } catch (...) {
                res.status = 400;
                return res.set_content(JsonObject({{"retcode", "1"}, {"message", "delay_ms 无效"}}),
                                       "application/json");
            }
        }
        // The caller asks for this delay in real milliseconds (it is the peer's
        // behaviour under test, not a wait of the system).
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        res.set_content(JsonObject({{"retcode", "0"},
                                    {"method", req.method},
                                    {"path", req.path},
                                    {"delay_ms", std::to_string(delay)},
                                    {"body", req.body}}),
                        "application/json");
    };
    server.Get("/echo", echo);
    server.Post("/echo", echo);
}

}  // namespace tordex
