#include "service/service_request.h"

#include <json/writer.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "service/download.h"
#include "service/http_answer.h"
#include "service/http_upload.h"
#include "service/reply_scan.h"
#include "service/service_outcome.h"

CServiceRequest m_httpReq;

namespace {

constexpr std::size_t kReplyBuffer = 102400;
constexpr std::size_t kRavlinReplyBuffer = 1024;
constexpr std::size_t kNameField = 32;
constexpr std::size_t kTokenField = 128;
constexpr std::size_t kVersionField = 128;
constexpr std::size_t kUrlField = 1024;
constexpr const char* kServicePath = "/Auto/Service";
constexpr const char* kRavlinPath = "/Auto/ravlin";

std::mutex g_loginMutex;
LoginData g_login;
std::string g_toolVersion;

// Cut to a fixed field of width bytes (room for the terminator), never inside a character.
std::string Field(const std::string& text, std::size_t width) {
    return std::string(AnsiPrefix(text, width - 1));
}

const char* UploadWord(int type) {
    switch (type) {
        case kZipTestLog:
            return "zip_file_upload";
        case kZipMonkeyLog:
            return "monkey_file_upload";
        case kZipRavlinLog:
            return "ravlin_file_upload";
        case kZipRavlinFail:
            return "ravlin_fail_upload";
        default:
            return nullptr;
    }
}

Json::Value TaskBody(const char* type, const std::string& token, const std::string& taskId,
                     const std::string& imei) {
    Json::Value root;
    root["type"] = type;
    root["token"] = token;
    root["params"]["task_id"] = taskId;
    root["params"]["phone_only_number"] = imei;
    return root;
}

// A reply the request does not take: the service's own "message" goes to the outcome.
int Refused(const std::string& reply) {
    std::optional<std::string> message = ReplyValue(reply, "message");
    SetServiceOutcome(ServiceFailure::Refused, message ? *message : std::string());
    return -1;
}

// The reply body converted to the code page and cut to its buffer.
std::string ConvertReply(const std::string& message, std::size_t replyBuffer) {
    std::string reply = Utf8ToAnsi(message);
    if (reply.size() > replyBuffer - 1) reply.resize(replyBuffer - 1);
    return reply;
}

// Why the token of a login answer cannot be taken, nullptr when it can or there is none.
// raw: the body as it came; scanned: the token as the quote scan of the reply read it.
// A token is sent back in every request and shown in a link: printable ASCII only, and
// exactly what the service wrote.
const char* TokenFault(std::string_view raw, const std::optional<std::string>& scanned) {
    const StringMember member = LastStringMember(raw, "token");
    switch (member.form) {
        case StringMember::Absent:
            return scanned ? "not a string" : nullptr;
        case StringMember::Cut:
            return "the answer ends inside it";
        case StringMember::NotString:
            return "not a string";
        case StringMember::Whole:
            break;
    }
    if (member.text.empty()) return "empty";
    for (char c : member.text)
        if (c < '!' || c > '~' || c == '\\') return "it holds bytes no token holds";
    if (!scanned || *scanned != member.text) return "not a plain string";
    return nullptr;
}

Json::Value HeartBeatBody(const std::string& token, const std::vector<HeartBeatDevice>& devices) {
    Json::Value root;
    root["type"] = "heartBeat";
    root["token"] = token;
    if (devices.empty()) {
        root["params"] = Json::Value(Json::nullValue);
        return root;
    }
    Json::Value& data = root["params"]["data"];
    data = Json::Value(Json::arrayValue);
    for (const HeartBeatDevice& device : devices) {
        Json::Value item;
        item["imei"] = device.imei;
        item["phoneModel"] = device.brandName + " " + device.deviceName;
        item["phoneVersion"] = device.sysVersion;
        item["lineType"] = std::to_string(device.lineType);
        data.append(item);
    }
    return root;
}

}  // namespace

LoginData GetLoginData() {
    std::lock_guard lock(g_loginMutex);
    return g_login;
}

void SetLoginUser(const std::string& userName, const std::string& password) {
    std::lock_guard lock(g_loginMutex);
    g_login.userName = Field(userName, kNameField);
    g_login.password = Field(password, kNameField);
}

void SetLoginToken(const std::string& token, int uid) {
    std::lock_guard lock(g_loginMutex);
    g_login.token = Field(token, kTokenField);
    g_login.uid = uid;
}

