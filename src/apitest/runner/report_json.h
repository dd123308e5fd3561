#pragma once
// The run report's JSON ("countData") and the reading of the service's two answers.
#include <cstdint>
#include <string>
#include <string_view>

#include "apitest/qvscript_records.h"

namespace apirun {

// The report of one flow, written indented by three spaces with keys in byte
// order, in the system code page. The flow's status counts must not change
// while this runs (copy them under the engine's count lock).
std::string BuildCountDataReport(const _SFlow& flow, const _STime& startTime, const std::string& token);

// Leading decimal digits (after blanks and a sign) as a number; none read as 0.
int32_t LeadingInt(std::string_view text);

// The report's answer (system code page): from its first "{", JSON whose
// "retcode" is a text reading as 0.
bool ReportAccepted(std::string_view answer);

struct UploadAnswer {
    int32_t retcode = -1;
    std::string message;
};
// The upload's answer (system code page) cut at every double quote: the piece
// two places after "retcode" is the code, the one two places after "message"
// the message.
UploadAnswer ParseUploadAnswer(const std::string& answer);

}  // namespace apirun
