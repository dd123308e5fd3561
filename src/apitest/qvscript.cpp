#include "apitest/qvscript.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "apitest/http_download.h"
#include "apitest/script_loader.h"
#include "apitest/script_text.h"
#include "apitest/worker_stacks.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "platform/fd_table.h"
#include "platform/thread_priority.h"

namespace {

constexpr size_t kUrlTextSize = 512;
constexpr size_t kAnswerSize = 1280;
// The nice value of a worker released at its send gate.
constexpr int kReleasedNice = 10;
constexpr char kLoadFailed[] = "qv: load script file is fail!";

// Sanitizer builds need far deeper stacks than the product's workers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 16 * kWorkerStackSize;
#else
constexpr size_t kStackSize = kWorkerStackSize;
#endif

std::atomic<int> g_createFailures{0};

// Address space the workers cannot take while they are made: given back once they all
// wait, so that when they used up what the process may have, the preparing thread can
// still log, count and start the run (without it, its first string could end the process).
constexpr size_t kPrepareHeadroom = 8u << 20;

class AddressReserve {
  public:
    explicit AddressReserve(size_t size)
        : m_size(size),
          m_at(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~AddressReserve() { Release(); }
    AddressReserve(const AddressReserve&) = delete;
    AddressReserve& operator=(const AddressReserve&) = delete;
    void Release() {
        if (m_at != MAP_FAILED) munmap(m_at, m_size);
        m_at = MAP_FAILED;
    }

  private:
    size_t m_size;
    void* m_at;
};

// The engine whose worker the calling thread is, if any.
thread_local const CQVScript* t_workerOf = nullptr;
thread_local int32_t t_workerIndex = -1;

// The worker's request object, made (and possibly connected) before the start signal;
// its first flow run takes it.
thread_local CHttpDownload* t_workerHttp = nullptr;

// The worker's first request waiting at its send gate for the start signal, if it does.
thread_local void* t_workerGate = nullptr;

// A step's URL (with its query) and body, markers replaced.
struct StepTexts {
    char url[kUrlTextSize] = {};
    char hparam[kStepTextSize] = {};
};

// The worker's first step, with its request made ready on the worker's request object
// before the start signal (nothing is picked before it, so its texts are the same then).
thread_local const StepTexts* t_workerFirst = nullptr;

// Every text is substituted while the buffer still holds the previous answer.
void MakeStepTexts(const _SStep& step, std::vector<_SKeyValue>& picked, const char* answer, StepTexts& out) {
    char param[kStepTextSize] = {};
    CopyField(out.url, step.page);
    ReplaceMarkers(out.url, sizeof out.url, kRunMarker, picked, answer);
    CopyField(param, step.param);
    ReplaceMarkers(param, sizeof param, kRunMarker, picked, answer);
    CopyField(out.hparam, step.hparam);
    ReplaceMarkers(out.hparam, sizeof out.hparam, kRunMarker, picked, answer);
    if (param[0] != '\0') CopyField(out.url, std::string(out.url) + "?" + param);
}

// Makes the first step's request ready on http; false when the flow has no step.
bool PrepareFirstStep(const std::vector<_SFlow>& flows, int32_t flowIndex, CHttpDownload& http,
                      StepTexts& texts) {
    if (flowIndex < 0 || static_cast<size_t>(flowIndex) >= flows.size()) return false;
    const _SFlow& flow = flows[static_cast<size_t>(flowIndex)];
    if (flow.steps.empty()) return false;
    char answer[1] = {};
    std::vector<_SKeyValue> picked;
    MakeStepTexts(flow.steps.front(), picked, answer, texts);
    http.PrepareRequest(texts.url, texts.hparam, static_cast<int32_t>(std::strlen(texts.hparam)), nullptr);
    return true;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The run log takes a format; the message goes in as literal text.
void LogRun(const std::string& message) {
    std::u16string wide = AnsiToWide(message);
    std::u16string escaped;
    for (char16_t c : wide) {
        escaped += c;
        if (c == u'%') escaped += u'%';
    }
    RunLog(escaped.c_str());
}

void FutexWake(int32_t* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void FutexWait(int32_t* word, int32_t expected, std::chrono::microseconds timeout) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    ts.tv_nsec = static_cast<long>(timeout.count() % 1000000) * 1000;
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

}  // namespace

std::vector<int32_t> ShareThreads(const std::vector<int32_t>& requested, int32_t maximum) {
    std::vector<int32_t> allotted(requested.size(), 0);
    std::vector<size_t> open;
    int64_t sum = 0;
    for (size_t i = 0; i < requested.size(); ++i) {
        if (requested[i] <= 0) continue;
        open.push_back(i);
        sum += requested[i];
    }
    int64_t left = maximum > 0 ? maximum : 0;
    if (sum <= left) {
        for (size_t i : open) allotted[i] = requested[i];
        return allotted;
    }
    while (!open.empty()) {
        int64_t share = left / static_cast<int64_t>(open.size());
        std::vector<size_t> still;
        for (size_t i : open) {
            if (requested[i] <= share) {
                allotted[i] = requested[i];
                left -= requested[i];
            } else {
                still.push_back(i);
            }
        }
        if (still.size() == open.size()) {
            // Nobody fitted: the rest share equally; the remainder goes to no one.
            for (size_t i : still) allotted[i] = static_cast<int32_t>(share);
            break;
        }
        open = std::move(still);
    }
    return allotted;
}

struct CQVScript::ThreadStart {
    int32_t index;
    CQVScript* engine;
    // The thread's flow, copied here so that a starting thread need not wait for the
    // thread lock, which the preparing thread holds while it creates the next ones.
    int32_t flowId = 0;
    int32_t flowIndex = 0;
    bool ready = false;
};

// One preparation's workers on stacks of the engine's: they are joinable, and a reaper
// joins them once every worker of the engine has ended, then gives the stacks back.
struct CQVScript::Generation {
    std::unique_ptr<CWorkerStacks> stacks;
    std::vector<pthread_t> threads;
    std::thread reaper;

    void JoinAll() {
        for (pthread_t thread : threads) pthread_join(thread, nullptr);
        threads.clear();
        stacks.reset();
    }
};

// A worker whose first request goes, over the connection opened ahead, as far as its
// first byte and waits there for the start signal: released, it only sends.
struct CQVScript::StartGate {
    CQVScript* engine = nullptr;
    ThreadStart* start = nullptr;
    bool reached = false;  // the request got as far as sending
    bool waited = false;
    bool released = false;  // the start signal came, not a stop
    _STime stamp;           // when it was released: the call's start
    int64_t stampMs = 0;

    bool Wait() {
        if (!waited) {
            waited = true;
            released = engine->ReadyAndWait(*start);
        }
        return released;
    }
};

bool CQVScript::AtSendGate(void* context) {
    auto* gate = static_cast<StartGate*>(context);
    gate->reached = true;
    ++gate->engine->m_preConnected;
    if (!gate->Wait()) return false;
    gate->stamp = LocalTimeNow(&gate->stampMs);
    // Released, this thread makes way for those not yet released: its answer can wait the
    // moment they take to send, and the sends then go out together.
    plat::LowerThreadPriority(kReleasedNice);
    return true;
}

bool CQVScript::ReadyAndWait(ThreadStart& start) {
    start.ready = true;
    WorkerReady();
    return WaitForSignal();
}

CQVScript::CQVScript() {
    ResetScript();
}

CQVScript::~CQVScript() {
    EndEarlierWorkers();
}

void CQVScript::EndWorkers() {
    m_ending = true;
    EndEarlierWorkers();
    m_ending = false;
}

bool CQVScript::SetScriptFile(const char* path) {
    if (path == nullptr) {
        LogRun("SetScriptFile error!(NULL == lpFile)");
        return false;
    }
    if (!PathExists(path)) {
        LogRun(Format("SetScriptFile error! Not Find file ==> %s", path));
        return false;
    }
    CopyField(m_scriptFile, path);
    return Load(path, true);
}

bool CQVScript::ResetScript() {
    EndEarlierWorkers();
    m_scriptFile[0] = '\0';
    {
        std::lock_guard lock(m_threadLock);
        m_runParams.clear();
    }
    m_startTime = _STime{};
    m_flows.clear();
    return true;
}

bool CQVScript::SetScript(const char* text) {
    if (text == nullptr) {
        LogRun("SetScript error!(NULL == lpBuf)");
        return false;
    }
    return Load(text, false);
}

bool CQVScript::Load(const char* source, bool fromFile) {
    // Threads of an earlier preparation read the flows: let them end first.
    EndEarlierWorkers();
    ScriptLoad result = LoadScript(source, fromFile, m_startTime, m_flows);
    if (result == ScriptLoad::kParseFailed) NotifyLog(kLogRunLog, kLoadFailed);
    return result == ScriptLoad::kLoaded;
}

void CQVScript::SetAuxFile(const char* path) {
    if (path != nullptr && PathExists(path)) CopyField(m_auxFile, path);
}

void CQVScript::SetMaxThread(int32_t count) {
    m_maxThread = count > kMaxThreadLimit ? kMaxThreadLimit : count;
}

void CQVScript::SetRunStateNotify(IRunStateNotify* notify) {
    if (notify != nullptr) m_notifyRunState = notify;
}

void CQVScript::ShowScript() {
    if (m_notifyRunState == nullptr) {
        LogRun("ShowScript is fail! NULL == m_notifyRunState");
        return;
    }
    for (const auto& flow : m_flows) m_notifyRunState->OnShowFlow(flow);
}

void CQVScript::ShowFlow(int32_t flowId) {
    if (m_notifyRunState == nullptr) {
        LogRun("ShowFlow is fail! NULL == m_notifyRunState");
        return;
    }
    for (const auto& flow : m_flows) {
        if (flow.id != flowId) continue;
        for (const auto& step : flow.steps) m_notifyRunState->OnShowStep(step);
        for (const auto& pair : flow.defaults) m_notifyRunState->OnShowKeyValue(pair);
        return;
    }
}

const char* CQVScript::GetFlowDefaultKV(int32_t flowIndex, const char* key) {
    if (key == nullptr || flowIndex < 0 || static_cast<size_t>(flowIndex) >= m_flows.size()) {
        LogRun(Format("GetFlowDefaultKV is fail! nFlow = %d", flowIndex));
        return nullptr;
    }
    for (const auto& pair : m_flows[static_cast<size_t>(flowIndex)].defaults)
        if (KeyEquals(pair.key, key)) return pair.value;
    return nullptr;
}

void CQVScript::TestControl(int32_t mode) {
    if (mode == kTestPrepare) Prepare();
    if (mode == kTestStart) Signal(true, false);
    if (mode == kTestStop) Signal(false, true);
}

int32_t CQVScript::GetThreadCount() {
    return m_runningCount;
}

int32_t CQVScript::CurrentWorkerIndex() {
    return t_workerIndex;
}

std::vector<_STestRunParam> CQVScript::RunParams() {
    std::lock_guard lock(m_threadLock);
    return m_runParams;
}

void CQVScript::Signal(bool run, bool stop) {
    m_stopFlag = stop ? 1 : 0;
    m_runFlag = run ? 1 : 0;
    std::atomic_ref<int32_t>(m_signalWord).fetch_add(1);
    FutexWake(&m_signalWord);
}

bool CQVScript::WaitForSignal() {
    std::atomic_ref<int32_t> word(m_signalWord);
    for (;;) {
        int32_t seen = word.load();
        if (m_runFlag) return true;
        if (m_stopFlag) return false;
        // The start signal wakes every waiter at once; the period only bounds a missed wake-up.
        FutexWait(&m_signalWord, seen, plat::Scaled(1000));
    }
}

void CQVScript::EndEarlierWorkers() {
    std::unique_lock lock(m_liveLock);
    int32_t self = t_workerOf == this ? 1 : 0;
    if (m_liveWorkers > self) {
        lock.unlock();
        if (!m_runFlag) Signal(false, true);
        lock.lock();
        m_liveDone.wait(lock, [&] { return m_liveWorkers <= self; });
    }
    lock.unlock();
    // A worker cannot join itself: its generation waits for a later call.
    if (self == 0) JoinEarlierGenerations();
}

void CQVScript::JoinEarlierGenerations() {
    std::vector<std::unique_ptr<Generation>> ended;
    {
        std::lock_guard lock(m_generationLock);
        ended.swap(m_generations);
    }
    for (auto& generation : ended) {
        if (generation->reaper.joinable()) {
            generation->reaper.join();
        } else {
            generation->JoinAll();
        }
    }
}

void CQVScript::KeepGeneration(std::unique_ptr<Generation> generation) {
    Generation* kept = generation.get();
    if (!kept->threads.empty()) {
        try {
            // Joins once the engine has no worker left, so that a run's stacks do not
            // stay until the next preparation; without a reaper the next call joins.
            kept->reaper = std::thread([this, kept] {
                {
                    std::unique_lock live(m_liveLock);
                    m_liveDone.wait(live, [this] { return m_liveWorkers == 0; });
                }
                kept->JoinAll();
            });
        } catch (const std::system_error&) {
        }
    }
    std::lock_guard lock(m_generationLock);
    m_generations.push_back(std::move(generation));
}

int CQVScript::StartWorker(Generation* generation, const pthread_attr_t& detached, ThreadStart* start) {
    pthread_t thread;
    if (generation == nullptr) return StartThread(&thread, &detached, &CQVScript::StartTestThread, start);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A slot whose thread could not be made is taken again by the next one.
    void* stack = generation->stacks->Take(generation->threads.size());
    if (stack == nullptr || pthread_attr_setstack(&attr, stack, generation->stacks->StackSize()) != 0)
        pthread_attr_setstacksize(&attr, kStackSize);
    const int rc = StartThread(&thread, &attr, &CQVScript::StartTestThread, start);
    pthread_attr_destroy(&attr);
    if (rc == 0) generation->threads.push_back(thread);
    return rc;
}

void CQVScript::Prepare() {
    EndEarlierWorkers();
    m_runFlag = 0;
    m_stopFlag = 0;
    std::vector<int32_t> requested;
    for (const auto& flow : m_flows) requested.push_back(flow.reqThreadCount);
    std::vector<int32_t> allotted = ShareThreads(requested, m_maxThread);
    size_t total = 0;
    for (size_t i = 0; i < m_flows.size(); ++i) {
        m_flows[i].threadCount = allotted[i];
        total += static_cast<size_t>(allotted[i]);
    }
    m_preConnected = 0;
    {
        std::lock_guard live(m_liveLock);
        m_unreadyWorkers = 0;
    }
    {
        std::lock_guard lock(m_threadLock);
        m_runningCount = 0;
        m_runParams.clear();
        // Workers read their record while later ones are appended: no reallocation.
        m_runParams.reserve(total);
    }

    AddressReserve headroom(kPrepareHeadroom);
    // Short of address space the workers take the C library's stacks, detached, as they
    // give their memory back at once when they end.
    std::unique_ptr<Generation> generation;
    try {
        generation = std::make_unique<Generation>();
        generation->stacks = std::make_unique<CWorkerStacks>(total, kStackSize);
        generation->threads.reserve(total);
        if (generation->stacks->Slots() == 0) generation.reset();
    } catch (const std::bad_alloc&) {
        generation.reset();
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (size_t i = 0; i < m_flows.size(); ++i) {
        for (int32_t k = 0; k < allotted[i]; ++k) {
            std::lock_guard lock(m_threadLock);
            _STestRunParam record;
            record.engine = this;
            record.flowId = m_flows[i].id;
            record.flowIndex = static_cast<int32_t>(i);
            m_runParams.push_back(record);
            // Short of memory this thread is not created; the others still are.
            std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{
                static_cast<int32_t>(m_runParams.size() - 1), this, record.flowId, record.flowIndex});
            {
                std::lock_guard live(m_liveLock);
                ++m_liveWorkers;
                ++m_unreadyWorkers;
            }
            int rc = start ? StartWorker(generation.get(), attr, start.get()) : ENOMEM;
            if (rc == 0) {
                start.release();
                ++m_runningCount;
                m_runParams.back().alive = 1;
            } else {
                {
                    std::lock_guard live(m_liveLock);
                    --m_liveWorkers;
                    --m_unreadyWorkers;
                }
                std::fprintf(stderr, "CreateThread is error! %d error:%d\r\n", ++g_createFailures, rc);
            }
        }
    }
    pthread_attr_destroy(&attr);
    {
        // Every thread waits (its request made ready) before the start may be given, so
        // that no thread is still starting up when the others go.
        std::unique_lock live(m_liveLock);
        m_liveDone.wait(live, [&] { return m_unreadyWorkers <= 0; });
    }
    if (generation) KeepGeneration(std::move(generation));
    headroom.Release();
    // Room for each worker's connection (and a spare), so that the start does not grow the table.
    plat::ReserveDescriptors(2 * m_runningCount + 64);

    if (m_notifyRunState != nullptr)
        m_notifyRunState->OnLog(5, Utf8ToAnsi(Format("已成功启动 %d 个线程！", GetThreadCount())).c_str());
}

void CQVScript::SetThreadStarter(ThreadStarter starter) {
    m_threadStarter = std::move(starter);
}

int CQVScript::StartThread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                           void* arg) {
    if (m_threadStarter) return m_threadStarter(thread, attr, routine, arg);
    return pthread_create(thread, attr, routine, arg);
}

void* CQVScript::StartTestThread(void* param) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(param));
    CQVScript* engine = start->engine;
    t_workerOf = engine;
    t_workerIndex = start->index;
    if (engine->m_workerNice > 0) plat::LowerThreadPriority(engine->m_workerNice);
    // Nothing thrown may leave a thread: it would end the whole process.
    bool thrown = false;
    try {
        engine->RunThread(*start);
    } catch (...) {
        thrown = true;
    }
    if (thrown) std::fprintf(stderr, "StartTestThread %d: ended by an exception\r\n", start->index);
    if (!start->ready) engine->WorkerReady();
    start.reset();
    std::lock_guard live(engine->m_liveLock);
    --engine->m_liveWorkers;
    engine->m_liveDone.notify_all();
    return nullptr;
}

