// API stress engine: script loading, marker substitution, thread sharing, the
// HTTP request class and whole runs against a local HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "apitest/http_download.h"
#include "apitest/qvscript.h"
#include "apitest/script_loader.h"
#include "apitest/script_text.h"
#include "apitest/worker_stacks.h"
#include "platform/clock.h"

namespace {

// The library listens with a backlog of 5; dropped connects would cost a
// one-second SYN retransmission, so the queue is deepened.
class DeepServer : public httplib::Server {
  public:
    int BindLoopback() {
        int port = bind_to_any_port("127.0.0.1");
        ::listen(svr_sock_, 1024);
        return port;
    }
};

// A loopback HTTP server that records what it was sent.
class TestServer {
  public:
    struct Seen {
        std::string path, query, body, contentType, userAgent, method;
        int remotePort;
    };

    TestServer() {
        m_server.set_keep_alive_max_count(100);
        m_server.new_task_queue = [] { return new httplib::ThreadPool(64); };
        auto record = [this](const httplib::Request& req) {
            std::lock_guard lock(m_lock);
            std::string query;
            for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
            m_seen.push_back({req.path, query, req.body, req.get_header_value("Content-Type"),
                              req.get_header_value("User-Agent"), req.method, req.remote_port});
        };
        m_server.Post("/user/login", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (req.body == R"({"u":"alice","p":"s3cret"})")
                res.set_content(R"({"retcode":"0","token":"tok-42","data":{"token":"inner","n":5}})",
                                "application/json");
            else
                res.set_content(R"({"retcode":"1"})", "application/json");
        });
        m_server.Post("/user/info", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(R"({"ok":true})", "application/json");
        });
        m_server.Post("/echo", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("ok", "text/plain");
        });
        m_server.Post("/latin1", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("caf\xe9!", "text/plain");
        });
        m_server.Post("/big", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
        });
        m_server.Post("/redirect", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 302;
            res.set_header("Location", "/somewhere/else?x=1");
        });
        m_server.Post("/auth", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"x\"");
        });
        m_server.Post("/boom", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 500;
        });
        m_server.Post("/slow", [this, record](const httplib::Request& req, httplib::Response& res) {
            record(req);
            for (int i = 0; i < 40 && !m_stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            res.set_content("late", "text/plain");
        });
        m_port = m_server.BindLoopback();
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestServer() {
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }
    std::string Url(const std::string& path, const char* host = "127.0.0.1") const {
        return "http://" + std::string(host) + ":" + std::to_string(m_port) + path;
    }
    std::vector<Seen> Seen_() {
        std::lock_guard lock(m_lock);
        return m_seen;
    }
    size_t Connections() {
        std::set<int> ports;
        for (const auto& s : Seen_()) ports.insert(s.remotePort);
        return ports.size();
    }
    int Port() const { return m_port; }

  private:
    DeepServer m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_lock;
    std::vector<Seen> m_seen;
    std::atomic<bool> m_stopping{false};
};

// Records every listener call.
class Recorder : public IRunStateNotify {
  public:
    struct End {
        int32_t flowId, status;
        int64_t total;
    };
    void OnLog(int32_t flags, const char* text) override {
        std::lock_guard lock(m);
        logs.emplace_back(flags, text);
    }
    void OnShowFlow(const _SFlow& flow) override {
        std::lock_guard lock(m);
        flowsShown.push_back(flow.id);
    }
    void OnShowStep(const _SStep& step) override {
        std::lock_guard lock(m);
        stepsShown.emplace_back(step.page.View());
    }
    void OnShowKeyValue(const _SKeyValue& pair) override {
        std::lock_guard lock(m);
        pairsShown.emplace_back(pair.key.View());
    }
    void OnThreadEnd(int32_t flowId, int32_t status, int64_t total) override {
        std::lock_guard lock(m);
        ends.push_back({flowId, status, total});
        if (status == kFlowEndLast) lastSeen = true;
    }
    void OnCallResult(int32_t flowId, int32_t index, const _SUrlRet& result) override {
        std::lock_guard lock(m);
        calls.push_back({flowId, index, result});
    }
    bool OnLoadScript(const char*, const char*) override { return false; }
    bool OnTestControl(int32_t) override { return false; }

    bool WaitLast(int seconds = 60) {
        for (int i = 0; i < seconds * 100; ++i) {
            {
                std::lock_guard lock(m);
                if (lastSeen) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int CountEnds(int32_t status) {
        std::lock_guard lock(m);
        return CountEndsLocked(status);
    }
    int CountEndsLocked(int32_t status) const {
        int n = 0;
        for (const auto& e : ends) n += e.status == status;
        return n;
    }

    struct Call {
        int32_t flowId, index;
        _SUrlRet result;
    };
    std::mutex m;
    std::vector<std::pair<int32_t, std::string>> logs;
    std::vector<int32_t> flowsShown;
    std::vector<std::string> stepsShown, pairsShown;
    std::vector<End> ends;
    std::vector<Call> calls;
    bool lastSeen = false;
};

std::vector<_SKeyValue> Pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<_SKeyValue> pairs;
    for (auto [k, v] : list) {
        _SKeyValue p;
        CopyField(p.key, k);
        CopyField(p.value, v);
        pairs.push_back(p);
    }
    return pairs;
}

std::string Substitute(std::string text, char marker, std::vector<_SKeyValue> pairs,
                       const char* answer = nullptr, size_t size = 256) {
    std::vector<char> buffer(size, '\0');
    CopyField(buffer.data(), size, text);
    ReplaceMarkers(buffer.data(), size, marker, pairs, answer);
    return buffer.data();
}

// The script of the worked example, against a given base address.
std::string LoginScript(const std::string& base, int threads) {
    return R"(<script starttime="20150601093000">
  <flow id="7" name="Login" threadcount=")" +
           std::to_string(threads) + R"(" datatype="json" url=")" + base +
           R"(" username="alice" password="s3cret">
    <step action="post" page="*url*/user/login" param="" hparam="{^u^:^*username*^,^p^:^*password*^}"/>
    <step action="post" page="*url*/user/info" param="token=|token|$inner=|data\token|" hparam="t=|token|"/>
  </flow>
</script>)";
}

}  // namespace

// ---------------------------------------------------------------- substitution

