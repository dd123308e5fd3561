#include "service.h"

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "auth.h"
#include "json_text.h"

namespace fs = std::filesystem;

namespace tordex {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

void Reply(httplib::Response& res, int status, const Fields& fields, const Fields& raw = {}) {
    res.status = status;
    res.set_content(JsonObject(fields, raw), kJsonType);
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
    Reply(res, status, {{"retcode", "1"}, {"message", message}});
}

// Reads and drops a body, multipart or not, under the limit.
BodyRead Drain(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit) {
    if (req.is_multipart_form_data())
        return ReadMultipart(
            req, reader, limit, [](const httplib::MultipartFormData&) {}, [](const char*, std::size_t) {});
    std::string ignored;
    return ReadBody(req, reader, limit, ignored);
}

// Answers a body that could not be read whole.
void RefuseRead(httplib::Response& res, BodyRead read) {
    if (read == BodyRead::TooLarge) return Refuse(res, 413, "请求过大");
    Refuse(res, 400, "请求不完整");
}

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

bool ParseJson(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder b;
    b["failIfExtra"] = true;
    b["rejectDupKeys"] = false;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    // Nesting past the reader's depth limit throws: that is malformed input too.
    try {
        if (!IsUtf8(text) || !r->parse(text.data(), text.data() + text.size(), &out, &errors) ||
            !out.isObject())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    // An escaped lone surrogate ("\udc00") decodes to bytes that are not UTF-8 either.
    return IsUtf8(Compact(out));
}

// A request value the program sends as a decimal string (numbers accepted too).
bool TextOf(const Json::Value& v, std::string& out) {
    if (v.isString()) {
        out = v.asString();
        return true;
    }
    if (v.isIntegral()) {
        out = std::to_string(v.asLargestInt());
        return true;
    }
    return false;
}

bool IdOf(const Json::Value& v, std::int64_t& id) {
    std::string text;
    if (!TextOf(v, text) || text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    id = std::stoll(text);
    return true;
}

std::string TaskUrl(const ServiceConfig& c, const Task& t) {
    return c.publicUrl + "/files/tasks/" + std::to_string(t.id) + "/" + t.fileName;
}

class JsonEndpoint {
  public:
    JsonEndpoint(OneShotServer& server, Store& store, const ServiceConfig& config)
        : server_(server), store_(store), config_(config) {}

    void Handle(int platform, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
        // Read into the library's request, where the request log finds it.
        std::string& body = const_cast<httplib::Request&>(req).body;
        if (req.is_multipart_form_data()) {
            BodyRead read = Drain(req, reader, config_.maxBodyBytes);
            if (read != BodyRead::Complete) return RefuseRead(res, read);
            return Refuse(res, 400, "请求格式错误");
        }
        BodyRead read = ReadBody(req, reader, std::min(config_.maxJsonBytes, config_.maxBodyBytes), body);
        if (read != BodyRead::Complete) return RefuseRead(res, read);
        Json::Value doc;
        // ParseJson leaves only objects, so doc["type"] is safe after it.
        if (!ParseJson(body, doc)) {
            if (server_.Fault(req, res)) return;
            return Refuse(res, 400, "请求格式错误");
        }
        const Json::Value& type = doc["type"];
        if (server_.Fault(req, res, type.isString() ? type.asString() : std::string())) return;
        if (!type.isString()) return Refuse(res, 400, "缺少请求类型");
        std::string t = type.asString();
        if (platform == 2) {
            // The companion's endpoint: its update check, and its statistics
            // (taken here as well as at /Auto/Service).
            if (t == "update_version") return UpdateVersion(2, res);
            if (t == "ravlin_monkey_data") return Result(t, doc, res);
            return Refuse(res, 400, "未知的请求类型");
        }
        if (t == "login") return Login(doc, res);
        if (t == "update_version") return UpdateVersion(1, res);
        if (t == "assign_task" || t == "heartBeat" || t == "draw_task" || t == "submit_task")
            return WithToken(t, doc, res);
        if (t == "app_params" || t == "tordex_ravlin_fail" || t == "ravlin_monkey_data")
            return Result(t, doc, res);
        if (t == "result_known") return ResultKnown(doc, res);
        Refuse(res, 400, "未知的请求类型");
    }

  private:
    void Login(const Json::Value& doc, httplib::Response& res) {
        const Json::Value& p = doc["params"];
        if (!p.isObject() || !p["mobile"].isString() || !p["password"].isString())
            return Refuse(res, 400, "缺少用户名或密码");
        auto uid = store_.CheckUser(p["mobile"].asString(), p["password"].asString());
        if (!uid) return Refuse(res, 403, "用户名或密码错误");
        std::string token = store_.NewToken(*uid);
        if (token.empty()) return Refuse(res, 500, "服务错误");
        Reply(res, 200,
              {{"retcode", "0"}, {"message", "登录成功"}, {"token", token}, {"uid", std::to_string(*uid)}});
    }

    void UpdateVersion(int platform, httplib::Response& res) {
        auto v = store_.GetVersion(platform);
        if (!v) return Refuse(res, 404, "没有可用的版本");
        Reply(res, 200,
              {{"retcode", "0"},
               {"platform", std::to_string(platform)},
               {"appVersion", v->version},
               {"filePath",
                config_.publicUrl + "/files/version/" + std::to_string(platform) + "/" + v->fileName}});
    }

    void WithToken(const std::string& type, const Json::Value& doc, httplib::Response& res) {
        std::string token;
        if (!doc["token"].isString() || (token = doc["token"].asString()).empty())
            return Refuse(res, 401, "缺少令牌");
        auto uid = store_.UserOfToken(token);
        if (!uid) return Refuse(res, 401, "令牌无效");
        const Json::Value& p = doc["params"];
        if (type == "assign_task") return AssignTask(token, p, res);
        if (type == "heartBeat") return HeartBeat(token, *uid, doc, res);
        std::int64_t taskId = 0;
        std::string imei;
        if (!p.isObject() || !IdOf(p["task_id"], taskId) || !TextOf(p["phone_only_number"], imei) ||
            imei.empty())
            return Refuse(res, 400, "缺少任务号或设备号");
        if (type == "draw_task") return DrawTask(taskId, imei, token, res);
        SubmitTask(taskId, imei, res);
    }

    void AssignTask(const std::string& token, const Json::Value& p, httplib::Response& res) {
        if (!p.isObject() || !p["phoneList"].isObject()) return Refuse(res, 400, "缺少设备列表");
        const Json::Value& list = p["phoneList"];
        for (const auto& imei : list.getMemberNames())
            if (imei.empty() || !list[imei].isString()) return Refuse(res, 400, "设备列表格式错误");
        std::string data = "[";
        int count = 0;
        for (const auto& imei : list.getMemberNames()) {
            std::string model = list[imei].asString();
            store_.UpsertDevice(imei, model, "", "", token);
            for (const Task& t : store_.TasksFor(imei, model)) {
                if (count++) data += ",";
                // "deviceId" must close every task object: the program files a
                // task when it reads that key.
                data += JsonObject({{"product_title", t.title},
                                    {"task_id", std::to_string(t.id)},
                                    {"file_url", TaskUrl(config_, t)},
                                    {"sha1", t.sha1},
                                    {"end_time", t.endTime},
                                    {"runNumber", std::to_string(t.rounds)},
                                    {"deviceId", imei}});
            }
        }
        data += "]";
        Reply(res, 200,
              {{"retcode", "0"},
               {"message", count ? "获取任务成功" : "没有任务"},
               {"count", std::to_string(count)}},
              {{"data", data}});
    }

    void HeartBeat(const std::string& token, std::int64_t uid, const Json::Value& doc,
                   httplib::Response& res) {
        const Json::Value& p = doc["params"];
        if (!p.isNull() && !(p.isObject() && p["data"].isArray()))
            return Refuse(res, 400, "设备列表格式错误");
        const Json::Value none(Json::arrayValue);
        const Json::Value& list = p.isNull() ? none : p["data"];
        for (const auto& d : list) {
            std::string s;
            // A phone whose IMEI is not known yet is reported with an empty one.
            if (!d.isObject() || !d["imei"].isString()) return Refuse(res, 400, "设备格式错误");
            for (const char* key : {"phoneModel", "phoneVersion", "lineType"})
                if (!d[key].isNull() && !TextOf(d[key], s)) return Refuse(res, 400, "设备格式错误");
        }
        for (const auto& d : list) {
            std::string model, version, line;
            TextOf(d["phoneModel"], model);
            TextOf(d["phoneVersion"], version);
            TextOf(d["lineType"], line);
            if (!d["imei"].asString().empty())
                store_.UpsertDevice(d["imei"].asString(), model, version, line, token);
        }
        store_.AddResult("heartBeat", token, uid, "", Compact(doc));
        Reply(res, 200, {{"retcode", "0"}, {"message", "设备状态已更新"}});
    }

    void DrawTask(std::int64_t taskId, const std::string& imei, const std::string& token,
                  httplib::Response& res) {
        using R = Store::DrawResult;
        switch (store_.Draw(taskId, imei, token)) {
            case R::Drawn:
                return Reply(res, 200, {{"retcode", "0"}, {"message", "任务领取成功"}});
            case R::AlreadyMine:
                return Reply(res, 200, {{"retcode", "0"}, {"message", "任务已领取"}});
            case R::Taken:
                return Refuse(res, 409, "任务已被其他设备领取");
            case R::Expired:
                return Refuse(res, 410, "任务已过期");
            case R::Done:
                return Refuse(res, 409, "任务已完成");
            case R::NotForPhone:
                return Refuse(res, 403, "任务不属于该设备");
            case R::NoTask:
                break;
        }
        Refuse(res, 404, "任务不存在");
    }

    void SubmitTask(std::int64_t taskId, const std::string& imei, httplib::Response& res) {
        using R = Store::SubmitResult;
        switch (store_.Submit(taskId, imei)) {
            case R::Submitted:
                return Reply(res, 200, {{"retcode", "0"}, {"message", "任务提交成功"}});
            case R::Again:
                return Reply(res, 200, {{"retcode", "0"}, {"message", "任务已提交"}});
            case R::NotDrawn:
                return Refuse(res, 409, "任务未被该设备领取");
            case R::NoTask:
                break;
        }
        Refuse(res, 404, "任务不存在");
    }

    // The program asks this for a kept record or zip whose send a crash cut
    // short: sent again only when it is not stored yet.
    void ResultKnown(const Json::Value& doc, httplib::Response& res) {
        std::string token;
        if (!doc["token"].isString() || (token = doc["token"].asString()).empty())
            return Refuse(res, 401, "缺少令牌");
        if (!store_.UserOfToken(token)) return Refuse(res, 401, "令牌无效");
        const Json::Value& p = doc["params"];
        if (!p.isObject()) return Refuse(res, 400, "缺少参数");
        std::string type, guid, upload, name, size;
        bool known = false;
        if (TextOf(p["type"], type) && TextOf(p["guid"], guid) && !type.empty() && !guid.empty()) {
            known = store_.HasResult(type, guid);
        } else if (TextOf(p["upload"], upload) && TextOf(p["name"], name) && TextOf(p["size"], size) &&
                   !upload.empty() && !name.empty()) {
            std::int64_t bytes = 0;
            if (!IdOf(p["size"], bytes)) return Refuse(res, 400, "参数格式错误");
            known = store_.HasUpload(upload, ValidUtf8(BaseName(name)), bytes);
        } else {
            return Refuse(res, 400, "参数格式错误");
        }
        Reply(res, 200, {{"retcode", "0"}, {"known", known ? "1" : "0"}});
    }

    // Result bodies carry no token in the program's form; one given must be valid.
    void Result(const std::string& type, const Json::Value& doc, httplib::Response& res) {
        std::string token;
        std::optional<std::int64_t> uid;
        if (!doc["token"].isNull()) {
            if (!doc["token"].isString()) return Refuse(res, 401, "令牌无效");
            token = doc["token"].asString();
            uid = store_.UserOfToken(token);
            if (!uid) return Refuse(res, 401, "令牌无效");
        }
        const Json::Value& p = doc["params"];
        if (!p.isObject()) return Refuse(res, 400, "缺少参数");
        std::string guid;
        if (!p["guid"].isNull() && !TextOf(p["guid"], guid)) return Refuse(res, 400, "参数格式错误");
        if (!uid && p.isMember("user_id")) {
            std::int64_t id = 0;
            if (IdOf(p["user_id"], id)) uid = id;
        }
        std::int64_t id = store_.AddResult(type, token, uid, guid, Compact(doc));
        if (!id) return Refuse(res, 500, "服务错误");
        Reply(res, 200, {{"retcode", "0"}, {"message", "上传成功"}, {"id", std::to_string(id)}});
    }

    OneShotServer& server_;
    Store& store_;
    const ServiceConfig& config_;
};

// --- uploads ---------------------------------------------------------------

bool HasDotDotSegment(const std::string& name) {
    std::string seg;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (seg == "..") return true;
            seg.clear();
        } else {
            seg += name[i];
        }
    }
    return false;
}

struct UploadResult {
    bool ok = false;
    int status = 400;
    std::string message;
    std::string storedName;
    std::string original;
    std::int64_t size = 0;
    std::map<std::string, std::string> fields;  // small text fields
};

// Streams the multipart body: the file field goes to a temporary file in the
// service's folder, the small fields into memory. Nothing is kept on error.
UploadResult ReceiveUpload(const httplib::Request& req, const httplib::ContentReader& reader,
                           const ServiceConfig& config, const std::string& fileField,
                           const std::string& kind) {
    UploadResult r;
    if (!req.is_multipart_form_data()) {
        std::string ignored;
        BodyRead read = ReadBody(req, reader, config.maxBodyBytes, ignored);
        r.status = read == BodyRead::TooLarge ? 413 : 400;
        r.message = read == BodyRead::TooLarge ? "请求过大" : "需要multipart/form-data格式";
        return r;
    }
    const std::string& dir = config.dir;
    std::string tmpPath = TmpDir(dir) + "/" + RandomToken() + ".part";
    std::FILE* out = nullptr;
    bool sawFile = false, writeFailed = false, badName = false, dupFile = false;
    std::string current;
    // Incomplete when the body ended early or its closing boundary never came.
    BodyRead read = ReadMultipart(
        req, reader, config.maxBodyBytes,
        [&](const httplib::MultipartFormData& part) {
            current = part.name;
            if (part.name == fileField) {
                if (sawFile) dupFile = true;
                sawFile = true;
                r.original = part.filename;
                if (part.filename.empty() || HasDotDotSegment(part.filename)) badName = true;
                if (!out && !dupFile && !badName) out = std::fopen(tmpPath.c_str(), "wb");
                if (!out) writeFailed = true;
            }
        },
        [&](const char* data, size_t n) {
            if (current == fileField) {
                if (out && !dupFile && !badName && std::fwrite(data, 1, n, out) != n) writeFailed = true;
                r.size += static_cast<std::int64_t>(n);
            } else {
                std::string& v = r.fields[current];
                if (v.size() + n <= 4096) v.append(data, n);
            }
        });
    if (out && std::fclose(out) != 0) writeFailed = true;
    std::error_code ec;
    if (read == BodyRead::TooLarge) {
        r.status = 413;
        r.message = "请求过大";
    } else if (read == BodyRead::Incomplete) {
        r.message = "上传不完整";
    } else if (!sawFile) {
        r.message = "没有上传文件";
    } else if (badName) {
        r.message = "文件名无效";
    } else if (dupFile) {
        r.message = "只能上传一个文件";
    } else if (r.size == 0) {
        r.message = "文件为空";
    } else if (writeFailed) {
        r.status = 500;
        r.message = "文件保存失败";
    } else {
        r.storedName = StoredName(kind, BaseName(r.original));
        fs::create_directories(UploadsDir(dir) + "/" + kind, ec);
        fs::rename(tmpPath, UploadsDir(dir) + "/" + kind + "/" + r.storedName, ec);
        if (ec) {
            r.status = 500;
            r.message = "文件保存失败";
        } else {
            r.ok = true;
        }
    }
    if (!r.ok) fs::remove(tmpPath, ec);
    return r;
}

// A received upload that a test's fault turned away leaves nothing behind.
void Discard(const ServiceConfig& config, const std::string& kind, const UploadResult& up) {
    std::error_code ec;
    if (up.ok) fs::remove(UploadsDir(config.dir) + "/" + kind + "/" + up.storedName, ec);
}

// The upload's small fields as a JSON object.
std::string FieldsJson(const UploadResult& up) {
    Json::Value o(Json::objectValue);
    for (const auto& [name, value] : up.fields) o[name] = ValidUtf8(value);
    return Compact(o);
}

// --- served files ------------------------------------------------------------

struct DataSinkRef {
    httplib::DataSink& sink;
    size_t& counter;
    bool write(const char* p, size_t n) {
        counter += n;
        return sink.write(p, n);
    }
};

enum class Fault { None, Drop, NoRange, NoLength, Stall };

Fault FaultOf(const std::string& name) {
    if (name == "drop") return Fault::Drop;
    if (name == "norange") return Fault::NoRange;
    if (name == "nolength") return Fault::NoLength;
    if (name == "stall") return Fault::Stall;
    return Fault::None;
}

// Serves a file with HEAD, Content-Length and single byte ranges (206 with
// Content-Range; 416 for a range beyond the file). Ranges are applied here,
// not by the library, so that the faults below can bend them.
void ServeFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const std::string& mime, Fault fault) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(res, 404, "文件不存在");
    auto size = static_cast<std::size_t>(st.st_size);
    auto ranges = req.ranges;
    const_cast<httplib::Request&>(req).ranges.clear();
    std::size_t first = 0, length = size;
    bool partial = false;
    if (ranges.size() == 1 && fault != Fault::NoRange) {
        auto [a, b] = ranges[0];
        std::int64_t s = static_cast<std::int64_t>(size);
        std::int64_t from = a, to = b;
        if (a < 0) {  // suffix range: the last b bytes
            from = b >= s ? 0 : s - b;
            to = s - 1;
        } else if (b < 0 || b >= s) {
            to = s - 1;
        }
        if (a >= s || from > to || (a < 0 && b <= 0)) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            res.set_content(JsonObject({{"retcode", "1"}, {"message", "请求的范围超出文件"}}), kJsonType);
            return;
        }
        first = static_cast<std::size_t>(from);
        length = static_cast<std::size_t>(to - from + 1);
        partial = true;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                            std::to_string(size));
    } else {
        res.status = 200;
    }
    res.set_header("Accept-Ranges", "bytes");
    std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* f) {
        if (f) std::fclose(f);
    });
    if (!file) return Refuse(res, 500, "文件无法读取");
    // A faulty range is cut after half of its bytes.
    bool cut = (fault == Fault::Drop || fault == Fault::Stall) && partial && first > 0;
    std::size_t cutAt = cut ? length / 2 : length;
    auto send = [file, first, length, cutAt, fault](size_t offset, DataSinkRef sink) {
        if (offset >= cutAt) {
            if (fault == Fault::Stall) std::this_thread::sleep_for(std::chrono::seconds(8));
            return false;
        }
        char buf[65536];
        size_t want = std::min({sizeof buf, length - offset, cutAt - offset});
        if (std::fseek(file.get(), static_cast<long>(first + offset), SEEK_SET) != 0) return false;
        size_t got = std::fread(buf, 1, want, file.get());
        if (got == 0) return false;
        return sink.write(buf, got);
    };
    if (fault == Fault::NoLength) {
        auto sent = std::make_shared<size_t>(0);
        res.set_chunked_content_provider(mime, [send, sent, length](size_t, httplib::DataSink& sink) {
            if (*sent >= length) {
                sink.done();
                return true;
            }
            size_t before = *sent;
            bool ok = send(before, DataSinkRef{sink, *sent});
            return ok;
        });
    } else {
        res.set_content_provider(length, mime, [send](size_t offset, size_t, httplib::DataSink& sink) {
            size_t ignored = 0;
            return send(offset, DataSinkRef{sink, ignored});
        });
    }
}

}  // namespace

