#include "apitest/script_loader.h"

#include <tinyxml2.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "apitest/script_text.h"
#include "foundation/text.h"

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// ---- what a script's elements become ----

std::string_view Attribute(const XMLElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value != nullptr ? std::string_view(value) : std::string_view();
}

bool Named(const XMLElement& element, const char* name) {
    return std::strcmp(element.Name(), name) == 0;
}

// A decimal integer attribute (blanks around it allowed); anything else, "0x10" included,
// which the XML library would read as hexadecimal, leaves value as it was.
void ReadDecimal(const XMLElement& element, const char* name, int32_t& value) {
    const char* text = element.Attribute(name);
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
void CopyName(CTextField<kFlowNameSize>& field, std::string_view utf8) {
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

void AddDefault(const XMLElement& element, const char* key, _SFlow& flow) {
    const char* value = element.Attribute(key);
    if (value == nullptr) return;
    _SKeyValue pair;
    CopyField(pair.key, key);
    CopyField(pair.value, value);
    flow.defaults.push_back(std::move(pair));
}

_SStep ReadStep(const XMLElement& element, std::vector<_SKeyValue>& defaults) {
    _SStep step;
    // Every request is a POST; the action is read but changes nothing.
    step.method = kMethodPost;
    CopyField(step.page, Attribute(element, "page"));
    CopyField(step.param, Attribute(element, "param"));
    CopyField(step.hparam, Attribute(element, "hparam"));
    ReplaceMarkers(step.page, kLoadMarker, defaults);
    ReplaceMarkers(step.param, kLoadMarker, defaults);
    ReplaceMarkers(step.hparam, kLoadMarker, defaults);
    return step;
}

// A flow without its steps.
_SFlow ReadFlow(const XMLElement& element) {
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
    return flow;
}

// ---- reading a document ----

// What reading hands on, in document order: the root (its attributes), then each element
// directly below it: its start (attributes), each of its own child elements, its end.
class IScriptParts {
  public:
    virtual ~IScriptParts() = default;
    virtual void Root(const XMLElement& root) = 0;
    virtual void Begin(const XMLElement& child) = 0;
    virtual void Inner(const XMLElement& grandChild) = 0;
    virtual void End() = 0;
    // Everything handed on so far is dropped: the document is read again from its start.
    virtual void Restart() = 0;
    // How many flows the document holds, when known before they are handed on.
    virtual void Expect(size_t flows) { (void)flows; }
};

void HandOnWhole(const XMLElement& child, IScriptParts& parts) {
    parts.Begin(child);
    for (const XMLElement* inner = child.FirstChildElement(); inner != nullptr;
         inner = inner->NextSiblingElement())
        parts.Inner(*inner);
    parts.End();
}

// Pieces of a document given to the parser one at a time. A piece is a run of whole
// elements of one level (the root's children, or the children of one large child of the
// root); the start tags above it are parsed on their own. Parsing an element does not
// depend on what surrounds it, so the pieces give the whole document's tree, provided the
// cuts lie where the parser's own elements end: the scan below finds them, and whatever it
// is not sure of (declarations inside the root, text around the root, deep nesting, an
// end tag that does not match) leaves the decision to a parse of the whole document.
class CPieceReader {
  public:
    CPieceReader(std::string_view text, size_t pieceBytes, IScriptParts& parts)
        : m_text(text), m_pieceBytes(pieceBytes), m_parts(parts) {}

    // Elements named name directly below the root, by the scan alone; none when the scan is
    // not sure of the document.
    static std::optional<size_t> CountChildren(std::string_view text, std::string_view name) {
        struct : IScriptParts {
            void Root(const XMLElement&) override {}
            void Begin(const XMLElement&) override {}
            void Inner(const XMLElement&) override {}
            void End() override {}
            void Restart() override {}
        } nothing;
        CPieceReader scan(text, SIZE_MAX, nothing);
        scan.m_parse = false;
        scan.m_countName = name;
        if (!scan.Read()) return std::nullopt;
        return scan.m_counted;
    }

    // True when every piece parsed and the pieces made up the whole document.
    bool Read() {
        size_t at = SkipSpace(0);
        // The parser skips blanks, then a byte-order mark.
        if (m_text.substr(at, 3) == "\xEF\xBB\xBF") at += 3;
        return Prolog(at);
    }

  private:
    enum class Kind { kText, kDeclaration, kComment, kCData, kUnknown, kEndTag, kStartTag, kEmptyTag };
    struct Node {
        Kind kind = Kind::kText;
        size_t end = 0;         // just after the node
        std::string_view name;  // of a tag
    };
    // Below the parser's own depth limit (100), so that no piece is accepted that the whole is not.
    static constexpr int kDeepest = 50;

    static bool IsSpace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    size_t SkipSpace(size_t at) const {
        while (at < m_text.size() && IsSpace(m_text[at])) ++at;
        return at;
    }
    bool OnlySpace(size_t from, size_t to) const { return SkipSpace(from) >= to; }
    bool StartsWith(size_t at, std::string_view head) const { return m_text.substr(at, head.size()) == head; }
    // Just after the first needle at or after from; npos when there is none.
    size_t After(std::string_view needle, size_t from) const {
        size_t found = m_text.find(needle, from);
        return found == std::string_view::npos ? found : found + needle.size();
    }

    // The node that starts at at, as the parser tells node kinds apart; none when it does
    // not end within the text or is not one the scan can be sure of.
    std::optional<Node> NodeAt(size_t at) const {
        Node node;
        if (m_text[at] != '<') {
            node.end = m_text.find('<', at);
            if (node.end == std::string_view::npos) return std::nullopt;
            return node;
        }
        if (StartsWith(at, "<?")) {
            node.kind = Kind::kDeclaration;
            node.end = After("?>", at + 2);
        } else if (StartsWith(at, "<!--")) {
            node.kind = Kind::kComment;
            node.end = After("-->", at + 4);
        } else if (StartsWith(at, "<![CDATA[")) {
            node.kind = Kind::kCData;
            node.end = After("]]>", at + 9);
        } else if (StartsWith(at, "<!")) {
            node.kind = Kind::kUnknown;
            node.end = After(">", at + 2);
        } else if (StartsWith(at, "</")) {
            node.kind = Kind::kEndTag;
            node.end = After(">", at + 2);
            if (node.end == std::string_view::npos) return std::nullopt;
            node.name = TagName(at + 2);
            // Only blanks may follow the name.
            if (node.name.empty() || !OnlySpace(at + 2 + node.name.size(), node.end - 1)) return std::nullopt;
        } else {
            node.kind = Kind::kStartTag;
            node.name = TagName(at + 1);
            if (node.name.empty()) return std::nullopt;
            // Quotes are the parser's attribute values: a '>' inside one does not end the tag.
            size_t p = at + 1 + node.name.size();
            while (p < m_text.size() && m_text[p] != '>') {
                if (m_text[p] == '"' || m_text[p] == '\'') {
                    p = m_text.find(m_text[p], p + 1);
                    if (p == std::string_view::npos) return std::nullopt;
                }
                ++p;
            }
            if (p >= m_text.size()) return std::nullopt;
            if (m_text[p - 1] == '/') node.kind = Kind::kEmptyTag;
            node.end = p + 1;
        }
        if (node.end == std::string_view::npos) return std::nullopt;
        return node;
    }

    std::string_view TagName(size_t at) const {
        size_t end = at;
        while (end < m_text.size() && !IsSpace(m_text[end]) && m_text[end] != '>' && m_text[end] != '/')
            ++end;
        return m_text.substr(at, end - at);
    }

    // Before the root: declarations, comments and the like, then the root's start tag.
    bool Prolog(size_t at) {
        for (at = SkipSpace(at); at < m_text.size(); at = SkipSpace(at)) {
            std::optional<Node> node = NodeAt(at);
            if (!node || node->kind == Kind::kText || node->kind == Kind::kEndTag) return false;
            if (node->kind != Kind::kStartTag && node->kind != Kind::kEmptyTag) {
                at = node->end;
                continue;
            }
            if (!m_parse)
                return node->kind == Kind::kEmptyTag ? OnlySpace(node->end, m_text.size())
                                                     : Content(node->end, node->name);
            // The prolog and the root's start tag, closed, as a document of their own.
            std::string skeleton(m_text.substr(0, node->end));
            if (node->kind == Kind::kStartTag) skeleton += "</" + std::string(node->name) + ">";
            XMLDocument doc;
            const XMLElement* root = ParseStart(doc, skeleton, node->name);
            if (root == nullptr) return false;
            m_parts.Root(*root);
            if (node->kind == Kind::kEmptyTag) return OnlySpace(node->end, m_text.size());
            return Content(node->end, node->name);
        }
        return false;  // no root: the parser tells an empty document from one without an element
    }

    // The root's content up to its end tag, then only blanks.
    bool Content(size_t at, std::string_view rootName) {
        int depth = 1;
        size_t piece = at;  // the run of whole elements not yet parsed
        size_t pieceElements = 0;
        // The root's child being read: where it starts, its start tag's end, its name, and
        // whether it is read in pieces of its own children.
        size_t child = 0;
        size_t childTagEnd = 0;
        std::string_view childName;
        size_t childElements = 0;  // its own children read so far
        bool split = false;

        while (at < m_text.size()) {
            std::optional<Node> node = NodeAt(at);
            if (!node || node->kind == Kind::kDeclaration) return false;
            const size_t start = at;
            at = node->end;
            if (node->kind == Kind::kStartTag || node->kind == Kind::kEmptyTag) {
                if (depth == 1) {
                    child = start;
                    childTagEnd = node->end;
                    childName = node->name;
                    childElements = 0;
                    if (childName == m_countName) ++m_counted;
                }
                if (node->kind == Kind::kStartTag) {
                    if (++depth > kDeepest) return false;
                    continue;
                }
            } else if (node->kind == Kind::kEndTag) {
                if (depth == 1) {
                    if (node->name != rootName) return false;
                    return Flush(piece, start, pieceElements, false) && OnlySpace(at, m_text.size());
                }
                if (depth == 2 && split) {
                    if (node->name != childName) return false;
                    if (!Flush(piece, start, pieceElements, true)) return false;
                    m_parts.End();
                    split = false;
                    depth = 1;
                    piece = at;
                    pieceElements = 0;
                    continue;
                }
                --depth;
            } else {
                continue;  // text, comments and the like end where the scan says
            }

            // An element ended just before at, directly inside the level depth says.
            if (depth == 1 || (depth == 2 && split)) {
                ++pieceElements;
                if (at - piece >= m_pieceBytes) {
                    if (!Flush(piece, at, pieceElements, split)) return false;
                    piece = at;
                    pieceElements = 0;
                }
            } else if (depth == 2) {
                ++childElements;
                if (at - child < m_pieceBytes) continue;
                // A large child of the root: its start tag alone, then its children in pieces.
                if (!Flush(piece, child, pieceElements, false)) return false;
                XMLDocument doc;
                std::string skeleton(m_text.substr(child, childTagEnd - child));
                skeleton += "</" + std::string(childName) + ">";
                const XMLElement* begun = ParseStart(doc, skeleton, childName);
                if (begun == nullptr) return false;
                m_parts.Begin(*begun);
                split = true;
                if (!Flush(childTagEnd, at, childElements, true)) return false;
                piece = at;
                pieceElements = 0;
            }
        }
        return false;  // the root is not closed
    }

    // Parses a start tag made into an empty element; its element, or none.
    static const XMLElement* ParseStart(XMLDocument& doc, const std::string& text, std::string_view name) {
        if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return nullptr;
        const XMLElement* element = doc.RootElement();
        if (element == nullptr || element->Name() != name || element->FirstChild() != nullptr ||
            element->NextSiblingElement() != nullptr)
            return nullptr;
        return element;
    }

    // Parses text[from, to), which must hold exactly elements whole elements, and hands
    // them on: as children of the root, or (inner) as children of the one being split.
    bool Flush(size_t from, size_t to, size_t elements, bool inner) {
        if (elements == 0 || !m_parse) return true;  // text and comments only, all of them closed
        XMLDocument doc;
        if (doc.Parse(m_text.data() + from, to - from) != tinyxml2::XML_SUCCESS) return false;
        size_t found = 0;
        for (const XMLElement* e = doc.FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
            ++found;
        if (found != elements) return false;
        for (const XMLElement* e = doc.FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
            if (inner) {
                m_parts.Inner(*e);
            } else {
                HandOnWhole(*e, m_parts);
            }
        }
        return true;
    }

    std::string_view m_text;
    size_t m_pieceBytes;
    IScriptParts& m_parts;
    bool m_parse = true;
    std::string_view m_countName;
    size_t m_counted = 0;
};

// What the parser takes as the text: a file is read up to its first zero byte, as the
// parser reads it.
bool ReadText(const char* path, std::string& text) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    text.clear();
    char chunk[64 * 1024];
    bool ok = true;
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file);
        text.append(chunk, n);
        if (n < sizeof chunk) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return ok;
}

ScriptLoad Read(const char* source, bool fromFile, size_t pieceBytes, IScriptParts& parts) {
    if (source == nullptr) return ScriptLoad::kParseFailed;
    std::string content;
    std::string_view text;
    bool haveText = true;
    if (fromFile) {
        haveText = ReadText(source, content);
        text = content;
    } else {
        text = source;
    }
    if (haveText && pieceBytes > 0) {
        if (std::optional<size_t> flows = CPieceReader::CountChildren(text, "flow")) parts.Expect(*flows);
        CPieceReader reader(text, pieceBytes, parts);
        if (reader.Read()) return ScriptLoad::kLoaded;
        parts.Restart();
    }
    XMLDocument doc;
    tinyxml2::XMLError error = haveText ? doc.Parse(text.data(), text.size()) : doc.LoadFile(source);
    if (error != tinyxml2::XML_SUCCESS) return ScriptLoad::kParseFailed;
    const XMLElement* root = doc.RootElement();
    if (root == nullptr) return ScriptLoad::kNoRoot;
    parts.Root(*root);
    for (const XMLElement* child = root->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        HandOnWhole(*child, parts);
    return ScriptLoad::kLoaded;
}

// The flows and their steps, as records.
class CFlowReader : public IScriptParts {
  public:
    void Root(const XMLElement& root) override {
        if (const char* start = root.Attribute("starttime")) m_start = ReadStartTime(start);
    }
    void Begin(const XMLElement& child) override {
        m_flow.reset();
        if (Named(child, "flow")) m_flow = ReadFlow(child);
    }
    void Inner(const XMLElement& grandChild) override {
        if (m_flow && Named(grandChild, "step"))
            m_flow->steps.push_back(ReadStep(grandChild, m_flow->defaults));
    }
    void End() override {
        if (m_flow) m_flows.push_back(std::move(*m_flow));
        m_flow.reset();
    }
    void Restart() override {
        m_start = _STime{};
        m_flows.clear();
        m_flow.reset();
    }
    // A list grown by doubling would hold up to one and a half times the records at its
    // last growth.
    void Expect(size_t flows) override { m_flows.reserve(flows); }

    void Take(_STime& start, std::vector<_SFlow>& flows) {
        start = m_start;
        flows.swap(m_flows);
    }

  private:
    _STime m_start;
    std::vector<_SFlow> m_flows;
    std::optional<_SFlow> m_flow;
};

class CFlowCounter : public IScriptParts {
  public:
    void Root(const XMLElement&) override {}
    void Begin(const XMLElement& child) override {
        if (!Named(child, "flow")) return;
        int32_t threads = 1;
        ReadDecimal(child, "threadcount", threads);
        ++m_census.flows;
        if (threads > 0) ++m_census.flowsAskingThreads;
    }
    void Inner(const XMLElement&) override {}
    void End() override {}
    void Restart() override { m_census = {}; }
    const ScriptCensus& Census() const { return m_census; }

  private:
    ScriptCensus m_census;
};

}  // namespace

ScriptLoad LoadScript(const char* source, bool fromFile, _STime& startTime, std::vector<_SFlow>& flows,
                      size_t pieceBytes) {
    CFlowReader reader;
    ScriptLoad result = Read(source, fromFile, pieceBytes, reader);
    if (result == ScriptLoad::kLoaded) reader.Take(startTime, flows);
    return result;
}

ScriptLoad CountScript(const char* source, bool fromFile, ScriptCensus& census) {
    CFlowCounter counter;
    ScriptLoad result = Read(source, fromFile, kScriptPieceBytes, counter);
    if (result == ScriptLoad::kLoaded) census = counter.Census();
    return result;
}
