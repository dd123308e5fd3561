#include "apitest/runner/reporting_script.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "apitest/http_download.h"
#include "apitest/runner/report_json.h"
#include "apitest/runner/result_format.h"
#include "apitest/runner/text_edge.h"
#include "apitest/script_text.h"
#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "foundation/zip_archive.h"
#include "service/http_upload.h"

namespace {

// The report's answer buffer: 1279 bytes of answer and a terminating zero.
constexpr int32_t kAnswerSize = 1280;
// Limits of the converted texts.
constexpr size_t kReportUtf8Max = 102399;
constexpr size_t kUploadAnsiMax = 102399;

std::string Utf8Literal(const char* text) {
    return apirun::Utf8ToSystem(text);
}

}  // namespace

CReportingScript::CReportingScript(IRunnerMessages* messages, std::string host)
    : m_messages(messages), m_host(std::move(host)) {}

CReportingScript::~CReportingScript() {
    EndWorkers();
}

void CReportingScript::SetMessages(IRunnerMessages* messages) {
    std::lock_guard lock(m_lock);
    m_messages = messages;
}

void CReportingScript::SetReportHost(std::string host) {
    std::lock_guard lock(m_lock);
    m_host = std::move(host);
}

std::string CReportingScript::ReportHost() {
    std::lock_guard lock(m_lock);
    return apirun::ServiceBaseUrl(m_host.empty() ? apirun::ApiTestHostSetting() : m_host);
}

std::string CReportingScript::LastArchive() {
    std::lock_guard lock(m_lock);
    return m_lastArchive;
}

void CReportingScript::SetReporting(bool on) {
    std::lock_guard lock(m_lock);
    m_reporting = on;
}

bool CReportingScript::LastReportAccepted() {
    std::lock_guard lock(m_lock);
    return m_lastReported;
}

bool CReportingScript::LastUploadAccepted() {
    std::lock_guard lock(m_lock);
    return m_lastUploaded;
}

void CReportingScript::Show(const std::string& ansiText, const char* caption) {
    IRunnerMessages* messages = nullptr;
    {
        std::lock_guard lock(m_lock);
        messages = m_messages;
    }
    if (messages != nullptr) messages->ShowMessage(apirun::SystemToUtf8(ansiText), caption);
}

void CReportingScript::PackAndReport(const char16_t* resultFile, const char* token) {
    if (resultFile == nullptr) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string archive = apirun::ArchivePath(GetWorkPath(), local);
    int packed = ZipPath(std::u16string(resultFile), AnsiToWide(archive));
    bool reporting = true;
    {
        std::lock_guard lock(m_lock);
        m_lastArchive = packed == 1 ? archive : std::string();
        m_lastReported = m_lastUploaded = false;
        reporting = m_reporting;
    }
    if (packed != 1) {
        DebugLog("PackAndReport: zip %s failed", archive.c_str());
        return;
    }
    if (!reporting) return;
    bool reported = ReportResult(0, token);
    bool uploaded = UploadLog(token, archive.c_str());
    std::lock_guard lock(m_lock);
    m_lastReported = reported;
    m_lastUploaded = uploaded;
}

bool CReportingScript::ReportResult(int32_t flowIndex, const char* token) {
    const auto& flows = Flows();
    if (flowIndex < 0 || static_cast<size_t>(flowIndex) >= flows.size()) return false;
    std::string json;
    {
        // The counts are final once the last thread has ended; the lock keeps a
        // late caller honest.
        std::lock_guard lock(CountLock());
        json = apirun::BuildCountDataReport(flows[static_cast<size_t>(flowIndex)], GetStartTime(),
                                            token != nullptr ? token : "");
    }
    std::string body(Utf8Prefix(apirun::SystemToUtf8(json), kReportUtf8Max));
    std::string url = ReportHost() + kReportPath;

    std::vector<char> answer(kAnswerSize, '\0');
    int32_t answerLen = kAnswerSize - 1;
    CHttpDownload request;
    int32_t rc = request.PostRequest(url.c_str(), body.c_str(), static_cast<int32_t>(body.size()), nullptr,
                                     answer.data(), answerLen);
    answer[kAnswerSize - 1] = '\0';
    std::string utf8Answer(answer.data());
    if (rc != kHttpOk || utf8Answer.empty()) {
        DebugLog("ReportResult: %s not sent (0x%08x, status %d)", url.c_str(), static_cast<unsigned>(rc),
                 request.GetStatusCode());
        return false;
    }
    std::string text = AnswerToAnsi(utf8Answer);
    if (apirun::ReportAccepted(text)) return true;
    Show(text, "上报返回");
    return false;
}

bool CReportingScript::UploadLog(const char* token, const char* archivePath) {
    if (archivePath == nullptr) return false;
    std::string url = ReportHost() + kUploadLogPath;
    CGetHttpData upload(url);
    std::string reply;
    int rc = upload.UploadLogFile(token != nullptr ? token : "", archivePath, reply);
    if (rc != 0) {
        DebugLog("UploadLog: %s not sent (%d)", url.c_str(), rc);
        return false;
    }
    std::string text = AnswerToAnsi(reply);
    if (text.size() > kUploadAnsiMax) text.resize(kUploadAnsiMax);
    apirun::UploadAnswer parsed = apirun::ParseUploadAnswer(text);
    if (parsed.retcode == 0 && parsed.message == Utf8Literal("上传成功")) return true;
    Show(parsed.message, "失败");
    return false;
}
