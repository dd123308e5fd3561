#include "cli/run_listener.h"

#include <cstdio>

#include "apitest/qvscript.h"
#include "apitest/runner/api_runner.h"
#include "apitest/runner/text_edge.h"

void CCliRunListener::OnLog(int32_t flags, const char* text) {
    if (text != nullptr && (flags & kLogRunLog) != 0) {
        std::lock_guard lock(m_lock);
        m_runLog.push_back(apirun::SystemToUtf8(text));
    }
    m_runner.OnLog(flags, text);
}

void CCliRunListener::OnShowFlow(const _SFlow& flow) {
    m_runner.OnShowFlow(flow);
}

void CCliRunListener::OnShowStep(const _SStep& step) {
    m_runner.OnShowStep(step);
}

void CCliRunListener::OnShowKeyValue(const _SKeyValue& pair) {
    m_runner.OnShowKeyValue(pair);
}

void CCliRunListener::OnThreadEnd(int32_t flowId, int32_t status, int64_t totalMs) {
    if (status == kFlowEndFailed || status == kFlowEndRan) {
        {
            std::lock_guard lock(m_lock);
            m_stats.OnThreadEnd(flowId, status, totalMs, CQVScript::CurrentWorkerIndex());
        }
        ++m_threadsEnded;
    }
    if (status == kFlowEndLast) m_lastEnd = std::chrono::steady_clock::now();
    m_runner.OnThreadEnd(flowId, status, totalMs);
}

void CCliRunListener::OnCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) {
    m_runner.OnCallResult(flowId, threadIndex, result);
    {
        std::lock_guard lock(m_lock);
        m_stats.OnCall(flowId, threadIndex, result);
    }
    ++m_calls;
}

bool CCliRunListener::OnLoadScript(const char* path, const char* text) {
    return m_runner.OnLoadScript(path, text);
}

bool CCliRunListener::OnTestControl(int32_t mode) {
    return m_runner.OnTestControl(mode);
}

std::vector<std::string> CCliRunListener::RunLogTexts() {
    std::lock_guard lock(m_lock);
    return m_runLog;
}

void CCliRunnerHost::ShowMessage(const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::lock_guard lock(m_lock);
    m_shown.push_back(caption + ": " + text);
}

std::vector<std::string> CCliRunnerHost::Shown() {
    std::lock_guard lock(m_lock);
    return m_shown;
}
