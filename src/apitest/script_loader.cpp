#include "apitest/script_loader.h"

#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "apitest/script_text.h"
#include "foundation/text.h"

namespace {

std::string_view Attribute(const tinyxml2::XMLElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// A decimal integer attribute (blanks around it allowed); anything else, "0x10" included,
// which the XML library would read as hexadecimal, leaves value as it was.
void ReadDecimal(const tinyxml2::XMLElement* element, const char* name, int32_t& value) {
    const char* text = element->Attribute(name);
    if (text == nullptr) return;
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return;
    for (const char* p = end; *p != '\0'; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return;
    value = static_cast<int32_t>(number);
}

_STime ReadStartTime(const char* text) {
    _STime t;
    // Fields that cannot be read stay 0.
    std::sscanf(text, "%04d%02d%02d%02d%02d%02d", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second);
    return t;
}

// The name arrives in UTF-8 and is kept in the system code page, cut to fit its field
// without splitting a character.
void CopyName(char (&field)[kFlowNameSize], std::string_view utf8) {
    std::string ansi = Utf8ToAnsi(utf8);
    if (ansi.size() >= kFlowNameSize) {
        std::string_view source = Utf8Prefix(utf8, 4 * kFlowNameSize);
        for (;;) {
            ansi = Utf8ToAnsi(source);
            if (ansi.size() < kFlowNameSize || source.empty()) break;
            source = Utf8Prefix(source, source.size() - 1);
        }
    }
    CopyField(field, std::string_view(ansi).substr(0, kFlowNameSize - 1));
}

void AddDefault(const tinyxml2::XMLElement* element, const char* key, _SFlow& flow) {
    const char* value = element->Attribute(key);
    if (value == nullptr) return;
    _SKeyValue pair;
    CopyField(pair.key, key);
    CopyField(pair.value, value);
    flow.defaults.push_back(pair);
}

_SStep ReadStep(const tinyxml2::XMLElement* element, std::vector<_SKeyValue>& defaults) {
    _SStep step;
    // Every request is a POST; the action is read but changes nothing.
    step.method = kMethodPost;
    CopyField(step.page, Attribute(element, "page"));
    CopyField(step.param, Attribute(element, "param"));
    CopyField(step.hparam, Attribute(element, "hparam"));
    ReplaceMarkers(step.page, sizeof step.page, kLoadMarker, defaults);
    ReplaceMarkers(step.param, sizeof step.param, kLoadMarker, defaults);
    ReplaceMarkers(step.hparam, sizeof step.hparam, kLoadMarker, defaults);
    return step;
}

_SFlow ReadFlow(const tinyxml2::XMLElement* element) {
    _SFlow flow;
    std::string_view type = Attribute(element, "datatype");
    if (KeyEquals(type, "json")) flow.dataType = kDataTypeJson;
    if (KeyEquals(type, "xml")) flow.dataType = kDataTypeXml;
    AddDefault(element, "url", flow);
    AddDefault(element, "username", flow);
    AddDefault(element, "password", flow);
    CopyName(flow.name, Attribute(element, "name"));
    ReadDecimal(element, "threadcount", flow.reqThreadCount);
    ReadDecimal(element, "id", flow.id);
    for (auto* step = element->FirstChildElement("step"); step != nullptr;
         step = step->NextSiblingElement("step"))
        flow.steps.push_back(ReadStep(step, flow.defaults));
    return flow;
}

}  // namespace

ScriptLoad LoadScript(const char* source, bool fromFile, _STime& startTime, std::vector<_SFlow>& flows) {
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLError error = fromFile ? doc.LoadFile(source) : doc.Parse(source);
    if (error != tinyxml2::XML_SUCCESS) return ScriptLoad::kParseFailed;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr) return ScriptLoad::kNoRoot;

    startTime = _STime{};
    flows.clear();
    if (const char* start = root->Attribute("starttime")) startTime = ReadStartTime(start);
    for (auto* flow = root->FirstChildElement("flow"); flow != nullptr;
         flow = flow->NextSiblingElement("flow"))
        flows.push_back(ReadFlow(flow));
    return ScriptLoad::kLoaded;
}