TEST(Substitution, LoadAndRunTimeCases) {
    auto defaults = Pairs({{"url", "http://h:8"}, {"username", "bob"}, {"password", "pw"}});
    struct Case {
        const char* name;
        const char* text;
        char marker;
        std::vector<_SKeyValue> pairs;
        const char* answer;
        const char* expected;
    } cases[] = {
        {"base address then path", "*url*/user/login", '*', defaults, nullptr, "http://h:8/user/login"},
        {"both occurrences", "*url*|*url*", '*', defaults, nullptr, "http://h:8|http://h:8"},
        {"key without case", "*Url*/x", '*', defaults, nullptr, "http://h:8/x"},
        {"dollar and carets", "a=1$b=^x^", '*', defaults, nullptr, "a=1&b=\"x\""},
        {"no such name stays", "*nokey*/x", '*', defaults, nullptr, "*nokey*/x"},
        {"no defaults at all", "*url*/x", '*', {}, nullptr, "*url*/x"},
        {"name without end", "abc*url", '*', defaults, nullptr, "abc*url"},
        {"credentials in body", "{^u^:^*username*^,^p^:^*password*^}", '*', defaults, nullptr,
         "{\"u\":\"bob\",\"p\":\"pw\"}"},
        {"carets inside inserted value", "v=*k*", '*', Pairs({{"k", "^q^$"}}), nullptr, "v=\"q\"&"},
        {"marker in a value", "*a*", '*', Pairs({{"a", "x*b*"}, {"b", "y"}}), nullptr, "xy"},
        {"value holding its own name", "p=*password*", '*', Pairs({{"password", "a*password*"}}), nullptr,
         nullptr},
        {"value equal to its own name", "p=*password*", '*', Pairs({{"password", "*password*"}}), nullptr,
         "p=*password*"},
        {"run time: first step has no answer", "t=|token|", '|', {}, "", "t=|token|"},
        {"run time: picked earlier", "t=|token|", '|', Pairs({{"token", "old"}}), R"({"token":"new"})",
         "t=old"},
        {"run time: from the answer", "t=|token|", '|', {}, R"({"token":"tok"})", "t=tok"},
        {"run time: nested path", "t=|data\\token|", '|', {}, R"({"data":{"token":"in"}})", "t=in"},
        {"run time: trailing backslash", "t=|token\\|", '|', {}, R"({"token":"tok"})", "t=tok"},
        {"run time: boolean", "t=|ok|", '|', {}, R"({"ok":false})", "t=false"},
        {"run time: not JSON", "t=|token|", '|', {}, "<html>token</html>", "t=|token|"},
        {"run time: absent member", "t=|none|", '|', {}, R"({"token":"x"})", "t=|none|"},
        {"run time: through a text", "t=|token\\x|", '|', {}, R"({"token":"x"})", "t=|token\\x|"},
        {"run time: top-level array", "t=|a|", '|', {}, R"([1,2])", "t=|a|"},
        {"run time: empty segment", "t=|\\a|", '|', {}, R"({"a":"x"})", "t=|\\a|"},
        {"run time: JSON with comments", "t=|a|", '|', {}, "/* c */ {\"a\":\"x\"}", "t=x"},
    };
    for (auto& c : cases) {
        std::string out = Substitute(c.text, c.marker, c.pairs, c.answer);
        if (c.expected != nullptr) {
            EXPECT_EQ(out, c.expected) << c.name;
        }
        EXPECT_LT(out.size(), 256u) << c.name;
    }
}

TEST(Substitution, PositionZeroIsNotExaminedAgainAfterARestart) {
    // After a replacement the walk goes on from position 1, so a "$" that a value puts at 0 stays.
    EXPECT_EQ(Substitute("*a*", '*', Pairs({{"a", "$x$"}})), "$x&");
}

TEST(Substitution, PickedValuesAreKeptAndReused) {
    std::vector<_SKeyValue> picked;
    char text[256] = "a=|data\\token|&b=|data\\token|";
    ReplaceMarkers(text, sizeof text, kRunMarker, picked, R"({"data":{"token":"T"}})");
    EXPECT_STREQ(text, "a=T&b=T");
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_STREQ(picked[0].key, "data\\token");
    char later[256] = "c=|data\\token|";
    ReplaceMarkers(later, sizeof later, kRunMarker, picked, R"({"other":1})");
    EXPECT_STREQ(later, "c=T");
}

TEST(Substitution, NonTextValuesThrow) {
    for (const char* answer : {R"({"t":5})", R"({"t":[1]})", R"({"t":{"a":"b"}})", R"({"t":1.5})"}) {
        char text[256] = "x=|t|";
        std::vector<_SKeyValue> picked;
        EXPECT_THROW(ReplaceMarkers(text, sizeof text, kRunMarker, picked, answer), CPickValueError)
            << answer;
    }
}

TEST(Substitution, DeeplyNestedAnswerOnAWorkerStack) {
    // A hostile answer nested as deep as the buffer allows must not exhaust a worker's 64 KiB stack.
    struct Job {
        std::string result = "unset";
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        std::string answer = std::string(639, '[') + std::string(639, ']');
        std::string objects;
        for (int i = 0; i < 200; ++i) objects += "{\"a\":";
        objects += "\"x\"" + std::string(200, '}');
        static_cast<Job*>(arg)->result = LookupJsonPath(answer, "a") + "|" + LookupJsonPath(objects, "a\\a");
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result, "|");
}

TEST(Substitution, GrowthNeverOverflowsAndCutsOnCharacterBoundary) {
    std::string value = "\xe4\xb8\xad";  // one three-byte character
    std::string big;
    for (int i = 0; i < 60; ++i) big += value;  // 180 bytes
    std::string out = Substitute("*a**a*", '*', Pairs({{"a", big.c_str()}}));
    EXPECT_LE(out.size(), 255u);
    EXPECT_EQ(out.size() % 3, 0u);
    // A value holding its own marked name ends, with the text full or unchanged.
    std::string self = Substitute("*p*", '*', Pairs({{"p", "ab*p*"}}));
    EXPECT_LE(self.size(), 255u);
    EXPECT_EQ(self.substr(0, 4), "abab");
}

TEST(AnswerText, BytesThatAreNotUtf8ShowAsReplacementCharacters) {
    const std::string mark = "\xEF\xBF\xBD";
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},  // valid text stays
        {"caf\xe9", "caf" + mark},                                 // Latin-1 byte
        {"a\xe4\xb8", "a" + mark},                                 // cut at the end: one mark
        {"\xe4\xb8x", mark + "x"},                                 // cut in the middle
        {"\xc0\xaf", mark + mark},                                 // overlong form
        {"\xed\xa0\x80", mark + mark + mark},                      // surrogate
        {"\xf4\x90\x80\x80", mark + mark + mark + mark},           // beyond U+10FFFF
        {"\xf0\x9f\x98\x80\xff", "\xf0\x9f\x98\x80" + mark},       // four bytes, then a stray one
    };
    for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.text), c.expected) << c.text;
    EXPECT_EQ(ValidUtf8("a\xff", "?"), "a?");
}

// ---------------------------------------------------------------- loading

