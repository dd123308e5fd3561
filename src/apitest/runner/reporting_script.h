#pragma once
// The built-in engine with its run's end: packing the result file, reporting
// the first flow's counts to "/auto/apitest" and uploading the archive to
// "/auto/apitest/uploadLog".
#include <mutex>
#include <string>

#include "apitest/qvscript.h"
#include "apitest/runner/runner_host.h"

inline constexpr char kReportPath[] = "/auto/apitest";
inline constexpr char kUploadLogPath[] = "/auto/apitest/uploadLog";

class CReportingScript : public CQVScript {
  public:
    // host: the API-test service ("name[:port]", with or without "http://"); empty
    // reads the setting "apiTestHost" when a report is made. messages may be null (nothing shown).
    explicit CReportingScript(IRunnerMessages* messages = nullptr, std::string host = {});
    // The workers end before this part goes away.
    ~CReportingScript() override;
    CReportingScript(const CReportingScript&) = delete;
    CReportingScript& operator=(const CReportingScript&) = delete;

    void SetMessages(IRunnerMessages* messages);
    void SetReportHost(std::string host);
    // "http://name[:port]" the report and the upload go to.
    std::string ReportHost();

    void PackAndReport(const char16_t* resultFile, const char* token) override;
    bool ReportResult(int32_t flowIndex, const char* token) override;
    bool UploadLog(const char* token, const char* archivePath) override;

    // The archive of the last PackAndReport; empty when packing failed.
    std::string LastArchive();
    // Off: PackAndReport only packs (a command-line run without a report). On by default.
    void SetReporting(bool on);
    // Whether the last PackAndReport's report and upload were accepted.
    bool LastReportAccepted();
    bool LastUploadAccepted();

  private:
    void Show(const std::string& ansiText, const char* caption);

    std::mutex m_lock;
    IRunnerMessages* m_messages;
    std::string m_host;
    std::string m_lastArchive;
    bool m_reporting = true;
    bool m_lastReported = false;
    bool m_lastUploaded = false;
};
