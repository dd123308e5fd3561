// Runs one generated script through the API engine against a URL and prints
// what the benchmark compares: wall time from the start signal to the last
// thread's end, the spread of the first calls' start times, and the statuses.
//   apitest_bench --url http://127.0.0.1:PORT/echo [--threads N] [--flows F] [--steps S]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apitest/qvscript.h"

namespace {

int64_t MsOfDay(const _STime& t) {
    return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Listener : public IRunStateNotify {
  public:
    void OnLog(int32_t, const char*) override {}
    void OnShowFlow(const _SFlow&) override {}
    void OnShowStep(const _SStep&) override {}
    void OnShowKeyValue(const _SKeyValue&) override {}
    void OnThreadEnd(int32_t, int32_t status, int64_t) override {
        std::lock_guard lock(m_lock);
        if (status == kFlowEndFailed) ++failedThreads;
        if (status != kFlowEndLast) return;
        lastEndMs = NowMs();
        m_done.notify_all();
    }
    void OnCallResult(int32_t, int32_t, const _SUrlRet& result) override {
        std::lock_guard lock(m_lock);
        ++statuses[result.status];
        // The first call of each thread is the one the start signal released.
        if (result.url.find("step=1") != std::string::npos || result.url.find("step=") == std::string::npos)
            firstStarts.push_back(MsOfDay(result.start));
        durations.push_back(result.duration);
    }
    bool OnLoadScript(const char*, const char*) override { return false; }
    bool OnTestControl(int32_t) override { return false; }

    bool Wait(int seconds) {
        std::unique_lock lock(m_lock);
        return m_done.wait_for(lock, std::chrono::seconds(seconds), [&] { return lastEndMs != 0; });
    }

    std::mutex m_lock;
    std::condition_variable m_done;
    int64_t lastEndMs = 0;
    int failedThreads = 0;
    std::map<int32_t, int> statuses;
    std::vector<int64_t> firstStarts;
    std::vector<int64_t> durations;
};

// Step 1 posts a token; later steps pass values picked from the echo's answer
// (its members "body" and "path") on in their query and body.
std::string MakeScript(const std::string& url, int flows, int threads, int steps) {
    std::string xml = "<script starttime=\"20260101000000\">\n";
    for (int f = 0; f < flows; ++f) {
        xml += "  <flow id=\"" + std::to_string(f + 1) + "\" name=\"bench" + std::to_string(f + 1) +
               "\" threadcount=\"" + std::to_string(threads) + "\" datatype=\"json\" url=\"" + url + "\">\n";
        for (int s = 1; s <= steps; ++s) {
            std::string param = steps > 1 ? "step=" + std::to_string(s) : "";
            std::string body = s == 1 ? "tok-" + std::to_string(f) : "|body|";
            if (s > 1) param += "$b=|body|$p=|path|";
            xml += "    <step action=\"post\" page=\"*url*\" param=\"" + param + "\" hparam=\"" + body +
                   "\"/>\n";
        }
        xml += "  </flow>\n";
    }
    return xml + "</script>\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string url;
    int threads = 4000, flows = 1, steps = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--url")) url = argv[i + 1];
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--flows")) flows = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--steps")) steps = std::atoi(argv[i + 1]);
    }
    if (url.empty()) {
        std::fprintf(stderr, "usage: %s --url URL [--threads N] [--flows F] [--steps S]\n", argv[0]);
        return 2;
    }
    CQVScript engine;
    Listener listener;
    engine.SetRunStateNotify(&listener);
    if (!engine.SetScript(MakeScript(url, flows, threads, steps).c_str())) return 1;

    int64_t t0 = NowMs();
    engine.TestControl(kTestPrepare);
    int64_t prepared = NowMs();
    int started = engine.GetThreadCount();
    int64_t signalled = NowMs();
    engine.TestControl(kTestStart);
    int64_t woken = NowMs();
    if (!listener.Wait(600)) {
        std::printf("timed out\n");
        return 1;
    }
    std::lock_guard lock(listener.m_lock);
    auto& starts = listener.firstStarts;
    auto& durations = listener.durations;
    std::sort(durations.begin(), durations.end());
    int64_t spread = starts.empty() ? 0
                                    : *std::max_element(starts.begin(), starts.end()) -
                                          *std::min_element(starts.begin(), starts.end());
    std::printf("threads_started %d\n", started);
    std::printf("prepare_ms %lld\n", static_cast<long long>(prepared - t0));
    std::printf("run_wall_ms %lld\n", static_cast<long long>(listener.lastEndMs - signalled));
    std::printf("start_signal_ms %lld\n", static_cast<long long>(woken - signalled));
    std::printf("calls %zu\n", durations.size());
    std::printf("failed_threads %d\n", listener.failedThreads);
    std::printf("start_spread_ms %lld\n", static_cast<long long>(spread));
    if (!starts.empty()) {
        std::sort(starts.begin(), starts.end());
        auto at = [&](double q) {
            return static_cast<long long>(starts[static_cast<size_t>(q * (starts.size() - 1))] - starts[0]);
        };
        std::printf("start_offsets_ms p50 %lld p90 %lld p99 %lld max %lld\n", at(0.5), at(0.9), at(0.99),
                    at(1.0));
    }
    if (!durations.empty())
        std::printf("call_ms_p50 %lld call_ms_max %lld\n",
                    static_cast<long long>(durations[durations.size() / 2]),
                    static_cast<long long>(durations.back()));
    std::printf("statuses");
    for (const auto& [code, count] : listener.statuses) std::printf(" %d:%d", code, count);
    std::printf("\n");
    for (size_t f = 0; f < engine.Flows().size(); ++f)
        for (size_t s = 0; s < engine.Flows()[f].steps.size(); ++s) {
            std::printf("flow %zu step %zu counts", f + 1, s + 1);
            for (const auto& pair : engine.Flows()[f].steps[s].errCodes)
                std::printf(" %d:%d", pair.code, pair.count);
            std::printf("\n");
        }
    return 0;
}
