#include "apitest/runner/runner_models.h"

#include <strings.h>

#include <algorithm>

#include "apitest/runner/result_format.h"

namespace apirun {

void ResultRows::Push(ResultRow row) {
    if (m_rows.size() >= kResultRowsMax) m_rows.pop_back();
    m_rows.push_front(std::move(row));
    ++m_pushed;
}

std::vector<ResultRow> ResultRows::Newest(size_t count) const {
    count = std::min(count, m_rows.size());
    return {m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(count)};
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
