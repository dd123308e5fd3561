#pragma once
// The service's requests: JSON envelopes posted to "/Auto/Service" (and "/Auto/ravlin"),
// replies read by the quote scan, result zips uploaded as multipart forms.
#include <json/value.h>

#include <string>
#include <vector>

#include "service/request.h"

// The login data of the program: filled by the login window and the login reply,
// copied by each device worker when it starts. Texts are held cut to their field widths.
struct LoginData {
    std::string userName;  // 32-byte field
    std::string password;  // 32-byte field
    std::string token;     // 128-byte field
    int uid = 0;
};
LoginData GetLoginData();
void SetLoginUser(const std::string& userName, const std::string& password);
void SetLoginToken(const std::string& token, int uid);

// The tool version text ("%d.%d.%d.%d" of the program, empty if it has none; 32-byte
// field), set by the login thread just before the login request.
std::string GetToolVersionText();
void SetToolVersionText(const std::string& version);

// One device of a heartBeat report (a copy of the device record's reported fields).
struct HeartBeatDevice {
    std::string imei;
    std::string brandName;
    std::string deviceName;
    std::string sysVersion;
    int lineType = 2;  // 3 busy, 2 idle
};

// Upload types of UpZipFileRequest.
enum ZipUploadType { kZipTestLog = 0, kZipMonkeyLog = 1, kZipRavlinLog = 2, kZipRavlinFail = 3 };

// Body text as the service expects it: jsoncpp's styled writer (members in name order,
// three-space indent, " : ", final line feed).
std::string StyledJson(const Json::Value& value);

// One object may serve many threads at once: after the host is set, every request
// keeps its state on its own call. After a failed request, LastServiceOutcome()
// (service/service_outcome.h) tells on the calling thread what went wrong.
class CServiceRequest {
  public:
    CServiceRequest() = default;
    // serviceHost: "name" or "name:port", as the setting holds it.
    explicit CServiceRequest(const std::string& serviceHost) { SetServiceHost(serviceHost); }
    // An object for the service host of the settings ("serviceHost" of start.conf).
    static CServiceRequest FromSettings();

    // Set once, before the object is shared between threads.
    void SetServiceHost(const std::string& serviceHost);
    const std::string& ServiceHost() const { return m_serviceHost; }
    // "http://" + service host + path.
    std::string EndpointUrl(const std::string& path) const;

    // "login" with the program-wide user name, password and tool version; stores token
    // and uid of the reply. 0 exactly when "retcode" is 0 and the token, if any, is whole
    // printable ASCII; a malformed one is not stored and fails the login (Refused, with
    // what is wrong with it as the message).
    int LoginRequest() const;
    // "update_version"; platform 1 the program ("/Auto/Service"), else the companion app
    // ("/Auto/ravlin"). 0 exactly when the reply's "platform" is the one asked for.
    int UpdateVersionRequest(int platform, std::string& version, std::string& fileUrl) const;
    // "assign_task" with the caller's finished body (blanks appended); reply converted
    // into reply. -1 only when the transport failed.
    int CompareDeviceTaskListRequest(const std::string& body, std::string& reply) const;
    // "heartBeat" of the report list; "params" null when it is empty. -1 only when the
    // transport failed.
    int UpDeviceStateRequest(const std::string& token, const std::vector<HeartBeatDevice>& devices,
                             std::string& reply) const;
    // "draw_task": 0 exactly when "message" says the task was drawn.
    int ReceiveTask(const std::string& token, const std::string& taskId, const std::string& imei) const;
    // "submit_task": 0 exactly when "retcode" is 0.
    int SubmitTask(const std::string& token, const std::string& taskId, const std::string& imei) const;
    // The caller's finished body without the blanks; a successful (2xx) reply without
    // "retcode" counts 0. Every other failure to show that the result was taken is -1.
    int UpTestResult(const std::string& body) const;
    // As UpTestResult, reading only the first 1,023 bytes of the reply.
    int UpRavlinResult(const std::string& body) const;
    // Uploads a zip to "/Auto/Service/<upload word>". 0 when "retcode" is 0; -1 a failed
    // upload or reply; -2 no connection (also for an unknown type).
    int UpZipFileRequest(const std::string& zipPath, int type) const;
    // "result_known", asked only for a kept file whose earlier send was cut
    // short: does the service hold the record (type and guid) or the upload
    // (upload type, the file's name and size) already? 1 yes, 0 no, -1 cannot
    // tell (no answer, or a service that does not know the question).
    int ResultKnown(const std::string& type, const std::string& guid) const;
    int UploadKnown(int uploadType, const std::string& fileName, long long size) const;

  private:
    // Posts body (blanks appended here) to path; the reply body converted to the code page
    // and cut to replyBuffer - 1 bytes, status the answer's status code, raw the body as it
    // came. false when the transport failed.
    bool PostJson(const std::string& path, const std::string& body, std::string& reply,
                  std::size_t replyBuffer, int* status = nullptr, std::string* raw = nullptr) const;
    // UpTestResult and UpRavlinResult.
    int PostResult(const std::string& body, std::size_t replyBuffer) const;
    int AskKnown(const Json::Value& params) const;

    std::string m_serviceHost;
    Request m_request;
};

// The program-wide request object; its service host is set once at start-up.
extern CServiceRequest m_httpReq;

// Once at start-up, after the settings file is located and before any thread uses
// m_httpReq: takes the service host from the settings and sets up libcurl.
void InitServiceClient();