TEST(ScriptLoad, WorkedExample) {
    _STime start;
    std::vector<_SFlow> flows;
    ASSERT_EQ(LoadScript(LoginScript("http://svc:81", 50).c_str(), false, start, flows), ScriptLoad::kLoaded);
    EXPECT_EQ(start.year, 2015);
    EXPECT_EQ(start.month, 6);
    EXPECT_EQ(start.day, 1);
    EXPECT_EQ(start.hour, 9);
    EXPECT_EQ(start.minute, 30);
    EXPECT_EQ(start.second, 0);
    ASSERT_EQ(flows.size(), 1u);
    const _SFlow& f = flows[0];
    EXPECT_EQ(f.id, 7);
    EXPECT_STREQ(f.name, "Login");
    EXPECT_EQ(f.reqThreadCount, 50);
    EXPECT_EQ(f.threadCount, 0);
    EXPECT_EQ(f.dataType, kDataTypeJson);
    ASSERT_EQ(f.defaults.size(), 3u);
    EXPECT_STREQ(f.defaults[0].key, "url");
    EXPECT_STREQ(f.defaults[1].key, "username");
    EXPECT_STREQ(f.defaults[2].key, "password");
    ASSERT_EQ(f.steps.size(), 2u);
    EXPECT_STREQ(f.steps[0].page, "http://svc:81/user/login");
    EXPECT_STREQ(f.steps[0].hparam, R"({"u":"alice","p":"s3cret"})");
    EXPECT_STREQ(f.steps[1].page, "http://svc:81/user/info");
    EXPECT_STREQ(f.steps[1].param, "token=|token|&inner=|data\\token|");
    EXPECT_TRUE(f.steps[1].errCodes.empty());
}

TEST(ScriptLoad, AttributesAndDefaults) {
    _STime start;
    std::vector<_SFlow> flows;
    const char* xml = R"(<anything><flow datatype="JSON" threadcount="x" id="y"><step page="*url*/a"/></flow>
        <other/><flow datatype="yaml" threadcount="0" id="3" name="名字"/><flow datatype="XML"/></anything>)";
    ASSERT_EQ(LoadScript(xml, false, start, flows), ScriptLoad::kLoaded);
    EXPECT_EQ(start.year, 0);
    EXPECT_EQ(start.second, 0);
    ASSERT_EQ(flows.size(), 3u);
    EXPECT_EQ(flows[0].dataType, kDataTypeJson);
    EXPECT_EQ(flows[0].reqThreadCount, 1);
    EXPECT_EQ(flows[0].id, 0);
    EXPECT_TRUE(flows[0].defaults.empty());
    EXPECT_STREQ(flows[0].steps[0].page, "*url*/a");
    EXPECT_EQ(flows[1].dataType, kDataTypeXml);
    EXPECT_EQ(flows[1].reqThreadCount, 0);
    EXPECT_EQ(flows[1].id, 3);
    EXPECT_EQ(flows[2].dataType, kDataTypeXml);
}

TEST(ScriptLoad, ThreadCountAndIdAreDecimalOnly) {
    struct Case {
        const char* text;
        int32_t expected;  // the default 1 when not a decimal number
    } cases[] = {
        {"0x3", 1},  {"0X10", 1}, {"12", 12}, {" 7 ", 7},         {"+5", 5},
        {"010", 10}, {"3abc", 1}, {"", 1},    {"99999999999", 1},
    };
    for (const auto& c : cases) {
        _STime start;
        std::vector<_SFlow> flows;
        std::string xml = std::string("<s><flow threadcount=\"") + c.text + "\" id=\"" + c.text + "\"/></s>";
        ASSERT_EQ(LoadScript(xml.c_str(), false, start, flows), ScriptLoad::kLoaded) << c.text;
        EXPECT_EQ(flows[0].reqThreadCount, c.expected) << c.text;
        EXPECT_EQ(flows[0].id, c.expected == 1 ? 0 : c.expected) << c.text;
    }
}

TEST(ScriptLoad, BadInputKeepsWhatWasLoaded) {
    _STime start;
    std::vector<_SFlow> flows;
    ASSERT_EQ(LoadScript(LoginScript("http://a", 2).c_str(), false, start, flows), ScriptLoad::kLoaded);
    EXPECT_EQ(LoadScript("<script><flow></script>", false, start, flows), ScriptLoad::kParseFailed);
    EXPECT_EQ(LoadScript("", false, start, flows), ScriptLoad::kParseFailed);
    EXPECT_EQ(LoadScript("<!-- only a comment -->", false, start, flows), ScriptLoad::kNoRoot);
    EXPECT_EQ(LoadScript("/no/such/file.xml", true, start, flows), ScriptLoad::kParseFailed);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(start.year, 2015);
}

TEST(ScriptLoad, LongAttributesAreCutWithoutOverflow) {
    std::string wide;
    for (int i = 0; i < 3400; ++i) wide += "\xe4\xb8\xad";  // 10,200 bytes
    std::string xml = "<s starttime=\"" + std::string(10000, '9') + "\"><flow url=\"" +
                      std::string(10000, 'u') + "\" name=\"" + wide + "\" password=\"" + wide +
                      "\"><step page=\"*url*" + std::string(10000, 'p') + "\" param=\"" + wide +
                      "\" hparam=\"*password**password*\"/></flow></s>";
    _STime start;
    std::vector<_SFlow> flows;
    ASSERT_EQ(LoadScript(xml.c_str(), false, start, flows), ScriptLoad::kLoaded);
    const _SFlow& f = flows[0];
    EXPECT_EQ(std::strlen(f.defaults[0].value), 255u);
    EXPECT_LE(std::strlen(f.name), 79u);
    EXPECT_EQ(std::strlen(f.name) % 3, 0u);
    EXPECT_EQ(std::strlen(f.defaults[1].value), 255u);
    EXPECT_EQ(std::strlen(f.steps[0].page), 255u);
    EXPECT_EQ(std::strlen(f.steps[0].param), 255u);
    EXPECT_EQ(std::strlen(f.steps[0].hparam), 255u);
}

namespace {

// Everything loading keeps, as one text to compare.
std::string Loaded(ScriptLoad result, const _STime& t, const std::vector<_SFlow>& flows) {
    std::ostringstream out;
    out << static_cast<int>(result) << " " << t.year << t.month << t.day << t.hour << t.minute << t.second
        << "\n";
    for (const auto& f : flows) {
        out << "flow " << f.id << " " << f.reqThreadCount << " " << f.dataType << " [" << f.name << "]\n";
        for (const auto& kv : f.defaults) out << "  kv [" << kv.key << "] [" << kv.value << "]\n";
        for (const auto& s : f.steps)
            out << "  step [" << s.page << "] [" << s.param << "] [" << s.hparam << "]\n";
    }
    return out.str();
}

std::string LoadedAs(const std::string& xml, size_t pieceBytes) {
    _STime start;
    std::vector<_SFlow> flows;
    ScriptLoad result = LoadScript(xml.c_str(), false, start, flows, pieceBytes);
    return Loaded(result, start, flows);
}

}  // namespace

