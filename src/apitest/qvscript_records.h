#pragma once
// Records of the API script engine: what a script loads into, what a run
// produces per call, and the per-thread bookkeeping. Text fields are fixed
// width with a terminating zero, in the system's code page.
#include <cstdint>
#include <string>
#include <vector>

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

inline constexpr size_t kKeySize = 256;
inline constexpr size_t kValueSize = 256;
inline constexpr size_t kFlowNameSize = 80;
inline constexpr size_t kStepTextSize = 256;

// One named value: a flow's default or a value picked from an answer.
struct _SKeyValue {
    char key[kKeySize] = {};
    char value[kValueSize] = {};
};

// How many calls of a step ended with one HTTP status code.
struct _SErrCode {
    int32_t code = 0;
    int32_t count = 0;
};

enum : int32_t { kMethodPost = 0 };

struct _SStep {
    int32_t method = kMethodPost;  // not read by the run: every request is a POST
    char page[kStepTextSize] = {};
    char param[kStepTextSize] = {};
    char hparam[kStepTextSize] = {};
    std::vector<_SErrCode> errCodes;  // filled by the run, under the engine's count lock
};

enum : int32_t { kDataTypeXml = 0, kDataTypeJson = 1 };

struct _SFlow {
    int32_t id = 0;
    int32_t threadCount = 0;     // allotted when threads are prepared
    int32_t reqThreadCount = 1;  // as the script asks
    char name[kFlowNameSize] = {};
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
