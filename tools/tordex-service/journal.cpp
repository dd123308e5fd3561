/*
 * Keeps an in-memory record of requests and their answers and renders it as one JSON array. Add
 * does the costly work (cutting, masking, UTF-8 repair, finding the type) before it takes the
 * mutex, then gives the entry its id and appends it. ToJson holds the same mutex while it copies
 * the entries out and writes the text after releasing it. The maskers edit raw text rather than a
 * parsed document, so they also work on bodies that do not parse.
 */
#include "journal.h"

#include <json/json.h>

#include <memory>

#include "json_text.h"
#include "store.h"

namespace tordex {
namespace {

// Once this many entries are held, Add drops new ones and keeps the oldest.
constexpr std::size_t kMaxEntries = 200000;
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::size_t kMaxReply = 64 << 10;

std::string TypeOf(const std::string& body) {
    // Parsing starts at the first brace, so bytes ahead of the object are skipped.
    auto brace = body.find('{');
    if (brace == std::string::npos) return {};
    Json::Value doc;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    // JsonCpp throws, rather than returning false, when nesting exceeds its stack limit.
    try {
        if (!r->parse(body.data() + brace, body.data() + body.size(), &doc, &errors) || !doc.isObject())
            return {};
    } catch (const std::exception&) {
        return {};
    }
    return doc["type"].isString() ? doc["type"].asString() : std::string();
}

}  // namespace

std::string MaskPassword(const std::string& body) {
    const std::string key = "\"password\"";
    std::string out = body;
    // The search resumes just past the start of the key it found; replacements happen behind that
    // point, so the position stays valid.
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        size_t i = at + key.size();
        while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
        if (i >= out.size() || out[i] != ':') continue;
        ++i;
        while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
        if (i >= out.size() || out[i] != '"') continue;
        // A backslash takes the character after it along, so an escaped quote does not end the
        // value.
        size_t end = i + 1;
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        // A value with no closing quote, such as one cut at kMaxBody, is masked to the end of the
        // text; the clamp also covers a step past a final backslash.
        if (end >= out.size()) end = out.size();
        out.replace(i + 1, end - i - 1, "***");
    }
    return out;
}

std::string MaskFormPasswords(const std::string& body) {
    std::string out;
    size_t start = 0;
    // The <= gives an empty last field its own pass, so "a=1&" keeps its trailing "&".
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
        auto eq = pair.find('=');
        std::string key = pair.substr(0, eq);
        if (eq != std::string::npos && (key == "password" || key == "old")) pair = key + "=***";
        if (start) out += '&';
        out += pair;
        start = end + 1;
    }
    return out;
}

void Journal::Add(const httplib::Request& req, const httplib::Response& res) {
    JournalEntry e;
    e.received = NowText();
    e.method = req.method;
    e.path = req.path;
    e.range = req.get_header_value("Range");
    for (const auto& [name, value] : req.headers) {
        // The library adds the connection's addresses as headers of its own.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        e.headers += name + ": " + value + "\n";
    }
    e.headers = ValidUtf8(e.headers);
    e.status = res.status;
    e.fault = res.get_header_value("X-Tordex-Fault");
    std::string body = req.body.substr(0, kMaxBody);
    auto first = body.find_first_not_of(" \r\n\t");
    // A body labelled as a form but starting with a brace is masked as JSON.
    bool form = req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0 &&
                first != std::string::npos && body[first] != '{';
    e.body = ValidUtf8(form ? MaskFormPasswords(body) : MaskPassword(body));
    // An object that runs past kMaxBody is cut, fails to parse and gets an empty type.
    e.type = TypeOf(req.body.substr(0, kMaxBody));
    e.reply = ValidUtf8(res.body.substr(0, kMaxReply));
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) return;
    // Taken under the lock, so ids rise in the order of the entries.
    e.id = next_++;
    entries_.push_back(std::move(e));
}

std::string Journal::ToJson() {
    Json::Value out(Json::arrayValue);
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            Json::Value o(Json::objectValue);
            o["id"] = static_cast<Json::Int64>(e.id);
            o["received"] = e.received;
            o["method"] = e.method;
            o["path"] = e.path;
            o["type"] = e.type;
            o["range"] = e.range;
            o["headers"] = e.headers;
            o["status"] = e.status;
            o["fault"] = e.fault;
            o["body"] = e.body;
            o["reply"] = e.reply;
            out.append(o);
        }
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["emitUTF8"] = true;
    return Json::writeString(w, out);
}

}  // namespace tordex
