#pragma once
// Conversions at the runner's edges: the system code page inside, UTF-8 for the
// windows, the command line and the service; and the settings it reads.
#include <string>
#include <string_view>

namespace apirun {

std::string SystemToUtf8(std::string_view text);
std::string Utf8ToSystem(std::string_view text);

// The API-test service host from the settings ("apiTestHost"); empty when unset.
std::string ApiTestHostSetting();
// "http://host[:port]" for a host written with or without its scheme; no trailing "/".
std::string ServiceBaseUrl(std::string host);

}  // namespace apirun
