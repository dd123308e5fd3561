#include "cli/run_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

constexpr double kPercentiles[] = {50.0, 90.0, 99.0};

std::string CodesText(const std::map<int32_t, int64_t>& codes) {
    std::string text;
    for (const auto& [code, count] : codes) {
        if (!text.empty()) text += ' ';
        text += std::to_string(code) + ":" + std::to_string(count);
    }
    return text.empty() ? "-" : text;
}

Json::Value CodesJson(const std::map<int32_t, int64_t>& codes) {
    Json::Value json(Json::objectValue);
    for (const auto& [code, count] : codes) json[std::to_string(code)] = Json::Int64(count);
    return json;
}

Json::Value LatencyJson(const CLatencyHistogram& h) {
    Json::Value json(Json::objectValue);
    json["count"] = Json::Int64(h.Count());
    json["min"] = Json::Int64(h.Min());
    json["p50"] = Json::Int64(h.Percentile(50));
    json["p90"] = Json::Int64(h.Percentile(90));
    json["p99"] = Json::Int64(h.Percentile(99));
    json["max"] = Json::Int64(h.Max());
    return json;
}

std::string Row(const std::string& flow, const std::string& step, int64_t calls, const std::string& codes,
                const CLatencyHistogram& h, const std::string& what, size_t codesWidth) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%-6s %-5s %8lld  %-*s", flow.c_str(), step.c_str(),
                  static_cast<long long>(calls), static_cast<int>(codesWidth), codes.c_str());
    std::string row = numbers;
    if (h.Count() == 0) {
        std::snprintf(numbers, sizeof numbers, " %8s %8s %8s %8s %8s  ", "-", "-", "-", "-", "-");
    } else {
        std::snprintf(numbers, sizeof numbers, " %8lld %8lld %8lld %8lld %8lld  ",
                      static_cast<long long>(h.Min()), static_cast<long long>(h.Percentile(kPercentiles[0])),
                      static_cast<long long>(h.Percentile(kPercentiles[1])),
                      static_cast<long long>(h.Percentile(kPercentiles[2])), static_cast<long long>(h.Max()));
    }
    return row + numbers + what + "\n";
}

}  // namespace

int64_t StampMs(const _STime& t) {
    using namespace std::chrono;
    sys_days day{year{t.year} / month{static_cast<unsigned>(t.month)} / static_cast<unsigned>(t.day)};
    return day.time_since_epoch() / milliseconds(1) +
           ((t.hour * 60LL + t.minute) * 60LL + t.second) * 1000LL + t.millisecond;
}

void CRunStats::AddFlow(int32_t id, std::string name, int32_t threads,
                        const std::vector<std::string>& stepUrls) {
    FlowStats flow;
    flow.id = id;
    flow.name = std::move(name);
    flow.threads = threads;
    for (const auto& url : stepUrls) flow.steps.push_back(StepStats{url, {}});
    m_flows.push_back(std::move(flow));
}

void CRunStats::SetThreads(size_t flowIndex, int32_t threads) {
    if (flowIndex < m_flows.size()) m_flows[flowIndex].threads = threads;
}

FlowStats* CRunStats::Flow(int32_t flowId, int32_t threadIndex) {
    if (m_threadsInFlowOrder && threadIndex >= 0) {
        int64_t first = 0;
        for (auto& flow : m_flows) {
            int64_t end = first + std::max(flow.threads, 0);
            if (threadIndex < end) {
                if (flow.id == flowId) return &flow;
                break;
            }
            first = end;
        }
    }
    for (auto& flow : m_flows)
        if (flow.id == flowId) return &flow;
    // A flow the listing did not show (an engine of its own): counted all the same.
    FlowStats flow;
    flow.id = flowId;
    m_flows.push_back(std::move(flow));
    return &m_flows.back();
}

void CRunStats::OnCall(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) {
    FlowStats* flow = Flow(flowId, threadIndex);
    int32_t step = m_callsOfThread[threadIndex]++;
    if (step == 0) {
        int64_t start = StampMs(result.start);
        if (!m_firstStart || start < *m_firstStart) m_firstStart = start;
        if (!m_lastStart || start > *m_lastStart) m_lastStart = start;
    }
    while (flow->steps.size() <= static_cast<size_t>(step)) flow->steps.push_back(StepStats{});
    CallStats& s = flow->steps[static_cast<size_t>(step)].stats;
    ++s.calls;
    ++s.codes[result.status];
    s.latency.Record(result.duration);
    ++flow->calls.calls;
    ++flow->calls.codes[result.status];
    ++m_calls;
}

void CRunStats::OnThreadEnd(int32_t flowId, int32_t status, int64_t totalMs, int32_t threadIndex) {
    if (status != kFlowEndFailed && status != kFlowEndRan) return;
    FlowStats* flow = Flow(flowId, threadIndex);
    if (status == kFlowEndFailed) {
        ++flow->threadsFailed;
        return;
    }
    ++flow->threadsRan;
    flow->calls.latency.Record(totalMs);
}

int64_t CRunStats::ThreadsEnded() const {
    int64_t ended = 0;
    for (const auto& flow : m_flows) ended += flow.threadsRan + flow.threadsFailed;
    return ended;
}

std::optional<int64_t> CRunStats::StartSpreadMs() const {
    if (!m_firstStart) return std::nullopt;
    return *m_lastStart - *m_firstStart;
}