TEST(ScriptLoad, PiecesGiveWhatTheWholeDocumentGives) {
    const std::string flows =
        "<flow id=\"1\" name=\"a\" url=\"http://h\"><step page=\"*url*/x\" param=\"p=1\"/>"
        "<!-- <step page=\"not a step\"/> --><step page=\"*url*/y\" hparam=\"b&gt;c\"/></flow>\n"
        "<other><flow id=\"99\"/></other>\n"
        "<flow id=\"2\" threadcount=\"0\" name=\"has &gt; and '&quot;'\" data='x>y'>"
        "<![CDATA[ <step page=\"cdata\"/> ]]><step page='q\"uoted'/><group><step page=\"nested\"/></group>"
        "</flow>\n"
        "<flow id=\"3\"><step page=\"s\" ></step ><step\n page=\"t\"/></flow >\n";
    const std::vector<std::string> documents = {
        LoginScript("http://svc:81", 50),
        "<script starttime=\"20260101000000\">\n" + flows + "</script>\n",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- first -->\n<!DOCTYPE script>\n<script>" + flows +
            "</script>",
        "<script a='>'>" + flows + "text between " + flows + "</script>",
        "<script/>",
        "<script></script>",
        "<script><flow/></script>  <!-- after -->",
        "<script><flow/></script></x><flow id=\"5\"/>",  // the parser stops at a stray end tag
        "hello <script><flow/></script>",
        "<script><flow><step/></flow></script> trailing text",
        "<script><flow><?pi here?><step/></flow></script>",
        "<script><?pi here?><flow/></script>",
        "<script><flow><step/></flw></script>",
        "<script><flow><step/></flow></scrip>",
        "<script><flow><step/></flow>",
        "<script><flow><step page=\"x/></flow></script>",
        "<script><flow><step/><step></flow></script>",
        "<!-- only a comment -->",
        "",
        "   ",
        "<script>" + std::string(60, '<') + "</script>",
        [] {
            std::string deep = "<script><flow id=\"1\"><step page=\"d\"/>";
            for (int i = 0; i < 99; ++i) deep += "<d>";
            for (int i = 0; i < 99; ++i) deep += "</d>";
            return deep + "</flow></script>";
        }(),
        [] {
            std::string many = "<script>";
            for (int i = 0; i < 300; ++i)
                many += "<flow id=\"" + std::to_string(i) + "\"><step page=\"p" + std::to_string(i) +
                        "\"/><step page=\"q\"/></flow>";
            return many + "</script>";
        }(),
    };
    for (const auto& xml : documents) {
        const std::string whole = LoadedAs(xml, 0);
        for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, kScriptPieceBytes})
            EXPECT_EQ(LoadedAs(xml, piece), whole) << "piece " << piece << ":\n" << xml;
    }
    // A script cut anywhere reads as the parser reads the cut text.
    const std::string script = documents[1];
    for (size_t cut = 0; cut <= script.size(); ++cut) {
        const std::string part = script.substr(0, cut);
        const std::string whole = LoadedAs(part, 0);
        for (size_t piece : {size_t{1}, size_t{64}})
            ASSERT_EQ(LoadedAs(part, piece), whole) << "piece " << piece << ", cut at " << cut << ":\n"
                                                    << part;
    }
}

TEST(ScriptLoad, FilesAreReadAsTheParserReadsThemAndCounted) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("velmora_scriptload_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string xml =
        "<script><flow id=\"1\" threadcount=\"2\"><step page=\"a\"/></flow>"
        "<flow id=\"2\" threadcount=\"0\"/><flow id=\"3\"/><other/></script>";
    struct Case {
        std::string bytes;
        ScriptLoad result;
        size_t flows;
        size_t asking;
    } cases[] = {
        {xml, ScriptLoad::kLoaded, 3, 2},
        {xml + std::string(1, '\0') + "garbage", ScriptLoad::kLoaded, 3, 2},  // the text ends at a zero byte
        {"<script><flow/>" + std::string(1, '\0') + "</script>", ScriptLoad::kParseFailed, 0, 0},
        {"", ScriptLoad::kParseFailed, 0, 0},
        {"<!-- c -->", ScriptLoad::kNoRoot, 0, 0},
    };
    for (const auto& c : cases) {
        const auto file = dir / "s.xml";
        std::ofstream(file, std::ios::binary) << c.bytes;
        _STime start;
        std::vector<_SFlow> flows;
        EXPECT_EQ(LoadScript(file.c_str(), true, start, flows), c.result) << c.bytes;
        EXPECT_EQ(flows.size(), c.flows) << c.bytes;
        ScriptCensus census;
        EXPECT_EQ(CountScript(file.c_str(), true, census), c.result) << c.bytes;
        EXPECT_EQ(census.flows, c.flows) << c.bytes;
        EXPECT_EQ(census.flowsAskingThreads, c.asking) << c.bytes;
    }
    ScriptCensus none;
    EXPECT_EQ(CountScript((dir / "missing.xml").c_str(), true, none), ScriptLoad::kParseFailed);
    // A step holds only its texts: a million of them cost what their texts cost.
    static_assert(sizeof(_SStep) <= 64 && sizeof(_SKeyValue) <= 16);
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- sharing

TEST(ThreadSharing, Table) {
    struct Case {
        std::vector<int32_t> requested;
        int32_t maximum;
        std::vector<int32_t> expected;
    } cases[] = {
        {{3000, 3000}, 4000, {2000, 2000}},
        {{100, 5000, 5000}, 4000, {100, 1950, 1950}},
        {{50, 20}, 4000, {50, 20}},
        {{0, 3000, 3000}, 4000, {0, 2000, 2000}},
        {{-5, 10}, 4000, {0, 10}},
        {{10, 10}, 0, {0, 0}},
        {{1000, 1000, 1000}, 1000, {333, 333, 333}},
        {{10, 400, 2000, 3000}, 4000, {10, 400, 1795, 1795}},
        {{}, 4000, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ShareThreads(c.requested, c.maximum), c.expected);
}

// ---------------------------------------------------------------- request class

class HttpDownloadTest : public ::testing::Test {
  protected:
    TestServer server;
    CHttpDownload http;
    char answer[1280] = {};
    int32_t Post(const std::string& url, const std::string& body = "") {
        std::memset(answer, 0, sizeof answer);
        length = 1279;
        return http.PostRequest(url.c_str(), body.c_str(), static_cast<int32_t>(body.size()), nullptr, answer,
                                length);
    }
    int32_t length = 0;
};

TEST_F(HttpDownloadTest, PostsBodyWithTheSystemHeaders) {
    EXPECT_EQ(Post(server.Url("/echo?a=1"), "hello"), kHttpOk);
    EXPECT_EQ(http.GetStatusCode(), 200);
    EXPECT_STREQ(answer, "ok");
    EXPECT_EQ(length, 2);
    EXPECT_EQ(Post(server.Url("/echo")), kHttpOk);  // empty body is still posted
    auto seen = server.Seen_();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "hello");
    EXPECT_EQ(seen[0].query, "a=1");
    EXPECT_EQ(seen[0].contentType, "text/plain;charset=UTF-8");
    EXPECT_EQ(seen[0].userAgent, kHttpUserAgent);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].body, "");
}