bool PrepareFolders(const std::string& dir) {
    std::error_code ec;
    for (const auto& d : {FilesDir(dir), UploadsDir(dir), TmpDir(dir)}) {
        fs::create_directories(d, ec);
        if (ec) return false;
    }
    return true;
}

std::string FilesDir(const std::string& dir) {
    return dir + "/files";
}
std::string UploadsDir(const std::string& dir) {
    return dir + "/uploads";
}
std::string TmpDir(const std::string& dir) {
    return dir + "/tmp";
}

std::string BaseName(const std::string& name) {
    auto pos = name.find_last_of("/\\");
    return pos == std::string::npos ? name : name.substr(pos + 1);
}

std::string StoredName(const std::string& prefix, const std::string& originalName) {
    std::string ext = ".bin";
    auto dot = originalName.rfind('.');
    if (dot != std::string::npos) {
        std::string e = originalName.substr(dot + 1);
        bool plain = !e.empty() && e.size() <= 8;
        for (char c : e)
            if (!std::isalnum(static_cast<unsigned char>(c))) plain = false;
        if (plain) ext = "." + e;
    }
    return prefix + "-" + NowText().substr(0, 10) + "-" + RandomToken() + ext;
}

void InstallRoutes(OneShotServer& server, Store& store, const ServiceConfig& config) {
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Refuse(res, 500, "服务错误");
    });
    auto json = std::make_shared<JsonEndpoint>(server, store, config);
    server.Post("/Auto/Service",
                [json](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { json->Handle(1, req, res, reader); });
    server.Post("/Auto/ravlin",
                [json](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { json->Handle(2, req, res, reader); });

    server.Post("/Auto/Service/([A-Za-z_]+)", [&server, &store, &config](
                                                  const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
        std::string word = req.matches[1];
        if (word != "zip_file_upload" && word != "monkey_file_upload" && word != "ravlin_file_upload" &&
            word != "ravlin_fail_upload") {
            BodyRead read = Drain(req, reader, config.maxBodyBytes);
            if (read != BodyRead::Complete) return RefuseRead(res, read);
            return Refuse(res, 404, "未知的上传类型");
        }
        UploadResult up = ReceiveUpload(req, reader, config, "fe", word);
        if (server.Fault(req, res)) return Discard(config, word, up);
        if (!up.ok) return Refuse(res, up.status, up.message);
        std::int64_t id = store.AddUpload(word, "", ValidUtf8(BaseName(up.original)), ValidUtf8(up.original),
                                          up.storedName, up.size, FieldsJson(up));
        Reply(res, 200, {{"retcode", "0"}, {"message", "上传成功"}, {"id", std::to_string(id)}});
    });

    server.Post("/auto/apitest/uploadLog", [&server, &store, &config](const httplib::Request& req,
                                                                      httplib::Response& res,
                                                                      const httplib::ContentReader& reader) {
        UploadResult up = ReceiveUpload(req, reader, config, "logFile", "apitest_log");
        if (server.Fault(req, res)) return Discard(config, "apitest_log", up);
        std::string token = up.fields["token"];
        auto uid = store.UserOfToken(token);
        if (up.ok && !uid) {
            std::error_code ec;
            fs::remove(UploadsDir(config.dir) + "/apitest_log/" + up.storedName, ec);
            return Refuse(res, 401, "令牌无效");
        }
        if (!up.ok) return Refuse(res, up.status, up.message);
        std::int64_t id = store.AddUpload("apitest_log", token, ValidUtf8(BaseName(up.original)),
                                          ValidUtf8(up.original), up.storedName, up.size, FieldsJson(up));
        Reply(res, 200, {{"retcode", "0"}, {"message", "上传成功"}, {"id", std::to_string(id)}});
    });

    server.Post("/auto/apitest", [&server, &store, &config](const httplib::Request& req,
                                                            httplib::Response& res,
                                                            const httplib::ContentReader& reader) {
        std::string& body = const_cast<httplib::Request&>(req).body;
        if (req.is_multipart_form_data()) {
            BodyRead read = Drain(req, reader, config.maxBodyBytes);
            if (read != BodyRead::Complete) return RefuseRead(res, read);
            return Refuse(res, 400, "请求格式错误");
        }
        BodyRead read = ReadBody(req, reader, std::min(config.maxJsonBytes, config.maxBodyBytes), body);
        if (read != BodyRead::Complete) return RefuseRead(res, read);
        auto brace = body.find('{');
        Json::Value doc;
        bool parsed = brace != std::string::npos && ParseJson(body.substr(brace), doc);
        if (server.Fault(req, res, parsed && doc["type"].isString() ? doc["type"].asString() : std::string()))
            return;
        if (!parsed) return Refuse(res, 400, "请求格式错误");
        if (!doc["type"].isString() || doc["type"].asString() != "countData")
            return Refuse(res, 400, "未知的请求类型");
        if (!doc["token"].isString()) return Refuse(res, 401, "缺少令牌");
        auto uid = store.UserOfToken(doc["token"].asString());
        if (!uid) return Refuse(res, 401, "令牌无效");
        if (!doc["params"].isObject() || !doc["params"]["countData"].isArray())
            return Refuse(res, 400, "缺少统计数据");
        std::int64_t id = store.AddResult("countData", doc["token"].asString(), uid, "", Compact(doc));
        Reply(res, 200, {{"retcode", "0"}, {"message", "上报成功"}, {"id", std::to_string(id)}});
    });

    // Served files: task APKs and the offered versions (with a ".sig" beside).
    auto serve = [&store, &config](const httplib::Request& req, httplib::Response& res,
                                   const std::string& path, Fault fault) {
        // "/files/<kind>/<key>/<name>" with a numeric key and a plain last segment.
        auto split = [&path](const std::string& prefix, std::string& key, std::string& name) {
            if (path.rfind(prefix, 0) != 0) return false;
            auto slash = path.find('/', prefix.size());
            if (slash == std::string::npos) return false;
            key = path.substr(prefix.size(), slash - prefix.size());
            name = path.substr(slash + 1);
            return !key.empty() && key.size() <= 18 &&
                   key.find_first_not_of("0123456789") == std::string::npos && !name.empty() &&
                   name.find('/') == std::string::npos;
        };
        std::string key, name;
        if (split("/files/tasks/", key, name)) {
            auto t = store.GetTask(std::stoll(key));
            if (!t || t->fileName != name) return Refuse(res, 404, "文件不存在");
            return ServeFile(req, res, FilesDir(config.dir) + "/" + t->storedName,
                             "application/vnd.android.package-archive", fault);
        }
        if (split("/files/version/", key, name) && (key == "1" || key == "2")) {
            auto v = store.GetVersion(std::stoi(key));
            if (v && v->fileName == name)
                return ServeFile(req, res, FilesDir(config.dir) + "/" + v->storedName,
                                 "application/octet-stream", fault);
            if (v && !v->sigName.empty() && v->fileName + ".sig" == name)
                return ServeFile(req, res, FilesDir(config.dir) + "/" + v->sigName,
                                 "application/octet-stream", fault);
        }
        Refuse(res, 404, "文件不存在");
    };
    server.Get("/files/.*", [serve](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, req.path, Fault::None);
    });

    if (!config.testMode) return;
    // Testing aids: the same files with a fault, e.g. /fault/drop/files/tasks/1/x.apk.
    server.Get("/fault/(drop|norange|nolength|stall)(/files/.*)",
               [serve](const httplib::Request& req, httplib::Response& res) {
                   serve(req, res, req.matches[2], FaultOf(req.matches[1]));
               });
    server.Get("/test/dump", [&store, &config](const httplib::Request&, httplib::Response& res) {
        Json::Value out(Json::objectValue);
        auto table = [&](const char* name, const std::string& sql, std::vector<std::string> cols) {
            Json::Value rows(Json::arrayValue);
            std::vector<Row> found;
            {
                std::lock_guard lock(store.db().Lock());
                found = store.db().Query(sql);
            }
            for (const auto& r : found) {
                Json::Value o(Json::objectValue);
                for (size_t i = 0; i < cols.size() && i < r.size(); ++i) o[cols[i]] = r[i];
                rows.append(o);
            }
            out[name] = rows;
        };
        table("users", "SELECT id, name FROM users ORDER BY id", {"id", "name"});
        table("tasks",
              "SELECT id, title, file_name, stored_name, sha1, rounds, end_time, imei, model FROM tasks "
              "ORDER BY id",
              {"id", "title", "file_name", "stored_name", "sha1", "rounds", "end_time", "imei", "model"});
        table("draws",
              "SELECT task_id, imei, token, drawn_at, IFNULL(submitted_at, '') FROM draws ORDER BY task_id",
              {"task_id", "imei", "token", "drawn_at", "submitted_at"});
        table("devices", "SELECT imei, model, version, line_type, token FROM devices ORDER BY imei",
              {"imei", "model", "version", "line_type", "token"});
        table("versions",
              "SELECT platform, version, file_name, stored_name, sig_name FROM versions ORDER BY platform",
              {"platform", "version", "file_name", "stored_name", "sig_name"});
        table("results",
              "SELECT id, type, token, IFNULL(user_id, ''), guid, body, received FROM results ORDER BY id",
              {"id", "type", "token", "user_id", "guid", "body", "received"});
        table("uploads",
              "SELECT id, kind, token, original_name, client_name, fields, stored_name, size, received FROM "
              "uploads ORDER BY id",
              {"id", "kind", "token", "original_name", "client_name", "fields", "stored_name", "size",
               "received"});
        table("scripts", "SELECT id, name, body FROM scripts ORDER BY id", {"id", "name", "body"});
        for (auto& u : out["uploads"])
            u["path"] =
                UploadsDir(config.dir) + "/" + u["kind"].asString() + "/" + u["stored_name"].asString();
        res.set_content(Compact(out), kJsonType);
    });
}

}  // namespace tordex