std::string FormatRunTable(const CRunStats& stats, const RunSummary& summary) {
    size_t codesWidth = 6;
    for (const auto& flow : stats.Flows()) {
        codesWidth = std::max(codesWidth, CodesText(flow.calls.codes).size());
        for (const auto& step : flow.steps)
            codesWidth = std::max(codesWidth, CodesText(step.stats.codes).size());
    }
    char head[200];
    std::snprintf(head, sizeof head, "%-6s %-5s %8s  %-*s %8s %8s %8s %8s %8s  %s\n", "FLOW", "STEP", "CALLS",
                  static_cast<int>(codesWidth), "STATUS", "MIN", "P50", "P90", "P99", "MAX", "NAME / URL");
    std::string text = head;
    for (const auto& flow : stats.Flows()) {
        std::string what = flow.name + " (threads " + std::to_string(flow.threads) + ", ran " +
                           std::to_string(flow.threadsRan) + ", failed " +
                           std::to_string(flow.threadsFailed) + "; times: the flow per thread)";
        text += Row(std::to_string(flow.id), "-", flow.calls.calls, CodesText(flow.calls.codes),
                    flow.calls.latency, what, codesWidth);
        for (size_t i = 0; i < flow.steps.size(); ++i) {
            const StepStats& step = flow.steps[i];
            text += Row(std::to_string(flow.id), std::to_string(i + 1), step.stats.calls,
                        CodesText(step.stats.codes), step.stats.latency, step.url, codesWidth);
        }
    }
    auto spread = stats.StartSpreadMs();
    text += "latencies in ms; threads started " + std::to_string(summary.threadsStarted) + ", ended " +
            std::to_string(stats.ThreadsEnded()) + "; calls " + std::to_string(stats.Calls()) + "; wall " +
            std::to_string(summary.wallMs) + " ms; start spread " +
            (spread ? std::to_string(*spread) + " ms" : std::string("-")) + "\n";
    text += "phases: load " + std::to_string(summary.loadMs) + " ms, prepare " +
            std::to_string(summary.prepareMs) + " ms, run " + std::to_string(summary.wallMs) +
            " ms, result file and archive " + std::to_string(summary.endMs) + " ms\n";
    if (summary.preConnect)
        text += "connects excluded: " + std::to_string(summary.preConnected) + " of " +
                std::to_string(summary.threadsStarted) +
                " threads opened their connection while preparing; their first calls' times leave it out\n";
    text += "result file: " + summary.resultFile + "\n";
    text +=
        "archive: " + (summary.archive.empty() ? std::string("- (packing failed)") : summary.archive) + "\n";
    if (summary.reportAsked) {
        text += std::string("report: ") + (summary.reported ? "accepted" : "not accepted") + "\n";
        text += std::string("upload: ") + (summary.uploaded ? "accepted" : "not accepted") + "\n";
    }
    if (!summary.scriptMovedTo.empty()) text += "script moved to: " + summary.scriptMovedTo + "\n";
    return text;
}

Json::Value RunJson(const CRunStats& stats, const RunSummary& summary) {
    Json::Value root(Json::objectValue);
    root["script"] = summary.script;
    root["scriptMovedTo"] = summary.scriptMovedTo;
    root["maxThreads"] = summary.maxThreads;
    root["threadsStarted"] = summary.threadsStarted;
    root["threadsEnded"] = Json::Int64(stats.ThreadsEnded());
    root["calls"] = Json::Int64(stats.Calls());
    root["wallMs"] = Json::Int64(summary.wallMs);
    auto spread = stats.StartSpreadMs();
    root["startSpreadMs"] = spread ? Json::Value(Json::Int64(*spread)) : Json::Value();
    root["connectsExcluded"] = summary.preConnect;
    if (summary.preConnect) root["preConnectedThreads"] = summary.preConnected;
    Json::Value phases(Json::objectValue);
    phases["load"] = Json::Int64(summary.loadMs);
    phases["prepare"] = Json::Int64(summary.prepareMs);
    phases["run"] = Json::Int64(summary.wallMs);
    phases["end"] = Json::Int64(summary.endMs);
    root["phasesMs"] = phases;
    root["resultFile"] = summary.resultFile;
    root["archive"] = summary.archive;
    if (summary.reportAsked) {
        root["reported"] = summary.reported;
        root["uploaded"] = summary.uploaded;
    }
    Json::Value flows(Json::arrayValue);
    for (const auto& flow : stats.Flows()) {
        Json::Value f(Json::objectValue);
        f["id"] = flow.id;
        f["name"] = flow.name;
        f["threads"] = flow.threads;
        f["threadsRan"] = Json::Int64(flow.threadsRan);
        f["threadsFailed"] = Json::Int64(flow.threadsFailed);
        f["calls"] = Json::Int64(flow.calls.calls);
        f["codes"] = CodesJson(flow.calls.codes);
        f["flowTimeMs"] = LatencyJson(flow.calls.latency);
        Json::Value steps(Json::arrayValue);
        for (size_t i = 0; i < flow.steps.size(); ++i) {
            const StepStats& step = flow.steps[i];
            Json::Value s(Json::objectValue);
            s["step"] = static_cast<Json::UInt>(i + 1);
            s["url"] = step.url;
            s["calls"] = Json::Int64(step.stats.calls);
            s["codes"] = CodesJson(step.stats.codes);
            s["latencyMs"] = LatencyJson(step.stats.latency);
            steps.append(s);
        }
        f["steps"] = steps;
        flows.append(f);
    }
    root["flows"] = flows;
    return root;
}