TEST_F(HttpDownloadTest, CapacityRule) {
    EXPECT_EQ(Post(server.Url("/big?n=1279")), kHttpOk);
    EXPECT_EQ(length, 1279);
    EXPECT_EQ(std::strlen(answer), 1279u);
    EXPECT_EQ(Post(server.Url("/big?n=3000")), kHttpTooLarge);
    EXPECT_EQ(length, 3000);
    EXPECT_EQ(http.GetStatusCode(), 200);
    EXPECT_STREQ(answer, "");  // the first chunk already exceeds the capacity
    EXPECT_EQ(Post(server.Url("/big?n=100000")), kHttpTooLarge);
    EXPECT_EQ(length, 100000);
    EXPECT_EQ(answer[1279], '\0');
}

TEST_F(HttpDownloadTest, StatusesAndFailures) {
    EXPECT_EQ(Post(server.Url("/redirect")), kHttpRedirect);
    EXPECT_EQ(http.GetStatusCode(), 302);
    EXPECT_STREQ(http.GetRedirect(), "/somewhere/else?x=1");
    EXPECT_EQ(server.Seen_().size(), 1u);  // not followed
    EXPECT_EQ(Post(server.Url("/auth")), kHttpUnauthorized);
    EXPECT_EQ(http.GetStatusCode(), 401);
    EXPECT_STREQ(http.GetRedirect(), "");
    EXPECT_EQ(Post(server.Url("/nothing-here")), kHttpNotFound);
    EXPECT_EQ(http.GetStatusCode(), 404);
    EXPECT_EQ(Post(server.Url("/boom")), kHttpFailed);
    EXPECT_EQ(http.GetStatusCode(), 500);
    for (const char* bad : {"", "no scheme here", "http://"}) {
        EXPECT_EQ(Post(bad), kHttpBadUrl) << bad;
        EXPECT_EQ(http.GetStatusCode(), 0);
    }
    // Nobody listens on port 1.
    EXPECT_EQ(Post("http://127.0.0.1:1/x"), kHttpFailed);
    EXPECT_EQ(http.GetStatusCode(), 0);
    // An https URL is sent as plain HTTP to the URL's port.
    EXPECT_EQ(Post("https://127.0.0.1:" + std::to_string(server.Port()) + "/echo"), kHttpOk);
}

TEST_F(HttpDownloadTest, ConnectionKeptWhileTheHostStays) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(server.Url("/echo")), kHttpOk);
    ASSERT_EQ(Post(server.Url("/redirect")), kHttpRedirect);
    ASSERT_EQ(Post(server.Url("/auth")), kHttpUnauthorized);
    ASSERT_EQ(Post(server.Url("/echo")), kHttpOk);
    EXPECT_EQ(server.Connections(), 1u);
    // Another host name for the same server: a new connection, and again when coming back.
    ASSERT_EQ(Post(server.Url("/echo", "localhost")), kHttpOk);
    ASSERT_EQ(Post(server.Url("/echo")), kHttpOk);
    EXPECT_EQ(server.Connections(), 3u);
    // A 404 closes everything: the next request connects anew.
    ASSERT_EQ(Post(server.Url("/missing")), kHttpNotFound);
    ASSERT_EQ(Post(server.Url("/echo")), kHttpOk);
    EXPECT_EQ(server.Connections(), 4u);
}

TEST_F(HttpDownloadTest, SendTimeOutGives408) {
    plat::SetTimeScale(0.02);  // 30 s becomes 600 ms
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Post(server.Url("/slow")), kHttpSendTimeout);
    EXPECT_EQ(http.GetStatusCode(), 408);
    // Far below the unscaled 30 s; libcurl looks at an idle transfer about once a second.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    plat::SetTimeScale(1);
}

namespace {

// A keep-alive HTTP server on a raw socket that takes the second request of its first
// connection and closes that connection without an answer; every other request is answered.
class DroppingServer {
  public:
    DroppingServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 8);
        socklen_t len = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~DroppingServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/x"; }
    int Requests() const { return m_requests; }

  private:
    // One whole request (headers and a Content-Length body); false at the connection's end.
    static bool ReadRequest(int fd, std::string& pending) {
        for (;;) {
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t length = 0;
                size_t at = pending.find("Content-Length:");
                if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 15));
                if (pending.size() >= end + 4 + length) {
                    pending.erase(0, end + 4 + length);
                    return true;
                }
            }
            char buffer[4096];
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            pending.append(buffer, static_cast<size_t>(got));
        }
    }
    void Serve() {
        for (int connection = 0; !m_stop; ++connection) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) return;
            std::string pending;
            for (int request = 0; ReadRequest(fd, pending); ++request) {
                ++m_requests;
                if (connection == 0 && request == 1) break;
                static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

TEST_F(HttpDownloadTest, SendGateHoldsTheConnectedRequestAndCanDropIt) {
    struct Gate {
        bool go = true;
        int calls = 0;
        size_t seenWhenCalled = 99;
        TestServer* server = nullptr;
    } gate;
    gate.server = &server;
    auto atGate = [](void* context) {
        auto* g = static_cast<Gate*>(context);
        ++g->calls;
        g->seenWhenCalled = g->server->Seen_().size();
        return g->go;
    };
    auto run = [&] {
        length = 1279;
        return http.RunPrepared(answer, length);
    };
    // Making the handle ahead sends nothing.
    EXPECT_TRUE(http.Warm());
    EXPECT_TRUE(server.Seen_().empty());
    // Refused at the gate: the request never leaves.
    gate.go = false;
    http.PrepareRequest(server.Url("/echo").c_str(), "a", 1, nullptr);
    http.SetSendGate(atGate, &gate);
    EXPECT_EQ(run(), kHttpCancelled);
    EXPECT_EQ(gate.calls, 1);
    EXPECT_TRUE(server.Seen_().empty());
    // Let through: called once, before the request was sent; the next request passes no gate.
    gate.go = true;
    http.PrepareRequest(server.Url("/echo").c_str(), "b", 1, nullptr);
    http.SetSendGate(atGate, &gate);
    EXPECT_EQ(run(), kHttpOk);
    EXPECT_EQ(gate.calls, 2);
    EXPECT_EQ(gate.seenWhenCalled, 0u);
    EXPECT_EQ(Post(server.Url("/echo"), "c"), kHttpOk);
    EXPECT_EQ(gate.calls, 2);
    auto seen = server.Seen_();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "b");
    // Nothing made ready: no call.
    EXPECT_EQ(run(), kHttpFailed);
    EXPECT_EQ(server.Seen_().size(), 2u);
}

