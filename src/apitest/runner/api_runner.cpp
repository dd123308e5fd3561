#include "apitest/runner/api_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "apitest/runner/reporting_script.h"
#include "apitest/runner/result_format.h"
#include "apitest/runner/script_engines.h"
#include "apitest/runner/text_edge.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "platform/clock.h"

namespace {

constexpr char kMsgFileMissing[] = "文件不存在，请重新选择！\r\n已测试过的脚本文件已被添加后缀“_old”！";
constexpr char kMsgNoFlows[] = "没有可执行的任务，请检查是否已加载脚本文件！";
constexpr char kCaptionHint[] = "提示";
constexpr char kStatusRunning[] = "正在执行任务...";
constexpr char kStatusNotPrepared[] = "请先准备线程！";
constexpr char kStatusReporting[] = "测试结束！上报结果...";
constexpr char kStatusDone[] = "测试完毕！";

bool EndsWithXml(const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && strcasecmp(dot, ".xml") == 0;
}

// Moves path to target unless target exists (then the file stays where it is).
bool MoveKeepingExisting(const std::string& path, const std::string& target) {
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the no-replace flag.
    if (PathExists(target)) return false;
    return std::rename(path.c_str(), target.c_str()) == 0;
}

}  // namespace

CApiRunner::CApiRunner(IRunnerHost& host, const std::string& reportHost)
    : m_host(host), m_engines(std::make_unique<CScriptEngines>(&host, reportHost)) {
    m_engines->Engine()->SetRunStateNotify(this);
    m_engines->Manager()->SetRunStateNotify(this);
}

