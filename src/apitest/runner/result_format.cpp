#include "apitest/runner/result_format.h"

#include <cstdio>

#include "apitest/script_text.h"

namespace apirun {
namespace {

constexpr const char* kSeparator = "     ";

}  // namespace

std::string FormatStamp(const _STime& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.millisecond);
    return text;
}

std::string FormatResultLine(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) {
    std::string line;
    line.reserve(160 + result.url.size() + result.answer.size());
    line += std::to_string(flowId) + kSeparator;
    line += std::to_string(threadIndex) + kSeparator;
    line += std::to_string(result.status) + kSeparator;
    line += FormatStamp(result.start) + kSeparator;
    line += FormatStamp(result.end) + kSeparator;
    line += std::to_string(static_cast<int32_t>(static_cast<uint32_t>(result.duration))) + kSeparator;
    line += result.url + kSeparator;
    line += result.answer;
    line += "\r\n";
    return line;
}

int64_t NextFlowTime(int64_t shown, int64_t total) {
    if (shown == 0) return total;
    return (shown + total) / 2 - 1;
}

std::string ResultFilePath(const std::string& programDir) {
    return programDir + "/result/testresult.txt";
}

std::string ArchivePath(const std::string& programDir, const std::tm& local) {
    char name[64];
    std::snprintf(name, sizeof name, "/result/%04d%02d%02d%02d%02d%02d.zip", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return programDir + name;
}

_STime LocalNow() {
    return LocalTimeNow();
}

}  // namespace apirun