TEST(HttpDownload, ARequestIsSentOnceEvenWhenItsKeptConnectionCloses) {
    DroppingServer server;
    CHttpDownload http;
    char answer[1280];
    auto post = [&] {
        int32_t length = 1279;
        return http.PostRequest(server.Url().c_str(), "b", 1, nullptr, answer, length);
    };
    EXPECT_EQ(post(), kHttpOk);
    // The server took the second request and closed: a failed call, not a second send.
    EXPECT_EQ(post(), kHttpFailed);
    EXPECT_EQ(http.GetStatusCode(), 0);
    EXPECT_EQ(server.Requests(), 2);
    // The next call connects anew.
    EXPECT_EQ(post(), kHttpOk);
    EXPECT_EQ(server.Requests(), 3);
}

// ---------------------------------------------------------------- engine

TEST(Engine, ControlsAndShowing) {
    CQVScript engine;
    Recorder rec;
    EXPECT_EQ(engine.GetMaxThread(), 4000);
    engine.SetMaxThread(10000);
    EXPECT_EQ(engine.GetMaxThread(), 4000);
    EXPECT_FALSE(engine.SetScript(nullptr));
    EXPECT_FALSE(engine.SetScriptFile(nullptr));
    EXPECT_FALSE(engine.SetScriptFile("/no/such/script.xml"));
    EXPECT_STREQ(engine.GetScriptFile(), "");
    engine.SetRunStateNotify(&rec);
    engine.SetRunStateNotify(nullptr);  // ignored
    EXPECT_FALSE(engine.SetScript("<broken"));
    ASSERT_EQ(rec.logs.size(), 1u);
    EXPECT_EQ(rec.logs[0].first, 2);
    EXPECT_EQ(rec.logs[0].second, "qv: load script file is fail!");

    auto dir = std::filesystem::temp_directory_path() / ("velmora_apitest_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "s.xml").string();
    std::ofstream(path) << LoginScript("http://h", 5);
    ASSERT_TRUE(engine.SetScriptFile(path.c_str()));
    EXPECT_STREQ(engine.GetScriptFile(), path.c_str());
    EXPECT_EQ(engine.GetStartTime().year, 2015);
    engine.SetAuxFile("/no/such/aux");
    EXPECT_STREQ(engine.GetAuxFile(), "");
    engine.SetAuxFile(path.c_str());
    EXPECT_STREQ(engine.GetAuxFile(), path.c_str());
    engine.SetUserData(17);
    EXPECT_EQ(engine.GetUserData(), 17);

    engine.ShowScript();
    EXPECT_EQ(rec.flowsShown, std::vector<int32_t>{7});
    engine.ShowFlow(99);
    EXPECT_TRUE(rec.stepsShown.empty());
    engine.ShowFlow(7);
    EXPECT_EQ(rec.stepsShown, (std::vector<std::string>{"http://h/user/login", "http://h/user/info"}));
    EXPECT_EQ(rec.pairsShown, (std::vector<std::string>{"url", "username", "password"}));
    EXPECT_STREQ(engine.GetFlowDefaultKV(0, "USERNAME"), "alice");
    EXPECT_EQ(engine.GetFlowDefaultKV(0, "nokey"), nullptr);
    EXPECT_EQ(engine.GetFlowDefaultKV(3, "url"), nullptr);
    EXPECT_EQ(engine.GetFlowDefaultKV(0, nullptr), nullptr);

    // A failed reload keeps the flows; a reset empties everything.
    EXPECT_FALSE(engine.SetScript("<!-- nothing -->"));
    EXPECT_EQ(engine.Flows().size(), 1u);
    engine.ResetScript();
    EXPECT_TRUE(engine.Flows().empty());
    EXPECT_STREQ(engine.GetScriptFile(), "");
    EXPECT_EQ(engine.GetStartTime().year, 0);
    std::filesystem::remove_all(dir);
}

TEST(Engine, MaximumZeroStartsNoThread) {
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    engine.SetMaxThread(0);
    ASSERT_TRUE(engine.SetScript(LoginScript("http://127.0.0.1:1", 5).c_str()));
    engine.TestControl(kTestPrepare);
    EXPECT_EQ(engine.GetThreadCount(), 0);
    EXPECT_TRUE(engine.RunParams().empty());
    ASSERT_FALSE(rec.logs.empty());
    EXPECT_EQ(rec.logs.back().first, 5);
    EXPECT_EQ(rec.logs.back().second, "已成功启动 0 个线程！");
}

TEST(Engine, WorkedExampleEndToEnd) {
    TestServer server;
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    ASSERT_TRUE(engine.SetScript(LoginScript(server.Url(""), 50).c_str()));
    engine.TestControl(kTestPrepare);
    EXPECT_EQ(engine.GetThreadCount(), 50);
    EXPECT_EQ(rec.logs.back().second, "已成功启动 50 个线程！");
    EXPECT_EQ(engine.Flows()[0].threadCount, 50);
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());

    std::lock_guard lock(rec.m);
    ASSERT_EQ(rec.calls.size(), 100u);
    std::set<int32_t> indexes;
    for (const auto& c : rec.calls) {
        EXPECT_EQ(c.flowId, 7);
        EXPECT_EQ(c.result.status, 200);
        EXPECT_GE(c.result.duration, 0);
        indexes.insert(c.index);
    }
    EXPECT_EQ(indexes.size(), 50u);
    EXPECT_EQ(*indexes.rbegin(), 49);
    int infoCalls = 0;
    for (const auto& c : rec.calls) {
        if (c.result.url.find("/user/info") == std::string::npos) continue;
        ++infoCalls;
        EXPECT_EQ(c.result.url, server.Url("/user/info?token=tok-42&inner=inner"));
        EXPECT_EQ(c.result.answer, R"({"ok":true})");
    }
    EXPECT_EQ(infoCalls, 50);
    // The ends: 50 threads that ran, then the single last-thread notice.
    ASSERT_EQ(rec.ends.size(), 51u);
    EXPECT_EQ(rec.ends.back().status, kFlowEndLast);
    EXPECT_EQ(rec.ends.back().total, 0);
    int ran = 0;
    for (size_t i = 0; i + 1 < rec.ends.size(); ++i) ran += rec.ends[i].status == kFlowEndRan;
    EXPECT_EQ(ran, 50);
    for (const auto& step : engine.Flows()[0].steps) {
        ASSERT_EQ(step.errCodes.size(), 1u);
        EXPECT_EQ(step.errCodes[0].code, 200);
        EXPECT_EQ(step.errCodes[0].count, 50);
    }
    EXPECT_EQ(engine.GetThreadCount(), 0);

    // Server side: the login carried the credentials, the info call the picked token in
    // query and body, and each thread used a single connection for both steps.
    auto seen = server.Seen_();
    ASSERT_EQ(seen.size(), 100u);
    std::map<int, int> perConnection;
    for (const auto& s : seen) {
        ++perConnection[s.remotePort];
        if (s.path == "/user/login") {
            EXPECT_EQ(s.body, R"({"u":"alice","p":"s3cret"})");
        }
        if (s.path == "/user/info") {
            EXPECT_EQ(s.body, "t=tok-42");
        }
    }
    EXPECT_EQ(perConnection.size(), 50u);
}

