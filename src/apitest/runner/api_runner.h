#pragma once
// CApiRunner: the API runner page's logic without a window. It owns the engine
// and the manager (plug-in or built-in), implements the listener, keeps the
// page's four lists and its status line, appends every call to
// result/testresult.txt and, at the run's end, has the engine pack, report and
// upload on a thread of its own (their message boxes go to the owner). A window shows its lists; the
// command-line tool drives it the same way (Load, Prepare, Start, WaitForEnd).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apitest/qvscript_interfaces.h"
#include "apitest/runner/runner_host.h"
#include "apitest/runner/runner_models.h"

class CReportingScript;
class CScriptEngines;

class CApiRunner : public IRunStateNotify {
  public:
    // reportHost: the API-test service ("host:port", "http://" optional); empty reads the
    // setting "apiTestHost" at report time. host must outlive the runner.
    explicit CApiRunner(IRunnerHost& host, const std::string& reportHost = {});
    ~CApiRunner() override;
    CApiRunner(const CApiRunner&) = delete;
    CApiRunner& operator=(const CApiRunner&) = delete;

    IQVScript& Engine() const;
    IQVScriptMan& Manager() const;
    bool EngineFromPlugin() const;
    // The built-in engine (with its report host and last archive); null with a plug-in.
    CReportingScript* BuiltinEngine() const;

    // The login token sent with the report and the upload.
    void SetToken(const std::string& token);

    // Page actions. Load: the maximum thread count, then the script (its flows
    // shown); false with the page's message when the file does not exist.
    bool Load(const std::string& path, int32_t maxThreads);
    // Auto test: every "*.xml" of folder is queued with the manager; the number queued.
    int32_t LoadAutoFolder(const std::string& folder, int32_t maxThreads);
    // Clears the results and prepares the loaded flows' threads; false (with the
    // page's message) when no flow is shown.
    bool Prepare();
    // The same, but the threads are made on a thread of the runner's, which
    // also gives them the start, and this returns at once: a window's thread
    // never waits while thousands of threads start or wake. The status line
    // says how many started; PrepareReady() tells when.
    bool PrepareInBackground();
    // No preparation is under way.
    bool PrepareReady() const;
    // Starts the prepared threads; false (status line) when none are prepared.
    // After PrepareInBackground the start is handed to the runner's thread and
    // given as soon as every thread waits.
    bool Start();
    // How long, nominally, a start wave lasts at most.
    static constexpr int64_t kStartWaveMs = 1000;
    // From a start until every started thread has ended or kStartWaveMs have
    // passed: thousands of threads wake and take the processors, and a window
    // that paints meanwhile is preempted mid-paint or waits for a lock one of
    // them holds. A window holds its refreshes while this is true.
    bool StartWaveUnderWay() const;

    // A row of the flows list was selected: its steps and default values are shown.
    void SelectFlow(int32_t row);

    // Waits until the run's end has been handled (packed, reported, uploaded,
    // script renamed) or the nominal time-out passes; true when it has. Called
    // on the owner's thread, it runs the work sent there meanwhile.
    bool WaitForEnd(int64_t timeoutMs, std::stop_token stop = {});

    // Copies of the lists and texts (UTF-8) for showing them.
    std::vector<apirun::FlowRow> FlowRows() const;
    std::vector<apirun::StepRow> StepRows() const;
    std::vector<apirun::KeyValueRow> KeyValueRows() const;
    std::vector<apirun::ResultRow> ResultRows() const;
    std::string StatusLine() const;
    bool PrepareEnabled() const;

    // What a window shows, for the kChanged* bits asked, in one copy.
    struct View {
        std::vector<apirun::FlowRow> flows;
        std::vector<apirun::StepRow> steps;
        std::vector<apirun::KeyValueRow> keyValues;
        // Result rows the viewer has not seen (after a clear: all), newest first;
        // the list then holds resultCount rows.
        std::vector<apirun::ResultRow> newResults;
        bool resultsCleared = false;
        size_t resultCount = 0;
        uint64_t resultsPushed = 0;
        uint64_t resultClears = 0;
        std::string status;
        bool prepareEnabled = true;
    };
    // Fills view only when the page's lock is free at once: a window's thread never
    // waits behind the run's threads (it tries again a frame later). seenPushed and
    // seenClears: the resultsPushed and resultClears of the view shown last.
    bool TryView(uint32_t what, uint64_t seenPushed, uint64_t seenClears, View& view) const;
    // result/testresult.txt under the program folder (made on first use).
    std::string ResultFile();

    // IRunStateNotify.
    void OnLog(int32_t flags, const char* text) override;
    void OnShowFlow(const _SFlow& flow) override;
    void OnShowStep(const _SStep& step) override;
    void OnShowKeyValue(const _SKeyValue& pair) override;
    void OnThreadEnd(int32_t flowId, int32_t status, int64_t totalMs) override;
    void OnCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) override;
    bool OnLoadScript(const char* path, const char* text) override;
    bool OnTestControl(int32_t mode) override;

  private:
    // The run's end (message 1124): pack, report and upload.
    void OnRunEnded();
    void RunEnded();
    void EndRun();
    void SignalEnd();
    void SetStatus(const std::string& utf8);
    void ClearFlows();
    // Flows shown, counters back to 0 and the threads prepared; false without flows.
    bool PrepareShownFlows();
    bool ResetShownFlows();
    bool CheckFlowsForPrepare();
    bool StartPrepared();
    // The engine's start, with the start wave marked.
    void GiveStart();
    // The runner's thread of PrepareInBackground: prepares, then starts when asked.
    void ControlRun();
    // Ends that thread without a start (after its preparation): the engine is
    // not touched by two threads at once.
    void StopControl();
    // Packing, report and upload on a thread of their own, with a full stack.
    void HandleRunEnd();
    std::string ResultFileLocked();
    // Appends one line to the result file, kept open from the run's first call to its end.
    void AppendResultLocked(const std::string& line);
    void CloseResultLocked();
    std::string Token() const;

    IRunnerHost& m_host;
    std::unique_ptr<CScriptEngines> m_engines;

    // The page's lock: lists, status line and the result file.
    mutable std::mutex m_lock;
    apirun::FlowRows m_flows;
    std::vector<apirun::StepRow> m_steps;
    std::vector<apirun::KeyValueRow> m_keyValues;
    apirun::ResultRows m_results;
    std::string m_status;
    bool m_prepareEnabled = true;
    int32_t m_lastFlowRow = -1;
    std::string m_resultFile;
    int m_resultFd = -1;
    std::string m_token;

    // The thread of PrepareInBackground and what it is asked to do.
    mutable std::mutex m_prepareLock;
    std::condition_variable m_controlCv;
    std::thread m_control;
    bool m_prepareRunning = false;
    bool m_controlWaiting = false;
    bool m_startPending = false;
    bool m_cancelControl = false;

    // The start wave: its nominal start (-1: none under way), the threads
    // started and those ended since.
    std::atomic<int64_t> m_waveStartedMs{-1};
    std::atomic<int32_t> m_waveThreads{0};
    std::atomic<int32_t> m_waveEnded{0};

    std::mutex m_endLock;
    std::condition_variable_any m_endCv;
    bool m_runEnded = false;
    // Set when the runner goes away; with the count of run ends being handled,
    // so that neither waits for the other.
    std::atomic<bool> m_closing{false};
    std::atomic<int32_t> m_endsInProgress{0};
};
