#include "apitest/runner/runner_models.h"

#include <strings.h>

#include "apitest/runner/result_format.h"

namespace apirun {

void ResultRows::Push(ResultRow row) {
    if (m_rows.size() >= kResultRowsMax) m_rows.pop_back();
    m_rows.push_front(std::move(row));
}

void FlowRows::ResetCounters() {
    for (auto& r : m_rows) {
        r.time = 0;
        r.endedThreads = 0;
    }
}

bool FlowRows::ThreadEnded(int32_t flowId, int32_t status, int64_t totalMs) {
    for (auto& r : m_rows) {
        if (r.id != flowId) continue;
        if (status == 1) r.time = NextFlowTime(r.time, totalMs);
        ++r.endedThreads;
        return true;
    }
    return false;
}

std::string ShownValue(const std::string& key, const std::string& value) {
    if (strcasecmp(key.c_str(), "password") == 0) return std::string(value.size() > 0 ? 6 : 0, '*');
    return value;
}

}  // namespace apirun