TEST(Engine, OneStepFlowCountsAndFailures) {
    TestServer server;
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    std::string script = "<s><flow id=\"1\" threadcount=\"50\"><step page=\"" + server.Url("/echo") +
                         "\"/></flow><flow id=\"2\" threadcount=\"20\" url=\"" + server.Url("") +
                         "\"><step page=\"*url*/user/login\" hparam=\"{^u^:^alice^,^p^:^s3cret^}\"/>"
                         "<step page=\"*url*/user/info?n=|data\\n|\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    engine.TestControl(kTestPrepare);
    auto records = engine.RunParams();
    ASSERT_EQ(records.size(), 70u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].flowId, i < 50 ? 1 : 2);
        EXPECT_EQ(records[i].flowIndex, i < 50 ? 0 : 1);
        EXPECT_EQ(records[i].alive, 1);
    }
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The first flow: a single pair (200, 50). The second fails on the number picked
    // by its second step: 20 failed ends and no call results for it.
    const auto& echo = engine.Flows()[0].steps[0].errCodes;
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].code, 200);
    EXPECT_EQ(echo[0].count, 50);
    std::lock_guard lock(rec.m);
    int last = 0, ran = 0, failed = 0;
    for (const auto& e : rec.ends) {
        last += e.status == kFlowEndLast;
        ran += e.status == kFlowEndRan && e.flowId == 1;
        failed += e.status == kFlowEndFailed && e.flowId == 2;
    }
    EXPECT_EQ(last, 1);
    EXPECT_EQ(ran, 50);
    EXPECT_EQ(failed, 20);
    EXPECT_EQ(rec.ends.back().status, kFlowEndLast);
    for (const auto& c : rec.calls) EXPECT_EQ(c.flowId, 1);
}

namespace {

// Waits (up to 10 s) until every thread record of the engine is marked not alive.
void ExpectAllStopped(CQVScript& engine) {
    for (int i = 0; i < 1000; ++i) {
        bool anyAlive = false;
        for (const auto& r : engine.RunParams()) anyAlive |= r.alive != 0;
        if (!anyAlive) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& r : engine.RunParams()) EXPECT_EQ(r.alive, 0);
}

}  // namespace

TEST(Engine, StopEndsWaitingThreadsQuietly) {
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    ASSERT_TRUE(engine.SetScript(LoginScript("http://127.0.0.1:1", 10).c_str()));
    engine.TestControl(kTestPrepare);
    EXPECT_EQ(engine.GetThreadCount(), 10);
    engine.TestControl(kTestStop);
    ExpectAllStopped(engine);
    EXPECT_EQ(engine.GetThreadCount(), 10);  // stopping does not lower the running count
    std::lock_guard lock(rec.m);
    EXPECT_TRUE(rec.ends.empty());
    EXPECT_TRUE(rec.calls.empty());
}

TEST(Engine, PreparingAgainEndsTheWaitingThreadsFirst) {
    TestServer server;
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    std::string script =
        "<s><flow id=\"4\" threadcount=\"8\"><step page=\"" + server.Url("/echo") + "\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    engine.TestControl(kTestPrepare);
    engine.TestControl(kTestPrepare);
    EXPECT_EQ(engine.GetThreadCount(), 8);
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.calls.size(), 8u);
    EXPECT_EQ(server.Seen_().size(), 8u);
}

TEST(Engine, WorkersRunOnStacksOfTheEnginesThatAreGivenBackWhenTheyHaveEnded) {
    TestServer server;
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    struct Made {
        void* stack;
        size_t size;
        int detach;
    };
    std::mutex m;
    std::vector<Made> made;
    engine.SetThreadStarter(
        [&](pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
            Made one{};
            pthread_attr_getstack(attr, &one.stack, &one.size);
            pthread_attr_getdetachstate(attr, &one.detach);
            std::lock_guard lock(m);
            made.push_back(one);
            return pthread_create(thread, attr, routine, arg);
        });
    std::string script =
        "<s><flow id=\"4\" threadcount=\"8\"><step page=\"" + server.Url("/echo") + "\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    const size_t before = CWorkerStacks::MappedBytes();
    engine.TestControl(kTestPrepare);
    ASSERT_EQ(made.size(), 8u);
    std::set<void*> stacks;
    for (const Made& one : made) {
        EXPECT_NE(one.stack, nullptr);
        EXPECT_GE(one.size, kWorkerStackSize);
        // Joined by the engine, not left to free themselves one by one.
        EXPECT_EQ(one.detach, PTHREAD_CREATE_JOINABLE);
        stacks.insert(one.stack);
    }
    EXPECT_EQ(stacks.size(), 8u);
    EXPECT_GT(CWorkerStacks::MappedBytes(), before);
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());
    // With nothing more asked of the engine, the ended run's stacks go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CWorkerStacks::MappedBytes() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(CWorkerStacks::MappedBytes(), before);
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.calls.size(), 8u);
}

TEST(WorkerStacks, EachStackHasAGuardPageBelowIt) {
    CWorkerStacks stacks(3, kWorkerStackSize);
    ASSERT_EQ(stacks.Slots(), 3u);
    auto* second = static_cast<char*>(stacks.Take(1));
    ASSERT_NE(second, nullptr);
    second[0] = 1;
    second[stacks.StackSize() - 1] = 1;
    EXPECT_EQ(stacks.Take(3), nullptr);
    // A stack that overflows faults at once instead of writing into its neighbour.
    EXPECT_DEATH(static_cast<volatile char*>(second)[-1] = 1, "");
}

TEST(Engine, ThreadsThatCannotBeCreatedAreLeftOutOfTheRun) {
    TestServer server;
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    // Every second creation fails, as in a process out of threads.
    std::atomic<int> attempts{0};
    engine.SetThreadStarter(
        [&](pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
            return attempts++ % 2 == 1 ? EAGAIN : pthread_create(thread, attr, routine, arg);
        });
    std::string script =
        "<s><flow id=\"4\" threadcount=\"6\"><step page=\"" + server.Url("/echo") + "\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    engine.TestControl(kTestPrepare);
    EXPECT_EQ(engine.GetThreadCount(), 3);
    EXPECT_EQ(rec.logs.back().second, "已成功启动 3 个线程！");
    auto records = engine.RunParams();
    ASSERT_EQ(records.size(), 6u);
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].alive, i % 2 == 0 ? 1 : 0) << i;
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.CountEndsLocked(kFlowEndRan), 3);
    EXPECT_EQ(rec.CountEndsLocked(kFlowEndLast), 1);
}