void CQVScript::WorkerReady() {
    std::lock_guard live(m_liveLock);
    if (--m_unreadyWorkers <= 0) m_liveDone.notify_all();
}

void CQVScript::RunThread(ThreadStart& start) {
    int32_t index = start.index;
    {
        // One write, without the standard error stream's lock that thousands of new threads
        // would queue on.
        char line[48];
        int n = std::snprintf(line, sizeof line, "StartTestThread --> %d\r\n", index);
        if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
    }
    _STestRunParam record;
    record.flowId = start.flowId;
    record.flowIndex = start.flowIndex;
    // The request object is made now: a call's time starts with its request, not with
    // the handle's set-up.
    CHttpDownload http;
    http.WatchCancel(&m_ending);
    http.Warm();
    StepTexts first;
    // Short of memory, the step is made ready again after the start, where a failure is counted.
    bool firstReady = false;
    try {
        firstReady = PrepareFirstStep(m_flows, record.flowIndex, http, first);
    } catch (...) {
        firstReady = false;
    }
    StartGate gate;
    gate.engine = this;
    gate.start = &start;
    // With connects ahead, the first request goes as far as its first byte while preparing.
    bool atGate = m_preConnect && firstReady;
    t_workerHttp = &http;
    t_workerFirst = firstReady ? &first : nullptr;
    t_workerGate = atGate ? &gate : nullptr;
    struct Forget {
        ~Forget() {
            t_workerHttp = nullptr;
            t_workerFirst = nullptr;
            t_workerGate = nullptr;
        }
    } forget;
    auto stopped = [&] {
        std::lock_guard lock(m_threadLock);
        m_runParams[static_cast<size_t>(index)].alive = 0;
    };
    // A worker that connects ahead waits for the signal inside its first call, at the send gate.
    if (!atGate && !gate.Wait()) return stopped();
    // The thread ends exactly once, whatever was thrown (a picked value that is not text,
    // memory running short here or in the listener), so that the run still ends.
    // Exceptions short of memory live in a small emergency pool that thousands of threads
    // share: each handler only notes the failure, and the work is done after it.
    int32_t status = kFlowEndFailure;
    int64_t endMs = 0;
    bool thrown = false;
    try {
        std::vector<_SUrlRet> results;
        int64_t totalMs = 0;
        if (!RunFlow(record.flowIndex, results, totalMs)) {
            if (gate.waited && !gate.released) stopped();
            return;
        }
        for (const auto& result : results) NotifyCallResult(record.flowId, index, result);
        // Cut short by EndWorkers: not a flow that ran.
        status = m_ending ? kFlowEndFailure : kFlowEndSuccess;
        endMs = totalMs;
    } catch (...) {
        thrown = true;
    }
    if (thrown) std::fprintf(stderr, "RunFlow is error!\r\n");
    // A thread that failed before its gate still ends only after the start.
    if (!gate.Wait()) return stopped();
    NotifyFlowEnd(record.flowId, status, endMs);
}

