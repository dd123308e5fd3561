/*
 * Parses text with JsonCpp and reports failure through EXPECT_TRUE, so the test goes on and the
 * caller still gets a value, possibly null or incomplete.
 */
#include "support/json_doc.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

namespace testsupport {

Json::Value ParseJson(const std::string& text) {
    Json::Value doc;
    std::istringstream in(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, &errors)) << errors << "\n"
                                                                                     << text;
    return doc;
}

}  // namespace testsupport
