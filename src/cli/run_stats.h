#pragma once
// What an API run measured, per flow and per step: calls, counts per status
// code, latencies, and the start spread of the threads' first calls. Fed from
// the runner's listener calls; the caller serialises them.
#include <json/value.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apitest/qvscript_records.h"
#include "cli/latency_histogram.h"

struct CallStats {
    int64_t calls = 0;
    std::map<int32_t, int64_t> codes;  // status code -> calls
    CLatencyHistogram latency;
};

struct StepStats {
    std::string url;  // the step's page as loaded (UTF-8)
    CallStats stats;
};

struct FlowStats {
    int32_t id = 0;
    std::string name;  // UTF-8
    int32_t threads = 0;
    int64_t threadsRan = 0;
    int64_t threadsFailed = 0;
    CallStats calls;  // every call of the flow; latency: the flow's time per thread that ran it
    std::vector<StepStats> steps;
};

// Milliseconds since 1970 of a local date-time read as if it were UTC; good for differences.
int64_t StampMs(const _STime& t);

class CRunStats {
  public:
    void AddFlow(int32_t id, std::string name, int32_t threads, const std::vector<std::string>& stepUrls);
    // Thread indexes run through the flows in order, each flow's threads (as set by
    // SetThreads) in a row, as the built-in engine numbers them. Flow ids need not be
    // unique, so calls and ends are then filed by thread index; otherwise under the first
    // flow with their id.
    void NumberThreadsInFlowOrder() { m_threadsInFlowOrder = true; }
    // One call of a thread; a thread's calls arrive in step order.
    void OnCall(int32_t flowId, int32_t threadIndex, const _SUrlRet& result);
    // The threads a flow (by position) was given under the maximum.
    void SetThreads(size_t flowIndex, int32_t threads);
    // status 0: failed, 1: ran its flow (totalMs its time); others are ignored.
    // threadIndex -1: not known (filed by flow id).
    void OnThreadEnd(int32_t flowId, int32_t status, int64_t totalMs, int32_t threadIndex = -1);

    int64_t Calls() const { return m_calls; }
    int64_t ThreadsEnded() const;
    // Last minus first start of the threads' first calls; none before a call.
    std::optional<int64_t> StartSpreadMs() const;
    const std::vector<FlowStats>& Flows() const { return m_flows; }

  private:
    FlowStats* Flow(int32_t flowId, int32_t threadIndex);

    std::vector<FlowStats> m_flows;
    bool m_threadsInFlowOrder = false;
    std::unordered_map<int32_t, int32_t> m_callsOfThread;  // thread index -> calls seen
    int64_t m_calls = 0;
    std::optional<int64_t> m_firstStart;
    std::optional<int64_t> m_lastStart;
};

// What the command adds around the statistics.
struct RunSummary {
    std::string script;
    std::string scriptMovedTo;  // empty when the script stayed
    int32_t maxThreads = 0;
    int32_t threadsStarted = 0;
    int64_t wallMs = 0;
    std::string resultFile;
    std::string archive;  // empty when packing failed
    bool reportAsked = false;
    bool reported = false;
    bool uploaded = false;
    // Threads asked to open their connection while preparing, and those that did:
    // their first calls' times leave the connect out.
    bool preConnect = false;
    int32_t preConnected = 0;
    // Phases of the command (ms): load (script read, flows shown), prepare (threads
    // made and waiting), run (wallMs), end (last thread's end to result file packed).
    int64_t loadMs = 0;
    int64_t prepareMs = 0;
    int64_t endMs = 0;
};

// The result as text tables (UTF-8) and as JSON.
std::string FormatRunTable(const CRunStats& stats, const RunSummary& summary);
Json::Value RunJson(const CRunStats& stats, const RunSummary& summary);