bool CQVScript::RunFlow(int32_t flowIndex, std::vector<_SUrlRet>& results, int64_t& totalMs) {
    if (flowIndex < 0 || static_cast<size_t>(flowIndex) >= m_flows.size()) return false;
    _SFlow& flow = m_flows[static_cast<size_t>(flowIndex)];
    // A worker's first run uses the request object it made while waiting.
    CHttpDownload* made = t_workerOf == this ? t_workerHttp : nullptr;
    const StepTexts* first = made != nullptr ? t_workerFirst : nullptr;
    auto* gate = made != nullptr ? static_cast<StartGate*>(t_workerGate) : nullptr;
    t_workerHttp = nullptr;
    t_workerFirst = nullptr;
    t_workerGate = nullptr;
    std::optional<CHttpDownload> own;
    CHttpDownload& http = made != nullptr ? *made : own.emplace();
    http.WatchCancel(&m_ending);
    char answer[kAnswerSize] = {};
    std::vector<_SKeyValue> picked;

    for (auto& step : flow.steps) {
        if (m_ending) break;
        // The first step's request was made ready before the start; later ones are made here.
        const StepTexts* ready = &step == &flow.steps.front() ? first : nullptr;
        StepTexts texts;
        if (ready == nullptr) MakeStepTexts(step, picked, answer, texts);
        const StepTexts& t = ready != nullptr ? *ready : texts;
        if (ready == nullptr)
            http.PrepareRequest(t.url, t.hparam, static_cast<int32_t>(std::strlen(t.hparam)), nullptr);

        std::memset(answer, 0, sizeof answer);
        _SUrlRet result;
        int64_t startMs = 0;
        int64_t endMs = 0;
        int32_t length = kAnswerSize - 1;
        int32_t code = 0;
        if (ready != nullptr && gate != nullptr) {
            http.SetSendGate(&CQVScript::AtSendGate, gate);
            code = http.RunPrepared(answer, length);
            http.SetSendGate(nullptr, nullptr);
            if (gate->reached && !gate->released) return false;  // stopped, nothing sent
            if (gate->reached) {
                result.start = gate->stamp;
                startMs = gate->stampMs;
            } else {
                // It failed before sending anything: after the start it is made as usual.
                if (!gate->Wait()) return false;
                http.PrepareRequest(t.url, t.hparam, static_cast<int32_t>(std::strlen(t.hparam)), nullptr);
                std::memset(answer, 0, sizeof answer);
                length = kAnswerSize - 1;
                result.start = LocalTimeNow(&startMs);
                code = http.RunPrepared(answer, length);
            }
        } else {
            result.start = LocalTimeNow(&startMs);
            code = http.RunPrepared(answer, length);
        }
        if (code == kHttpCancelled && m_ending) break;
        result.end = LocalTimeNow(&endMs);
        result.url = t.url;
        result.duration = endMs - startMs;
        totalMs += result.duration;
        result.status = http.GetStatusCode();
        {
            std::lock_guard lock(m_countLock);
            bool counted = false;
            for (auto& pair : step.errCodes) {
                if (pair.code != result.status) continue;
                ++pair.count;
                counted = true;
                break;
            }
            if (!counted) step.errCodes.push_back(_SErrCode{result.status, 1});
        }
        if (code == kHttpOk && answer[0] != '\0') result.answer = AnswerToAnsi(answer);
        results.push_back(std::move(result));
    }
    return true;
}

