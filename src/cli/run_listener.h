#pragma once
// The command's listener: every call goes on to the runner (which keeps its
// lists and the result file exactly as the page does) and is then measured.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "apitest/qvscript_interfaces.h"
#include "apitest/runner/runner_host.h"
#include "cli/run_stats.h"

class CApiRunner;

class CCliRunListener : public IRunStateNotify {
  public:
    CCliRunListener(CApiRunner& runner, CRunStats& stats) : m_runner(runner), m_stats(stats) {}

    void OnLog(int32_t flags, const char* text) override;
    void OnShowFlow(const _SFlow& flow) override;
    void OnShowStep(const _SStep& step) override;
    void OnShowKeyValue(const _SKeyValue& pair) override;
    void OnThreadEnd(int32_t flowId, int32_t status, int64_t totalMs) override;
    void OnCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) override;
    bool OnLoadScript(const char* path, const char* text) override;
    bool OnTestControl(int32_t mode) override;

    int64_t Calls() const { return m_calls; }
    int64_t ThreadsEnded() const { return m_threadsEnded; }
    // When the last thread's end arrived (the epoch before).
    std::chrono::steady_clock::time_point LastThreadEnd() const { return m_lastEnd.load(); }
    // The engine's run-log texts (load errors), UTF-8.
    std::vector<std::string> RunLogTexts();
    // Lock held while the statistics are read.
    std::mutex& StatsLock() { return m_lock; }

  private:
    CApiRunner& m_runner;
    CRunStats& m_stats;
    std::mutex m_lock;
    std::vector<std::string> m_runLog;
    std::atomic<int64_t> m_calls{0};
    std::atomic<int64_t> m_threadsEnded{0};
    std::atomic<std::chrono::steady_clock::time_point> m_lastEnd{};
};

// The owner's side for the command: the main thread serves the run's end while
// it waits, and message boxes become lines on standard error.
class CCliRunnerHost : public CQueuedRunnerHost {
  public:
    void ShowMessage(const std::string& text, const std::string& caption) override;
    std::vector<std::string> Shown();

  private:
    std::mutex m_lock;
    std::vector<std::string> m_shown;
};
