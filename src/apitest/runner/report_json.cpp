#include "apitest/runner/report_json.h"

#include <json/json.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "foundation/text.h"

namespace apirun {
namespace {

// A report answer is a flat object; deeper nesting is not read.
constexpr int kAnswerDepthLimit = 64;

const char* DefaultValue(const _SFlow& flow, const char* key) {
    for (const auto& kv : flow.defaults) {
        if (strcasecmp(kv.key, key) == 0) return kv.value;
    }
    return nullptr;
}

std::string AutoTime(const _STime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

Json::Value StepCounts(const _SStep& step) {
    Json::Value item(Json::objectValue);
    item["ApiUrl"] = step.page.c_str();
    Json::Value codes(Json::objectValue);
    Json::Int64 total = 0;
    for (const auto& c : step.errCodes) {
        std::string key = std::to_string(c.code);
        // A code met twice is counted once with both counts.
        codes[key] = codes.get(key, 0).asInt64() + c.count;
        total += c.count;
    }
    item["codeData"] = codes;
    item["runNumber"] = total;
    return item;
}

}  // namespace

std::string BuildCountDataReport(const _SFlow& flow, const _STime& startTime, const std::string& token) {
    Json::Value params(Json::objectValue);
    params["taskName"] = flow.name.c_str();
    static const std::pair<const char*, const char*> kDefaults[] = {
        {"url", "pubUrl"}, {"username", "userName"}, {"password", "passWord"}};
    for (const auto& [key, member] : kDefaults) {
        if (const char* v = DefaultValue(flow, key)) params[member] = v;
    }
    params["dataType"] = flow.dataType == kDataTypeJson ? "json" : "xml";
    params["lineNumber"] = std::to_string(flow.threadCount);
    params["autoTime"] = AutoTime(startTime);
    Json::Value counts(Json::arrayValue);
    for (const auto& step : flow.steps) counts.append(StepCounts(step));
    params["countData"] = counts;

    Json::Value root(Json::objectValue);
    root["type"] = "countData";
    root["token"] = token;
    root["params"] = params;

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    // Texts pass through as they are; the caller converts the whole text.
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root);
}

int32_t LeadingInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) break;
    }
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(negative ? -value : value);
}

bool ReportAccepted(std::string_view answer) {
    size_t brace = answer.find('{');
    if (brace != std::string_view::npos) answer.remove_prefix(brace);
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kAnswerDepthLimit;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // Nesting past the limit throws: such an answer does not parse.
    try {
        if (!reader->parse(answer.data(), answer.data() + answer.size(), &root, &errors)) return false;
    } catch (const Json::Exception&) {
        return false;
    }
    if (!root.isObject()) return false;
    const Json::Value& code = root["retcode"];
    return code.isString() && LeadingInt(code.asString()) == 0;
}

UploadAnswer ParseUploadAnswer(const std::string& answer) {
    UploadAnswer out;
    std::vector<std::string> pieces;
    SplitString(answer.c_str(), "\"", pieces);
    for (size_t i = 0; i + 2 < pieces.size(); ++i) {
        if (pieces[i] == "retcode") out.retcode = LeadingInt(pieces[i + 2]);
        if (pieces[i] == "message") out.message = pieces[i + 2];
    }
    return out;
}

}  // namespace apirun
