#include "faults.h"

#include <json/json.h>

#include <memory>

#include "http_server.h"
#include "json_text.h"

namespace tordex {
namespace {

bool PathMatches(const std::string& pattern, const std::string& path) {
    if (pattern == "*") return true;
    if (!pattern.empty() && pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

}  // namespace

bool FaultTable::FromJson(const std::string& text, FaultRule& rule, std::string& why) {
    Json::Value doc;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(text.data(), text.data() + text.size(), &doc, &why) || !doc.isObject()) {
        why = "not a JSON object";
        return false;
    }
    auto text_ = [&](const char* key, std::string& out) {
        if (doc[key].isString()) out = doc[key].asString();
    };
    auto number = [&](const char* key, int& out) {
        if (doc[key].isIntegral()) out = doc[key].asInt();
    };
    text_("path", rule.path);
    text_("type", rule.type);
    text_("method", rule.method);
    text_("mode", rule.mode);
    text_("body", rule.body);
    number("status", rule.status);
    number("ms", rule.ms);
    number("skip", rule.skip);
    number("count", rule.count);
    if (rule.mode != "drop" && rule.mode != "stall" && rule.mode != "delay" && rule.mode != "late" &&
        rule.mode != "answer") {
        why = "mode is drop, stall, delay, late or answer";
        return false;
    }
    if (rule.path.empty() || rule.status < 100 || rule.status > 599 || rule.ms < 0 || rule.skip < 0 ||
        rule.count < 0) {
        why = "path, status, ms, skip or count out of range";
        return false;
    }
    if (rule.mode == "stall" && rule.ms == 0) rule.ms = 60000;
    return true;
}

std::string FaultTable::ToJson(const std::vector<FaultRule>& rules) {
    Json::Value out(Json::arrayValue);
    for (const auto& r : rules) {
        Json::Value o(Json::objectValue);
        o["path"] = r.path;
        o["type"] = r.type;
        o["method"] = r.method;
        o["mode"] = r.mode;
        o["status"] = r.status;
        o["body"] = r.body;
        o["ms"] = r.ms;
        o["skip"] = r.skip;
        o["count"] = r.count;
        o["hits"] = r.hits;
        o["seen"] = r.seen;
        out.append(o);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, out);
}

void FaultTable::Add(const FaultRule& rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(rule);
}

void FaultTable::Clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::vector<FaultRule> FaultTable::Rules() {
    std::lock_guard lock(mutex_);
    return rules_;
}

std::optional<FaultRule> FaultTable::Take(const std::string& method, const std::string& path,
                                          const std::string& type) {
    std::lock_guard lock(mutex_);
    for (auto& r : rules_) {
        if (!PathMatches(r.path, path) || (!r.method.empty() && r.method != method) ||
            (!r.type.empty() && r.type != type))
            continue;
        if (r.count != 0 && r.hits >= r.count) continue;  // used up
        if (r.seen++ < r.skip) continue;
        ++r.hits;
        return r;
    }
    return std::nullopt;
}

bool ApplyFault(const FaultRule& rule, httplib::Response& res) {
    res.set_header("X-Tordex-Fault", rule.mode);
    if (rule.mode == "delay") {
        OneShotServer::Sleep(rule.ms);
        return false;
    }
    if (rule.mode == "late") {
        OneShotServer::AnswerLate(rule.ms);
        return false;
    }
    if (rule.mode == "answer") {
        res.status = rule.status;
        if (rule.body.empty())
            res.set_content(JsonObject({{"retcode", "1"}, {"message", "服务错误"}}),
                            "application/json; charset=utf-8");
        else
            res.set_content(rule.body, "application/json; charset=utf-8");
        return true;
    }
    if (rule.mode == "stall") OneShotServer::Sleep(rule.ms);
    OneShotServer::DropCurrentConnection();
    res.status = 500;
    return true;
}

}  // namespace tordex
