#pragma once
// CQVScript: the built-in script engine. Loads a script, shares the maximum
// thread count among its flows, prepares one waiting thread per allotted slot,
// releases them together on the start signal and reports every call and every
// thread's end to the listener.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "apitest/qvscript_interfaces.h"

class CHttpDownload;

inline constexpr int32_t kMaxThreadLimit = 4000;
// Each worker reserves this much stack, so that thousands fit in one process.
inline constexpr size_t kWorkerStackSize = 64 * 1024;

// The allotment of each flow's requested count under the maximum (0 for a flow asking 0 or less).
std::vector<int32_t> ShareThreads(const std::vector<int32_t>& requested, int32_t maximum);

class CQVScript : public IQVScript {
  public:
    CQVScript();
    // Stops waiting threads and waits for every worker of this engine to end. A derived
    // engine calls EndWorkers in its own destructor: its workers reach it through virtual
    // operations, which must not meet a half-destroyed object.
    ~CQVScript() override;
    CQVScript(const CQVScript&) = delete;
    CQVScript& operator=(const CQVScript&) = delete;

    bool SetScriptFile(const char* path) override;
    const char* GetScriptFile() override { return m_scriptFile; }
    bool ResetScript() override;
    bool SetScript(const char* text) override;
    void SetAuxFile(const char* path) override;
    const char* GetAuxFile() override { return m_auxFile; }
    void SetUserData(int32_t data) override { m_userData = data; }
    int32_t GetUserData() override { return m_userData; }
    void SetMaxThread(int32_t count) override;
    int32_t GetMaxThread() override { return m_maxThread; }
    _STime GetStartTime() override { return m_startTime; }
    void SetRunStateNotify(IRunStateNotify* notify) override;
    void ShowScript() override;
    void ShowFlow(int32_t flowId) override;
    const char* GetFlowDefaultKV(int32_t flowIndex, const char* key) override;
    void TestControl(int32_t mode) override;
    int32_t GetThreadCount() override;
    bool RunFlow(int32_t flowIndex, std::vector<_SUrlRet>& results, int64_t& totalMs) override;
    void NotifyLog(int32_t flags, const char* text) override;
    void NotifyFlowEnd(int32_t flowId, int32_t status, int64_t totalMs) override;
    void NotifyCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) override;
    // Packing and reporting belong to the results module, which derives from this
    // class and overrides these three; here they do nothing and fail.
    void PackAndReport(const char16_t* resultFile, const char* token) override;
    bool ReportResult(int32_t flowIndex, const char* token) override;
    bool UploadLog(const char* token, const char* archivePath) override;

    // Ends every worker and returns once each has ended: waiting ones at once, running ones
    // at their call in hand, which is cancelled, and their later steps are not run. Calls
    // finished before are reported as usual, the cancelled one is not.
    void EndWorkers();

    // Read access for the results module and tests. Not locked: the flows must
    // not change while threads run; the status counts change under CountLock().
    const std::vector<_SFlow>& Flows() const { return m_flows; }
    std::recursive_mutex& CountLock() { return m_countLock; }
    // The thread records of the last preparation (a copy, taken under the thread lock).
    std::vector<_STestRunParam> RunParams();
    // The thread index of the calling thread when it is a worker of a built-in engine
    // (listener calls arrive on the workers), else -1.
    static int32_t CurrentWorkerIndex();

    // Creates a worker thread with pthread_create's arguments and result. Replaceable so
    // that a process short of threads can be stood for; pthread_create by default.
    using ThreadStarter = std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>;
    void SetThreadStarter(ThreadStarter starter);

    // Off by default. On, each thread takes its flow's first request, connection and all,
    // as far as its first byte while the threads are prepared, so that the start signal
    // only sends: the first calls' times then leave the connects out. Set before preparing.
    void SetPreConnect(bool on) { m_preConnect = on; }
    bool PreConnect() const { return m_preConnect; }
    // Threads of the last preparation whose first request waited, connected, for the start.
    int32_t PreConnectedThreads() const { return m_preConnected; }

    // The nice value workers take when they start (0: the creating thread's). A window
    // sets it so that thousands of woken workers cannot keep its thread from a
    // processor. Set before preparing.
    void SetWorkerNice(int nice) { m_workerNice = nice; }

  private:
    struct ThreadStart;
    struct StartGate;
    struct Generation;
    static void* StartTestThread(void* param);
    static bool AtSendGate(void* gate);
    // Reports the worker waiting and waits for the signal; true for run.
    bool ReadyAndWait(ThreadStart& start);
    int StartThread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg);
    // Sets start.ready once the thread has reported itself waiting.
    void RunThread(ThreadStart& start);
    bool Load(const char* source, bool fromFile);
    void Prepare();
    void Signal(bool run, bool stop);
    // Waits until the run or stop flag is set; true for run.
    bool WaitForSignal();
    void EndEarlierWorkers();
    // Joins the threads of earlier preparations that run on the engine's stacks.
    void JoinEarlierGenerations();
    // Gives a prepared generation its reaper and keeps it until it is joined.
    void KeepGeneration(std::unique_ptr<Generation> generation);
    // Makes one worker; with a generation, on a stack of its own, joinable.
    int StartWorker(Generation* generation, const pthread_attr_t& detached, ThreadStart* start);
    // Called once by every worker when it waits for the signal (or ends before).
    void WorkerReady();

    int32_t m_userData = 0;
    char m_scriptFile[256] = {};
    char m_auxFile[256] = {};
    _STime m_startTime;
    std::vector<_SFlow> m_flows;
    IRunStateNotify* m_notifyRunState = nullptr;
    // Changed under the thread lock; read without it, so that a listener busy with the
    // last thread's end (which holds the lock) never blocks a caller asking for the count.
    std::atomic<int32_t> m_runningCount{0};
    std::atomic<int32_t> m_maxThread{kMaxThreadLimit};
    std::vector<_STestRunParam> m_runParams;
    std::atomic<uint8_t> m_runFlag{0};
    std::atomic<uint8_t> m_stopFlag{0};
    // Set while EndWorkers waits: the workers' requests end and no further step is run.
    std::atomic<bool> m_ending{false};
    // Recursive like the critical sections they stand for: the listener may call back in.
    std::recursive_mutex m_threadLock;
    std::recursive_mutex m_countLock;

    // Start signal: bumped and woken (futex) on every run or stop, so all waiting threads go at once.
    alignas(4) int32_t m_signalWord = 0;
    // Workers of this engine not yet ended, so that it outlives them.
    std::mutex m_liveLock;
    std::condition_variable m_liveDone;
    int32_t m_liveWorkers = 0;
    // Workers of the preparation in hand not yet waiting for the signal.
    int32_t m_unreadyWorkers = 0;
    ThreadStarter m_threadStarter;
    // Preparations whose workers run on stacks of the engine's, until they are joined.
    std::mutex m_generationLock;
    std::vector<std::unique_ptr<Generation>> m_generations;
    int m_workerNice = 0;
    std::atomic<bool> m_preConnect{false};
    std::atomic<int32_t> m_preConnected{0};
};
