#pragma once
// Texts of an API run's results: the result file's line, the rows of the
// results list, the archive's name and the flows list's time column.
#include <cstdint>
#include <ctime>
#include <string>

#include "apitest/qvscript_records.h"

namespace apirun {

// "YYYY-MM-DD hh:mm:ss:mmm".
std::string FormatStamp(const _STime& t);

// "id     thread     status     start     end     ms     url     answer\r\n";
// the duration is its low 32 bits read as a signed number.
std::string FormatResultLine(int32_t flowId, int32_t threadIndex, const _SUrlRet& result);

// The flows list's time column after a thread that ran its flow: the first total
// is taken as it is, later ones give half the sum with the shown value, less one.
int64_t NextFlowTime(int64_t shown, int64_t total);

// "<program dir>/result/testresult.txt".
std::string ResultFilePath(const std::string& programDir);
// "<program dir>/result/YYYYMMDDhhmmss.zip" for the given local time.
std::string ArchivePath(const std::string& programDir, const std::tm& local);

// The local time now as a record (milliseconds included).
_STime LocalNow();

}  // namespace apirun
