#pragma once
// The runner page's four lists as plain data, so that a window only shows
// them and a command-line run needs none. Texts are UTF-8.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace apirun {

// The results list holds this many calls, newest first.
inline constexpr size_t kResultRowsMax = 100;

struct ResultRow {
    std::string taskId;
    std::string threadId;
    std::string start;
    std::string end;
    std::string duration;
    std::string url;
    std::string status;
};

class ResultRows {
  public:
    // Inserts at the top; the oldest row goes when the list is full.
    void Push(ResultRow row);
    void Clear() {
        m_rows.clear();
        ++m_clears;
    }
    size_t Size() const { return m_rows.size(); }
    const ResultRow& At(size_t i) const { return m_rows[i]; }
    std::vector<ResultRow> Snapshot() const { return {m_rows.begin(), m_rows.end()}; }
    // The newest count rows, newest first.
    std::vector<ResultRow> Newest(size_t count) const;
    // Rows pushed and clears since the list was made: a viewer that knows them
    // takes only the rows it has not shown.
    uint64_t Pushed() const { return m_pushed; }
    uint64_t Clears() const { return m_clears; }

  private:
    std::deque<ResultRow> m_rows;
    uint64_t m_pushed = 0;
    uint64_t m_clears = 0;
};

// Columns "ID", "名称", "线程", "时间", "结束线程数".
struct FlowRow {
    int32_t id = 0;
    std::string name;
    int32_t threads = 0;
    int64_t time = 0;
    int64_t endedThreads = 0;
};

class FlowRows {
  public:
    void Append(FlowRow row) { m_rows.push_back(std::move(row)); }
    void Clear() { m_rows.clear(); }
    size_t Size() const { return m_rows.size(); }
    const FlowRow& At(size_t i) const { return m_rows[i]; }
    const std::vector<FlowRow>& Rows() const { return m_rows; }
    // Time and ended-threads columns back to 0 (threads being prepared).
    void ResetCounters();
    // A thread of flowId ended: status 1 (ran) updates the time column, 0 and 1
    // raise the ended-threads column; false when no row shows that id.
    bool ThreadEnded(int32_t flowId, int32_t status, int64_t totalMs);

  private:
    std::vector<FlowRow> m_rows;
};

// Columns "URL", "参数".
struct StepRow {
    std::string url;
    std::string param;
};

// Columns "KEY", "VALUE"; the password's value is masked.
struct KeyValueRow {
    std::string key;
    std::string value;
};

// What the list shows for a default value.
std::string ShownValue(const std::string& key, const std::string& value);

}  // namespace apirun
