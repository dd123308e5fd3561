#pragma once
// The per-phone test worker: for every package meant for its slot it runs the
// rounds of install, start, companion run, monkey run, dwell and uninstall,
// posts every step to the page and reports the results to the service.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "adaptation/page_messages.h"
#include "adaptation/ravlin_report.h"
#include "adaptation/run_plan.h"
#include "bridge/records.h"
#include "service/service_request.h"

class AdbCommand;
class CEvidenceKeeper;
class CTestResults;

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of a random (version 4) GUID.
std::string MakeGuidText();

// Rounds of a network task: its "runNumber" when that is a positive number,
// else fallback (the "testTimes" setting).
int NetTaskRounds(const NetTask& task, int fallback);

// The text of a state code and the record fields it sets (message 1128/1139).
struct StateCodeInfo {
    int msgType = 0;
    int column = 0;
    const char* text = "";  // UTF-8; converted to the code page when posted
};
// False for a code the worker never posts.
bool LookupStateCode(int code, StateCodeInfo& info);

class CMainTestPhone {
  public:
    explicit CMainTestPhone(WorkerContext context);
    ~CMainTestPhone();
    CMainTestPhone(const CMainTestPhone&) = delete;
    CMainTestPhone& operator=(const CMainTestPhone&) = delete;

    // Prepares the worker for a slot (runMode 1 local run or companion phase,
    // 0 network run). Returns 0.
    int InitData(int slot, int runMode);
    // The slot's whole test; returns 0 when it ends (also when stopped).
    int Working();
    // The companion-install phase of a slot: reinstall, start, read the IMEI. 0.
    int RunRavlinApp(int slot);
    // The companion-install result RunRavlinApp left (the page carries it to the
    // slot's test worker through WorkerContext::ravlinSaved).
    const RavlinInstallRecord& RavlinSaved() const { return m_ravlinSaved; }

    // 0 when at least one queued network task is meant for this slot's phone.
    int StartCheckNetTaskData();
    void PostStateMsg(int code);
    // The same with a text of the worker's own for the code's column (UTF-8).
    void PostStateMsg(int code, const char* text);
    void PostRavlinStateMsg(int code);

    // Companion and monkey logs of the current package: pull, zip, send, count.
    void RavlinMonkeyReport();
    // The failure report (command outputs of every failed step). 0.
    int FailLogAndCountResult();
    // Builds the package's result record and hands it to the result files.
    int CountTestData(int runOK, int installOK, int uninstallOK, int pass);

    // ---- Read by tests and the reports ----
    int Slot() const { return m_index; }
    const std::string& Guid() const { return m_guid; }
    int TestTimes() const { return m_testTimes; }

  private:
    bool Stopped() const { return m_context.stop.stop_requested(); }
    // A wait through the clock; false when the worker was asked to stop.
    bool Wait(std::int64_t ms) const;
    void Post(int message, int code, const char* text = nullptr);
    // What monkey's log of the round says of its run so far.
    outcome::StageOutcome MonkeyOutcome(int round) const;
    // The cause of a crash the evidence cut from the start's log in this round ("" when none).
    outcome::StageOutcome StartCrash(int round) const;
    // One round of the current package; false when the worker was stopped.
    bool RunRound(int pass, int round, int& installOK, int& runOK, int& uninstallOK);
    int WorkPasses();
    // Hands the current package's rounds (and their evidence) to the context's observer, if any.
    void NotifyRounds();
    // logfile/{slot+1}_{pass+1}_{round+1}_{step}.txt and the round's monkey log.
    std::string StepLogPath(int pass, int round, int step) const;
    std::string MonkeyLogPath(int round) const;
    int RavlinPhase(int slot);
    // Sends (install failed) or removes the companion install log.
    void FinishCompanionLog();
    // Saves a statistics or failure report, sends it once, keeps it unless taken.
    int KeepAndSend(const std::string& body, const std::function<int(const std::string&)>& send);

    WorkerContext m_context;
    std::unique_ptr<AdbCommand> m_pAdb;
    std::unique_ptr<CTestResults> m_results;
    std::unique_ptr<CEvidenceKeeper> m_evidence;  // null: evidence off
    CServiceRequest m_httpReq;

    int m_runMode = 0;
    int m_index = 0;
    int m_taskRow = 0;
    int m_round = 0;
    std::string m_apkName;
    std::vector<APP_STRUCT> m_currentApkInfo;
    int m_taskCount = 0;
    int m_testTimes = 0;
    int m_spaceTime = 0;
    int m_runTime = 0;

    std::u16string m_apkPath;  // file of the current package
    std::string m_sha1;
    int m_taskKind = 0;
    std::string m_token;
    std::string m_taskId;
    std::string m_pkgTitle;
    std::string m_guid;
    std::string m_ravlinLogName;
    std::string m_deviceId;
    int m_netTaskNum = 0;
    std::vector<int> m_netTaskIdx;
    int m_netNum = 0;
    int m_localNum = 0;
    int m_netNext = 0;
    int m_localNext = 0;
    int m_netCur = 0;

    // Per-round results and outputs, one entry per round of the current package.
    PackageRounds m_rounds;

    RavlinInstallRecord m_ravlinCur{};
    RavlinInstallRecord m_ravlinSaved{};
};