CApiRunner::~CApiRunner() {
    // A preparation in the background ends first; its threads are not started.
    StopControl();
    // A run that ends from now on is not packed; one whose end is already being
    // handled may wait for this (the owner's) thread, so serve it first.
    m_closing = true;
    while (m_endsInProgress > 0) {
        m_host.RunOwnerTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The manager's scheduler and the engine's workers may still call back in while
    // they end, and reach the engines through m_engines: it stays set until they are gone.
    delete m_engines.get();
    (void)m_engines.release();
    std::lock_guard lock(m_lock);
    CloseResultLocked();
}

IQVScript& CApiRunner::Engine() const {
    return *m_engines->Engine();
}
IQVScriptMan& CApiRunner::Manager() const {
    return *m_engines->Manager();
}
bool CApiRunner::EngineFromPlugin() const {
    return m_engines->FromPlugin();
}
CReportingScript* CApiRunner::BuiltinEngine() const {
    return m_engines->BuiltinEngine();
}

void CApiRunner::SetToken(const std::string& token) {
    std::lock_guard lock(m_lock);
    m_token = token;
}

std::string CApiRunner::Token() const {
    std::lock_guard lock(m_lock);
    return m_token;
}

bool CApiRunner::Load(const std::string& path, int32_t maxThreads) {
    StopControl();
    Engine().SetMaxThread(maxThreads);
    ClearFlows();
    if (!PathExists(path)) {
        m_host.ShowMessage(kMsgFileMissing, kCaptionHint);
        return false;
    }
    bool loaded = Engine().SetScriptFile(path.c_str());
    Engine().ShowScript();
    return loaded;
}

int32_t CApiRunner::LoadAutoFolder(const std::string& folder, int32_t maxThreads) {
    StopControl();
    Engine().SetMaxThread(maxThreads);
    ClearFlows();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    int32_t queued = 0;
    while (dirent* entry = readdir(dir)) {
        if (!EndsWithXml(entry->d_name)) continue;
        std::string path = folder + "/" + entry->d_name;
        if (Manager().AddScript(path.c_str(), nullptr)) ++queued;
    }
    closedir(dir);
    return queued;
}

bool CApiRunner::Prepare() {
    StopControl();
    if (!CheckFlowsForPrepare()) return false;
    PrepareShownFlows();
    {
        std::lock_guard lock(m_lock);
        m_prepareEnabled = false;
    }
    m_host.OnRunnerChanged(kChangedButtons);
    return true;
}

bool CApiRunner::PrepareInBackground() {
    StopControl();
    if (!CheckFlowsForPrepare() || !ResetShownFlows()) return false;
    {
        std::lock_guard lock(m_lock);
        m_prepareEnabled = false;
    }
    m_host.OnRunnerChanged(kChangedButtons);
    std::unique_lock lock(m_prepareLock);
    m_prepareRunning = true;
    m_controlWaiting = true;
    m_startPending = false;
    m_cancelControl = false;
    try {
        m_control = std::thread([this] { ControlRun(); });
    } catch (const std::system_error&) {
        // No thread to be had: the threads are made here, as Prepare does.
        m_prepareRunning = false;
        m_controlWaiting = false;
        lock.unlock();
        Engine().TestControl(kTestPrepare);
    }
    return true;
}

void CApiRunner::ControlRun() {
    Engine().TestControl(kTestPrepare);
    std::unique_lock lock(m_prepareLock);
    m_prepareRunning = false;
    m_controlCv.notify_all();
    // Waking thousands of threads takes a while, and they take the processors
    // from the thread that woke them: here, not on a window's thread.
    m_controlCv.wait(lock, [this] { return m_startPending || m_cancelControl; });
    const bool start = !m_cancelControl;
    m_controlWaiting = false;
    m_startPending = false;
    lock.unlock();
    if (start) StartPrepared();
}

bool CApiRunner::PrepareReady() const {
    std::lock_guard lock(m_prepareLock);
    return !m_prepareRunning;
}

void CApiRunner::StopControl() {
    std::thread ended;
    {
        std::lock_guard lock(m_prepareLock);
        m_cancelControl = true;
        m_controlCv.notify_all();
        ended = std::move(m_control);
    }
    if (ended.joinable()) ended.join();
    std::lock_guard lock(m_prepareLock);
    m_cancelControl = false;
}

bool CApiRunner::CheckFlowsForPrepare() {
    {
        std::lock_guard lock(m_lock);
        m_results.Clear();
        CloseResultLocked();
    }
    m_host.OnRunnerChanged(kChangedResults);
    bool hasFlows = false;
    {
        std::lock_guard lock(m_lock);
        hasFlows = m_flows.Size() > 0;
    }
    if (!hasFlows) m_host.ShowMessage(kMsgNoFlows, kCaptionHint);
    return hasFlows;
}

bool CApiRunner::PrepareShownFlows() {
    if (!ResetShownFlows()) return false;
    Engine().TestControl(kTestPrepare);
    return true;
}

bool CApiRunner::ResetShownFlows() {
    {
        std::lock_guard lock(m_lock);
        if (m_flows.Size() == 0) return false;
        m_flows.ResetCounters();
    }
    {
        std::lock_guard lock(m_endLock);
        m_runEnded = false;
    }
    m_host.OnRunnerChanged(kChangedFlows);
    return true;
}

bool CApiRunner::Start() {
    {
        std::lock_guard lock(m_prepareLock);
        if (m_controlWaiting) {
            m_startPending = true;
            m_controlCv.notify_all();
            return true;
        }
    }
    return StartPrepared();
}

bool CApiRunner::StartPrepared() {
    if (Engine().GetThreadCount() == 0) {
        SetStatus(kStatusNotPrepared);
        return false;
    }
    GiveStart();
    SetStatus(kStatusRunning);
    return true;
}

void CApiRunner::GiveStart() {
    m_waveThreads = Engine().GetThreadCount();
    m_waveEnded = 0;
    m_waveStartedMs = plat::NowNominalMs();
    Engine().TestControl(kTestStart);
}

bool CApiRunner::StartWaveUnderWay() const {
    const int64_t started = m_waveStartedMs;
    if (started < 0) return false;
    return m_waveEnded < m_waveThreads && plat::NowNominalMs() - started < kStartWaveMs;
}

void CApiRunner::SelectFlow(int32_t row) {
    int32_t id = 0;
    {
        std::lock_guard lock(m_lock);
        if (row == m_lastFlowRow || row < 0 || static_cast<size_t>(row) >= m_flows.Size()) return;
        m_lastFlowRow = row;
        id = m_flows.At(static_cast<size_t>(row)).id;
        m_steps.clear();
        m_keyValues.clear();
    }
    m_host.OnRunnerChanged(kChangedSteps | kChangedKeyValues);
    Engine().ShowFlow(id);
}

bool CApiRunner::WaitForEnd(int64_t timeoutMs, std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + plat::Scaled(timeoutMs);
    for (;;) {
        // The run's end may be waiting for this (the owner's) thread.
        m_host.RunOwnerTasks();
        std::unique_lock lock(m_endLock);
        auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
        if (m_endCv.wait_until(lock, stop, slice, [this] { return m_runEnded; })) return true;
        if (stop.stop_requested() || Clock::now() >= deadline) return false;
    }
}

std::vector<apirun::FlowRow> CApiRunner::FlowRows() const {
    std::lock_guard lock(m_lock);
    return m_flows.Rows();
}

std::vector<apirun::StepRow> CApiRunner::StepRows() const {
    std::lock_guard lock(m_lock);
    return m_steps;
}

std::vector<apirun::KeyValueRow> CApiRunner::KeyValueRows() const {
    std::lock_guard lock(m_lock);
    return m_keyValues;
}

std::vector<apirun::ResultRow> CApiRunner::ResultRows() const {
    std::lock_guard lock(m_lock);
    return m_results.Snapshot();
}

bool CApiRunner::TryView(uint32_t what, uint64_t seenPushed, uint64_t seenClears, View& view) const {
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if ((what & kChangedFlows) != 0) view.flows = m_flows.Rows();
    if ((what & kChangedSteps) != 0) view.steps = m_steps;
    if ((what & kChangedKeyValues) != 0) view.keyValues = m_keyValues;
    if ((what & kChangedResults) != 0) {
        view.resultsCleared = seenClears != m_results.Clears() || seenPushed > m_results.Pushed();
        view.newResults =
            view.resultsCleared ? m_results.Snapshot() : m_results.Newest(m_results.Pushed() - seenPushed);
        view.resultCount = m_results.Size();
        view.resultsPushed = m_results.Pushed();
        view.resultClears = m_results.Clears();
    }
    if ((what & kChangedStatus) != 0) view.status = m_status;
    if ((what & kChangedButtons) != 0) view.prepareEnabled = m_prepareEnabled;
    return true;
}

std::string CApiRunner::StatusLine() const {
    std::lock_guard lock(m_lock);
    return m_status;
}

bool CApiRunner::PrepareEnabled() const {
    std::lock_guard lock(m_lock);
    return m_prepareEnabled;
}

std::string CApiRunner::ResultFile() {
    std::lock_guard lock(m_lock);
    return ResultFileLocked();
}

std::string CApiRunner::ResultFileLocked() {
    if (m_resultFile.empty()) {
        m_resultFile = apirun::ResultFilePath(GetWorkPath());
        CreateDirectories(m_resultFile);
    }
    return m_resultFile;
}

void CApiRunner::AppendResultLocked(const std::string& line) {
    if (m_resultFd < 0) {
        m_resultFd = ::open(ResultFileLocked().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_resultFd < 0) return;  // the line is lost, the run goes on
    }
    // One write per line: what is written stands in the file at once.
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(m_resultFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void CApiRunner::CloseResultLocked() {
    if (m_resultFd >= 0) ::close(m_resultFd);
    m_resultFd = -1;
}

void CApiRunner::SetStatus(const std::string& utf8) {
    {
        std::lock_guard lock(m_lock);
        m_status = utf8;
    }
    m_host.OnRunnerChanged(kChangedStatus);
}

void CApiRunner::ClearFlows() {
    {
        std::lock_guard lock(m_lock);
        m_flows.Clear();
        m_lastFlowRow = -1;
    }
    m_host.OnRunnerChanged(kChangedFlows);
}

void CApiRunner::OnLog(int32_t flags, const char* text) {
    if (text == nullptr) return;
    if ((flags & kLogStatusLine) != 0) {
        SetStatus(apirun::SystemToUtf8(text));
        return;
    }
    std::u16string wide = AnsiToWide(text);
    RunLog(u"%s", wide.c_str());
}

void CApiRunner::OnShowFlow(const _SFlow& flow) {
    {
        std::lock_guard lock(m_lock);
        m_flows.Append({flow.id, apirun::SystemToUtf8(flow.name), flow.reqThreadCount, 0, 0});
    }
    m_host.OnRunnerChanged(kChangedFlows);
}

void CApiRunner::OnShowStep(const _SStep& step) {
    {
        std::lock_guard lock(m_lock);
        m_steps.push_back({apirun::SystemToUtf8(step.page), apirun::SystemToUtf8(step.param)});
    }
    m_host.OnRunnerChanged(kChangedSteps);
}

void CApiRunner::OnShowKeyValue(const _SKeyValue& pair) {
    {
        std::lock_guard lock(m_lock);
        std::string key = apirun::SystemToUtf8(pair.key);
        m_keyValues.push_back({key, apirun::ShownValue(key, apirun::SystemToUtf8(pair.value))});
    }
    m_host.OnRunnerChanged(kChangedKeyValues);
}

void CApiRunner::OnCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) {
    std::string line = apirun::FormatResultLine(flowId, threadIndex, result);
    apirun::ResultRow row{std::to_string(flowId),
                          std::to_string(threadIndex),
                          apirun::FormatStamp(result.start),
                          apirun::FormatStamp(result.end),
                          std::to_string(static_cast<int32_t>(static_cast<uint32_t>(result.duration))),
                          apirun::SystemToUtf8(result.url),
                          std::to_string(result.status)};
    {
        std::lock_guard lock(m_lock);
        m_results.Push(std::move(row));
        AppendResultLocked(line);
        m_host.OnCallSeen(flowId, threadIndex, result);
    }
    m_host.OnRunnerChanged(kChangedResults);
}

void CApiRunner::OnThreadEnd(int32_t flowId, int32_t status, int64_t totalMs) {
    if (status == kFlowEndFailed || status == kFlowEndRan) {
        {
            std::lock_guard lock(m_lock);
            m_flows.ThreadEnded(flowId, status, totalMs);
        }
        ++m_waveEnded;
        m_host.OnRunnerChanged(kChangedFlows);
        return;
    }
    if (status == kFlowEndLast) {
        m_waveStartedMs = -1;
        RunEnded();
    }
}

void CApiRunner::RunEnded() {
    ++m_endsInProgress;
    struct Leave {
        std::atomic<int32_t>& n;
        ~Leave() { --n; }
    } leave{m_endsInProgress};
    // Whatever fails on the way (memory running short), whoever waits for the end hears of it.
    char why[160] = "";
    try {
        EndRun();
    } catch (const std::exception& e) {
        std::snprintf(why, sizeof why, "%s", e.what());
    } catch (...) {
        std::snprintf(why, sizeof why, "unknown exception");
    }
    if (why[0] != '\0') apirun::NoteFailure("run end failed", why);
    SignalEnd();
}

void CApiRunner::EndRun() {
    {
        std::lock_guard lock(m_lock);
        m_status = kStatusReporting;
        m_prepareEnabled = true;
        ResultFileLocked();
        // Packed next: every line is in, and a run after this one starts the file afresh.
        CloseResultLocked();
    }
    m_host.OnRunnerChanged(kChangedStatus | kChangedButtons);
    if (m_closing) {
        // The engines are going away and nobody serves the owner's side any more.
        DebugLog("run ended while the page closes: results not packed");
        return;
    }
    // Not under the page's lock: the owner's thread may be waiting for it to
    // read the lists, and every other thread of the run has ended by now.
    HandleRunEnd();
    // Taken before the scheduler is told: from then on it may load its next
    // script into the engine, and that one must not be renamed.
    const char* current = Engine().GetScriptFile();
    std::string script = current != nullptr ? current : "";
    Manager().ResetState();
    SetStatus(kStatusDone);

    if (!script.empty() && PathExists(script)) {
        if (!MoveKeepingExisting(script, script + "_old"))
            DebugLog("%s_old exists, script kept", script.c_str());
    }
}

void CApiRunner::SignalEnd() {
    {
        std::lock_guard lock(m_endLock);
        m_runEnded = true;
    }
    m_endCv.notify_all();
}

void CApiRunner::HandleRunEnd() {
    // Packing, report and upload want a full stack, which the engine's workers do not
    // have, and they wait on the service: on a thread of their own, not on a window's
    // thread. This (the last) worker waits for them, so the order of the end stays;
    // their message boxes still go to the owner through the host.
    try {
        std::thread end([this] {
            char why[160] = "";
            try {
                OnRunEnded();
            } catch (const std::exception& e) {
                std::snprintf(why, sizeof why, "%s", e.what());
            } catch (...) {
                std::snprintf(why, sizeof why, "unknown exception");
            }
            if (why[0] != '\0') apirun::NoteFailure("run end failed", why);
        });
        end.join();
    } catch (const std::system_error&) {
        // No thread to be had: the owner's thread does it.
        m_host.SendToOwner(kMsgRunEnded, [this] { OnRunEnded(); });
    }
}

void CApiRunner::OnRunEnded() {
    std::string path = ResultFile();
    std::string token = Token();
    Engine().PackAndReport(AnsiToWide(path).c_str(), token.c_str());
}

bool CApiRunner::OnLoadScript(const char* path, const char* text) {
    if (path != nullptr && *path != '\0') return Engine().SetScriptFile(path);
    if (text != nullptr && *text != '\0') return Engine().SetScript(text);
    return false;
}

bool CApiRunner::OnTestControl(int32_t mode) {
    if (mode == kTestPrepare) {
        ClearFlows();
        Engine().ShowScript();
        {
            std::lock_guard lock(m_lock);
            m_results.Clear();
        }
        m_host.OnRunnerChanged(kChangedResults);
        return PrepareShownFlows();
    }
    if (mode == kTestStart) {
        GiveStart();
        return true;
    }
    return false;
}
