#pragma once
// JSON documents the tests read back.
#include <json/value.h>

#include <string>

namespace testsupport {

// The document in text; a test failure (naming the errors and the text) when it is not JSON.
Json::Value ParseJson(const std::string& text);

}  // namespace testsupport