namespace {

// Records the nice value each worker runs its flow at.
class NiceRecordingEngine : public CQVScript {
  public:
    std::mutex m;
    std::vector<int> nices;
    bool RunFlow(int32_t flowIndex, std::vector<_SUrlRet>& results, int64_t& totalMs) override {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        {
            std::lock_guard lock(m);
            nices.push_back(nice);
        }
        return CQVScript::RunFlow(flowIndex, results, totalMs);
    }
};

}  // namespace

TEST(Engine, WorkersTakeTheNiceValueSetForThemAndTheCallerKeepsItsOwn) {
    TestServer server;
    const int callerNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    NiceRecordingEngine engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    const int workerNice = std::min(callerNice + 3, 19);
    engine.SetWorkerNice(workerNice);
    std::string script =
        "<s><flow id=\"4\" threadcount=\"4\"><step page=\"" + server.Url("/echo") + "\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    engine.TestControl(kTestPrepare);
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());
    std::lock_guard lock(engine.m);
    EXPECT_EQ(engine.nices, std::vector<int>(4, workerNice));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), callerNice);
}

namespace {

// An engine whose chosen threads run short of memory in their flow.
class StarvedEngine : public CQVScript {
  public:
    std::set<int32_t> starved;
    bool RunFlow(int32_t flowIndex, std::vector<_SUrlRet>& results, int64_t& totalMs) override {
        if (starved.count(CurrentWorkerIndex()) != 0) throw std::bad_alloc();
        return CQVScript::RunFlow(flowIndex, results, totalMs);
    }
};

// A listener that runs short of memory for the chosen threads, on every call they make.
class StarvedRecorder : public Recorder {
  public:
    std::set<int32_t> starved;
    void OnThreadEnd(int32_t flowId, int32_t status, int64_t total) override {
        if (status != kFlowEndLast && starved.count(CQVScript::CurrentWorkerIndex()) != 0)
            throw std::bad_alloc();
        Recorder::OnThreadEnd(flowId, status, total);
    }
    void OnCallResult(int32_t flowId, int32_t index, const _SUrlRet& result) override {
        if (starved.count(index) != 0) throw std::bad_alloc();
        Recorder::OnCallResult(flowId, index, result);
    }
};

}  // namespace

TEST(Engine, AThreadShortOfMemoryFailsAloneAndTheRunEnds) {
    TestServer server;
    StarvedEngine engine;
    StarvedRecorder rec;
    engine.SetRunStateNotify(&rec);
    engine.starved = {1, 2};  // the flow itself cannot allocate
    rec.starved = {2, 3};     // nor can the listener: thread 2 both, thread 3 only the listener
    std::string script =
        "<s><flow id=\"4\" threadcount=\"6\"><step page=\"" + server.Url("/echo") + "\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    engine.TestControl(kTestPrepare);
    ASSERT_EQ(engine.GetThreadCount(), 6);
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());
    std::lock_guard lock(rec.m);
    // Threads 0, 4, 5 ran; 1 failed; 2 and 3 ended without a notice the listener could take.
    EXPECT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.CountEndsLocked(kFlowEndRan), 3);
    EXPECT_EQ(rec.CountEndsLocked(kFlowEndFailed), 1);
    EXPECT_EQ(rec.CountEndsLocked(kFlowEndLast), 1);
    EXPECT_EQ(rec.ends.back().status, kFlowEndLast);
    EXPECT_EQ(engine.GetThreadCount(), 0);
}

TEST(Engine, AnAnswerThatIsNotUtf8KeepsItsBadBytesVisible) {
    TestServer server;
    CQVScript engine;
    std::string script = "<s><flow id=\"1\"><step page=\"" + server.Url("/latin1") + "\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    std::vector<_SUrlRet> results;
    int64_t total = 0;
    ASSERT_TRUE(engine.RunFlow(0, results, total));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].answer, AnswerToAnsi("caf\xef\xbf\xbd!"));
    EXPECT_NE(results[0].answer, "caf!");
}

TEST(Engine, PreConnectOpensEveryConnectionBeforeTheStart) {
    TestServer server;
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    engine.SetPreConnect(true);
    // Two steps on one kept connection; a third flow's first host is unreachable, so it connects as usual.
    std::string script =
        "<s><flow id=\"1\" threadcount=\"20\" url=\"" + server.Url("") +
        "\"><step page=\"*url*/echo\" hparam=\"a\"/><step page=\"*url*/echo\"/></flow>"
        "<flow id=\"2\" threadcount=\"3\"><step page=\"http://127.0.0.1:1/echo\"/></flow></s>";
    ASSERT_TRUE(engine.SetScript(script.c_str()));
    engine.TestControl(kTestPrepare);
    EXPECT_EQ(engine.PreConnectedThreads(), 20);
    // Nothing was sent yet: the requests wait, connected, for the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.Seen_().empty());
    auto asTuple = [](const _STime& t) {
        return std::tuple(t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    };
    _STime released = LocalTimeNow();
    engine.TestControl(kTestStart);
    ASSERT_TRUE(rec.WaitLast());
    std::lock_guard lock(rec.m);
    int ok = 0;
    for (const auto& c : rec.calls) {
        ok += c.flowId == 1 && c.result.status == 200;
        // A call's time starts with the start signal, not when its request was made ready.
        EXPECT_GE(asTuple(c.result.start), asTuple(released));
    }
    EXPECT_EQ(ok, 40);
    EXPECT_EQ(server.Connections(), 20u);
    EXPECT_EQ(rec.CountEndsLocked(kFlowEndRan), 23);
}

TEST(Engine, StopWhileConnectedRequestsWaitSendsNothing) {
    TestServer server;
    CQVScript engine;
    Recorder rec;
    engine.SetRunStateNotify(&rec);
    engine.SetPreConnect(true);
    ASSERT_TRUE(engine.SetScript(LoginScript(server.Url(""), 10).c_str()));
    engine.TestControl(kTestPrepare);
    EXPECT_EQ(engine.PreConnectedThreads(), 10);
    engine.TestControl(kTestStop);
    ExpectAllStopped(engine);
    EXPECT_TRUE(server.Seen_().empty());
    std::lock_guard lock(rec.m);
    EXPECT_TRUE(rec.ends.empty());
    EXPECT_TRUE(rec.calls.empty());
}
