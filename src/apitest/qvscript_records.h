#pragma once
// Records of the API script engine: what a script loads into, what a run
// produces per call, and the per-thread bookkeeping. Text fields keep the
// fixed widths of the system's records (terminating zero included), in the
// system's code page.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text.h"

class IQVScript;

// A local date-time; fields not known stay 0.
struct _STime {
    int32_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t millisecond = 0;
};

// A text field of at most N - 1 bytes, longer text cut on a UTF-8 character boundary. Only
// the text is held (nothing when empty), so that a script of a million short steps costs
// what its texts cost rather than a million times the widest field.
template <size_t N>
class CTextField {
  public:
    static constexpr size_t kSize = N;

    CTextField() = default;
    CTextField(const CTextField& other) { Assign(other.View()); }
    CTextField(CTextField&&) noexcept = default;
    CTextField& operator=(const CTextField& other) {
        if (this != &other) Assign(other.View());
        return *this;
    }
    CTextField& operator=(CTextField&&) noexcept = default;
    CTextField& operator=(std::string_view text) {
        Assign(text);
        return *this;
    }

    const char* c_str() const { return m_text ? m_text.get() : ""; }
    std::string_view View() const { return m_text ? std::string_view(m_text.get()) : std::string_view(); }
    size_t size() const { return View().size(); }
    bool empty() const { return m_text == nullptr; }
    // Read where the fixed fields were read.
    operator const char*() const { return c_str(); }
    operator std::string_view() const { return View(); }

  private:
    void Assign(std::string_view text) {
        std::string_view fit = Utf8Prefix(text, N - 1);
        if (fit.empty()) {
            m_text.reset();
            return;
        }
        auto copy = std::make_unique_for_overwrite<char[]>(fit.size() + 1);
        std::memcpy(copy.get(), fit.data(), fit.size());
        copy[fit.size()] = '\0';
        m_text = std::move(copy);
    }

    std::unique_ptr<char[]> m_text;
};

inline constexpr size_t kKeySize = 256;
inline constexpr size_t kValueSize = 256;
inline constexpr size_t kFlowNameSize = 80;
inline constexpr size_t kStepTextSize = 256;

// One named value: a flow's default or a value picked from an answer.
struct _SKeyValue {
    CTextField<kKeySize> key;
    CTextField<kValueSize> value;
};

// How many calls of a step ended with one HTTP status code.
struct _SErrCode {
    int32_t code = 0;
    int32_t count = 0;
};

enum : int32_t { kMethodPost = 0 };

struct _SStep {
    int32_t method = kMethodPost;  // not read by the run: every request is a POST
    CTextField<kStepTextSize> page;
    CTextField<kStepTextSize> param;
    CTextField<kStepTextSize> hparam;
    std::vector<_SErrCode> errCodes;  // filled by the run, under the engine's count lock
};

enum : int32_t { kDataTypeXml = 0, kDataTypeJson = 1 };

struct _SFlow {
    int32_t id = 0;
    int32_t threadCount = 0;     // allotted when threads are prepared
    int32_t reqThreadCount = 1;  // as the script asks
    CTextField<kFlowNameSize> name;
    int32_t dataType = kDataTypeXml;
    std::vector<_SKeyValue> defaults;
    std::vector<_SStep> steps;
};

// One created (or attempted) worker thread, in creation order; its position is the thread index.
struct _STestRunParam {
    IQVScript* engine = nullptr;
    int32_t flowId = 0;
    int32_t flowIndex = 0;
    uint8_t alive = 0;
};

// One step's call as run by one thread.
struct _SUrlRet {
    int32_t status = 0;  // 0 without a status line, 408 after a send time-out
    _STime start;
    _STime end;
    int64_t duration = 0;  // milliseconds
    std::string url;
    std::string answer;  // system code page; empty unless the answer was complete
};

// Status values of NotifyFlowEnd and OnThreadEnd.
enum : int32_t {
    kFlowEndFailed = 0,
    kFlowEndRan = 1,
    kFlowEndSuccess = 16,
    kFlowEndFailure = 32,
    kFlowEndLast = 64,
};

// TestControl modes.
enum : int32_t { kTestPrepare = 0, kTestStart = 1, kTestStop = 2 };