void CQVScript::NotifyLog(int32_t flags, const char* text) {
    if (m_notifyRunState != nullptr && (flags & kLogRunLog) != 0 && text != nullptr)
        m_notifyRunState->OnLog(kLogRunLog, text);
}

void CQVScript::NotifyFlowEnd(int32_t flowId, int32_t status, int64_t totalMs) {
    if (m_notifyRunState == nullptr) return;
    // A listener that throws (short of memory) loses this notice, not the run's count.
    bool thrown = false;
    try {
        m_notifyRunState->OnThreadEnd(flowId, status == kFlowEndSuccess ? kFlowEndRan : kFlowEndFailed,
                                      totalMs);
    } catch (...) {
        thrown = true;
    }
    if (thrown) std::fprintf(stderr, "OnThreadEnd is error!\r\n");
    std::lock_guard lock(m_threadLock);
    if (m_runningCount-- != 1) return;
    thrown = false;
    try {
        m_notifyRunState->OnThreadEnd(flowId, kFlowEndLast, 0);
    } catch (...) {
        thrown = true;
    }
    if (thrown) std::fprintf(stderr, "OnThreadEnd (last) is error!\r\n");
}

void CQVScript::NotifyCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) {
    if (m_notifyRunState != nullptr) m_notifyRunState->OnCallResult(flowId, threadIndex, result);
}

void CQVScript::PackAndReport(const char16_t* resultFile, const char* token) {
    (void)resultFile;
    (void)token;
    DebugLog("PackAndReport: no results module in this engine");
}

bool CQVScript::ReportResult(int32_t flowIndex, const char* token) {
    (void)flowIndex;
    (void)token;
    return false;
}

bool CQVScript::UploadLog(const char* token, const char* archivePath) {
    (void)token;
    (void)archivePath;
    return false;
}