std::string GetToolVersionText() {
    std::lock_guard lock(g_loginMutex);
    return g_toolVersion;
}

void SetToolVersionText(const std::string& version) {
    std::lock_guard lock(g_loginMutex);
    g_toolVersion = Field(version, kNameField);
}

std::string StyledJson(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

void InitServiceClient() {
    InitHttpDownloads();
    m_httpReq.SetServiceHost(::ServiceHost());
}

CServiceRequest CServiceRequest::FromSettings() {
    return CServiceRequest(::ServiceHost());
}

void CServiceRequest::SetServiceHost(const std::string& serviceHost) {
    m_serviceHost = serviceHost;
    m_request.SetHostName(SplitHttpUrl(EndpointUrl(kServicePath)).host);
}

std::string CServiceRequest::EndpointUrl(const std::string& path) const {
    return "http://" + m_serviceHost + path;
}

bool CServiceRequest::PostJson(const std::string& path, const std::string& body, std::string& reply,
                               std::size_t replyBuffer, int* status, std::string* raw) const {
    std::string send = body + "  ";
    std::string header;
    std::string message;
    if (m_request.Post(true, EndpointUrl(path), send, header, message) != 0) return false;
    reply = ConvertReply(message, replyBuffer);
    if (status) *status = svc::StatusCode(header);
    if (raw) *raw = std::move(message);
    return true;
}

int CServiceRequest::PostResult(const std::string& body, std::size_t replyBuffer) const {
    std::string reply;
    int status = 0;
    if (!PostJson(kServicePath, body, reply, replyBuffer, &status)) return -1;
    // Only a successful answer stands for a missing "retcode": an error page shows that
    // the result was not taken.
    const bool taken = status >= 200 && status < 300;
    return ReplyNumber(reply, "retcode", taken ? 0 : -1) == 0 ? 0 : Refused(reply);
}

int CServiceRequest::LoginRequest() const {
    const LoginData login = GetLoginData();
    Json::Value root;
    root["type"] = "login";
    root["params"]["mobile"] = login.userName;
    root["params"]["password"] = login.password;
    root["params"]["vcersion"] = GetToolVersionText();
    DebugLog("start send login request......");
    std::string reply;
    std::string raw;
    if (!PostJson(kServicePath, StyledJson(root), reply, kReplyBuffer, nullptr, &raw)) return -1;

    const std::vector<std::string> pieces = SplitAtQuotes(reply);
    const std::optional<std::string> retcode = ReplyValue(pieces, "retcode");
    const std::optional<std::string> token = ReplyValue(pieces, "token");
    const std::optional<std::string> uid = ReplyValue(pieces, "uid");
    // A malformed token is never kept: the login data stays as it was.
    const char* fault = TokenFault(raw, token);
    if (!fault && (token || uid)) {
        LoginData now = GetLoginData();
        SetLoginToken(token ? *token : now.token, uid ? std::atoi(uid->c_str()) : now.uid);
    }
    if (!retcode || std::atoi(retcode->c_str()) != 0) return Refused(reply);
    if (fault) {
        DebugLog("login answer with a malformed token: %s", fault);
        SetServiceOutcome(ServiceFailure::Refused, std::string("malformed token in the answer: ") + fault);
        return -1;
    }
    DebugLog("login end");
    return 0;
}

int CServiceRequest::UpdateVersionRequest(int platform, std::string& version, std::string& fileUrl) const {
    Json::Value root;
    root["type"] = "update_version";
    DebugLog("check updata-----start:%d ", platform);
    std::string reply;
    if (!PostJson(platform == 1 ? kServicePath : kRavlinPath, StyledJson(root), reply, kReplyBuffer))
        return -1;

    const std::vector<std::string> pieces = SplitAtQuotes(reply);
    if (auto value = ReplyValue(pieces, "appVersion")) version = Field(*value, kVersionField);
    if (auto value = ReplyValue(pieces, "filePath")) fileUrl = Field(*value, kUrlField);
    const std::optional<std::string> replied = ReplyValue(pieces, "platform");
    return (replied && std::atoi(replied->c_str()) == platform) ? 0 : Refused(reply);
}

int CServiceRequest::CompareDeviceTaskListRequest(const std::string& body, std::string& reply) const {
    DebugLog("CompareDeviceTaskListRequest    -------------------");
    // The caller's body already carries the two blanks.
    std::string send = body;
    std::string header;
    std::string message;
    if (m_request.Post(true, EndpointUrl(kServicePath), send, header, message) != 0) return -1;
    reply = ConvertReply(message, kReplyBuffer);
    return 0;
}

int CServiceRequest::UpDeviceStateRequest(const std::string& token,
                                          const std::vector<HeartBeatDevice>& devices,
                                          std::string& reply) const {
    DebugLog("UpDeviceStateRequest  start----");
    const std::string masked = StyledJson(HeartBeatBody(std::string(token.size(), '*'), devices));
    DebugLog("UpDeviceStateRequest--start:%s", masked.c_str());
    if (!PostJson(kServicePath, StyledJson(HeartBeatBody(token, devices)), reply, kReplyBuffer)) {
        DebugLog("UpDeviceStateRequest  ----error   return -1");
        return -1;
    }
    DebugLog("UpDeviceStateRequest  end");
    return 0;
}

int CServiceRequest::ReceiveTask(const std::string& token, const std::string& taskId,
                                 const std::string& imei) const {
    DebugLog("ReceiveTask list start----");
    std::string reply;
    if (!PostJson(kServicePath, StyledJson(TaskBody("draw_task", token, taskId, imei)), reply, kReplyBuffer))
        return -1;
    const std::optional<std::string> message = ReplyValue(reply, "message");
    if (message && (*message == Utf8ToAnsi("任务已领取") || *message == Utf8ToAnsi("任务领取成功"))) return 0;
    return Refused(reply);
}

int CServiceRequest::SubmitTask(const std::string& token, const std::string& taskId,
                                const std::string& imei) const {
    DebugLog("SubmitTask -------------------------------------");
    DebugLog("SubmitTask list start----");
    std::string reply;
    if (!PostJson(kServicePath, StyledJson(TaskBody("submit_task", token, taskId, imei)), reply,
                  kReplyBuffer))
        return -1;
    return ReplyNumber(reply, "retcode", -1) == 0 ? 0 : Refused(reply);
}

int CServiceRequest::UpTestResult(const std::string& body) const {
    return PostResult(body, kReplyBuffer);
}

int CServiceRequest::UpRavlinResult(const std::string& body) const {
    return PostResult(body, kRavlinReplyBuffer);
}

int CServiceRequest::UpZipFileRequest(const std::string& zipPath, int type) const {
    const char* word = UploadWord(type);
    const std::string url = word ? EndpointUrl(kServicePath) + "/" + word : std::string();
    std::string reply;
    auto upload = std::make_unique<CGetHttpData>(url);
    const int result = upload->UploadZipFile(zipPath, reply);
    upload.reset();
    if (result != 0) {
        DebugLog("上传失败");
        if (!word) SetServiceOutcome(ServiceFailure::Unusable);
        return result;
    }
    // Sent, but no answer came: the outcome already says why.
    if (LastServiceOutcome().failure != ServiceFailure::None) return -1;
    const std::string converted = ConvertReply(reply, kReplyBuffer);
    return ReplyNumber(converted, "retcode", -1) == 0 ? 0 : Refused(converted);
}

int CServiceRequest::AskKnown(const Json::Value& params) const {
    Json::Value root;
    root["type"] = "result_known";
    root["token"] = GetLoginData().token;
    root["params"] = params;
    std::string reply;
    int status = 0;
    if (!PostJson(kServicePath, StyledJson(root), reply, kReplyBuffer, &status)) return -1;
    const std::vector<std::string> pieces = SplitAtQuotes(reply);
    const std::optional<std::string> retcode = ReplyValue(pieces, "retcode");
    const std::optional<std::string> known = ReplyValue(pieces, "known");
    if (status < 200 || status >= 300 || !retcode || *retcode != "0" || !known) return -1;
    if (*known == "1") return 1;
    return *known == "0" ? 0 : -1;
}

int CServiceRequest::ResultKnown(const std::string& type, const std::string& guid) const {
    Json::Value params(Json::objectValue);
    params["type"] = type;
    params["guid"] = guid;
    return AskKnown(params);
}

int CServiceRequest::UploadKnown(int uploadType, const std::string& fileName, long long size) const {
    const char* word = UploadWord(uploadType);
    if (!word) return -1;
    Json::Value params(Json::objectValue);
    params["upload"] = word;
    params["name"] = fileName;
    params["size"] = std::to_string(size);
    return AskKnown(params);
}
