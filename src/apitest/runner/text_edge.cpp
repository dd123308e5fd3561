#include "apitest/runner/text_edge.h"

#include <strings.h>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/charset.h"

namespace apirun {
namespace {

bool SystemIsUtf8() {
    static const bool utf8 = strcasecmp(plat::SystemCharset().c_str(), "UTF-8") == 0 ||
                             strcasecmp(plat::SystemCharset().c_str(), "UTF8") == 0;
    return utf8;
}

}  // namespace

std::string SystemToUtf8(std::string_view text) {
    return SystemIsUtf8() ? std::string(text) : AnsiToUtf8(text);
}

std::string Utf8ToSystem(std::string_view text) {
    return SystemIsUtf8() ? std::string(text) : WideToAnsi(Utf8ToWide(text));
}

std::string ApiTestHostSetting() {
    return ApiTestHost();
}

std::string ServiceBaseUrl(std::string host) {
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.empty()) return host;
    if (host.find("://") == std::string::npos) host.insert(0, "http://");
    return host;
}

}  // namespace apirun
