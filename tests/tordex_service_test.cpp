// The reference Tordex service driven over real sockets, as the program and
// the later modules' tests use it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/service_fixture.h"

using testsupport::Exchange;
using testsupport::FaultRule;
using testsupport::HttpExchange;
using testsupport::HttpReply;
using testsupport::ServiceFixture;
using testsupport::TaskOffer;

using testsupport::ReadFile;

namespace {

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errors;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// The program's reply scan: split at double quotes, drop empty pieces, the
// piece two after a key is its value, the last occurrence wins.
std::string Scan(const std::string& reply, const std::string& key) {
    std::vector<std::string> pieces;
    std::string cur;
    for (char c : reply) {
        if (c == '"') {
            if (!cur.empty()) pieces.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) pieces.push_back(cur);
    std::string value;
    for (size_t i = 0; i + 2 < pieces.size(); ++i)
        if (pieces[i] == key) value = pieces[i + 2];
    return value;
}

std::string WriteFile(const std::filesystem::path& path, size_t size, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << data;
    return data;
}

std::string Body(const std::string& type, const std::string& token, const std::string& params) {
    std::string out = "{\n";
    if (!params.empty()) out += "   \"params\" : " + params + ",\n";
    if (!token.empty()) out += "   \"token\" : \"" + token + "\",\n";
    return out + "   \"type\" : \"" + type + "\"\n}\n";
}

// UploadZipFile's bytes exactly: part A, the file, part B, the tail.
std::string ZipUpload(const std::string& path, const std::string& clientName, const std::string& data) {
    std::string a = "----7df2de31b0d0c\r\nContent-Disposition: form-data; name=\"fe\"; filename=\"" +
                    clientName + "\"\r\nContent-type: application/x-zip-compressed\r\n\r\n";
    std::string b = "\r\n----7df2de31b0d0c\r\nContent-Disposition: form-data; name=\"B1\"\r\n\r\nup";
    std::string tail = "\r\n----7df2de31b0d0c--\r\n\r\n";
    return "POST " + path +
           " HTTP/1.1\r\nAccept:  */*\r\nContent-Type: multipart/form-data; boundary=--7df2de31b0d0c\r\n"
           "Host: 127.0.0.1\r\nContent-Length: " +
           std::to_string(a.size() + data.size() + b.size() + tail.size()) +
           "\r\nConnection: Keep-Alive\r\n\r\n" + a + data + b + tail;
}

// UploadLogFile's bytes exactly.
std::string LogUpload(const std::string& token, const std::string& clientName, const std::string& data) {
    std::string t =
        "----7df2de31b0d0c\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\n" + token + "\r\n";
    std::string head = "----7df2de31b0d0c\r\nContent-Disposition: form-data; name=\"logFile\"; filename=\"" +
                       clientName + "\"\r\nContent-type: application/octet-stream\r\n\r\n";
    std::string b1 = "----7df2de31b0d0c\r\nContent-Disposition: form-data; name=\"B1\"\r\n\r\nup\r\n";
    std::string tail = "----7df2de31b0d0c--\r\n";
    return "POST /auto/apitest/uploadLog HTTP/1.1\r\nAccept:  */*\r\nContent-Type: multipart/form-data; "
           "boundary=--7df2de31b0d0c\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(t.size() + head.size() + data.size() + 2 + b1.size() + tail.size()) +
           "\r\nConnection: Keep-Alive\r\n\r\n" + t + head + data + "\r\n" + b1 + tail;
}

class TordexService : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(svc_.Started()) << svc_.Error();
        token_ = svc_.Login();
        ASSERT_FALSE(token_.empty());
    }
    HttpReply Call(const std::string& type, const std::string& params, const std::string& token) {
        return svc_.PostLikeProgram("/Auto/Service", Body(type, token, params));
    }
    Json::Value Dump() { return Parse(svc_.Dump()); }

    ServiceFixture svc_;
    std::string token_;
};

TEST_F(TordexService, LoginAnswersTokenAndUidAsStrings) {
    struct Case {
        std::string user, password, retcode;
    } cases[] = {{"tester", "secret", "0"}, {"tester", "wrong", "1"}, {"nobody", "secret", "1"}};
    for (const auto& c : cases) {
        HttpReply r = Call(
            "login",
            "{\"mobile\":\"" + c.user + "\",\"password\":\"" + c.password + "\",\"vcersion\":\"1.0.0.0\"}",
            "");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(Scan(r.body, "retcode"), c.retcode) << c.user << "/" << c.password;
        if (c.retcode == "0") {
            EXPECT_EQ(Scan(r.body, "token").size(), 32u);
            EXPECT_EQ(Scan(r.body, "uid"), "1");
            EXPECT_NE(Scan(r.body, "token"), token_);  // a fresh token per login
        } else {
            EXPECT_EQ(Scan(r.body, "token"), "");
        }
    }
}

TEST_F(TordexService, RepliesCloseTheConnectionWithAnEndOfStream) {
    // The program's request: the extra CR LF, two blanks past Content-Length.
    std::string body = Body("update_version", "", "") + "  ";
    std::string raw =
        "POST /Auto/Service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: Keep-Alive\r\n\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(svc_.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    std::string got;
    ssize_t n = 0;
    char buf[511];
    for (int i = 0; i < 1000; ++i) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    int err = errno;
    ::close(fd);
    EXPECT_EQ(n, 0) << "reset instead of end of stream: " << err;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(got.find("\"retcode\""), std::string::npos);
}

TEST_F(TordexService, UpdateVersionAnswersPerPlatform) {
    EXPECT_EQ(Scan(svc_.PostLikeProgram("/Auto/Service", Body("update_version", "", "")).body, "platform"),
              "");
    WriteFile(svc_.Dir() / "installer", 20000, 3);
    WriteFile(svc_.Dir() / "installer.sig", 64, 4);
    WriteFile(svc_.Dir() / "r.apk", 15000, 5);
    ASSERT_TRUE(svc_.SetVersion(1, "1.0.2.0", (svc_.Dir() / "installer").string(),
                                (svc_.Dir() / "installer.sig").string(), "tordex.run"));
    ASSERT_TRUE(svc_.SetVersion(2, "1.0.0.3", (svc_.Dir() / "r.apk").string(), "", "ravlin.apk"));
    HttpReply p1 = svc_.PostLikeProgram("/Auto/Service", Body("update_version", "", ""));
    EXPECT_EQ(Scan(p1.body, "platform"), "1");
    EXPECT_EQ(Scan(p1.body, "appVersion"), "1.0.2.0");
    EXPECT_EQ(Scan(p1.body, "filePath"), svc_.BaseUrl() + "/files/version/1/tordex.run");
    HttpReply p2 = svc_.PostLikeProgram("/Auto/ravlin", Body("update_version", "", ""));
    EXPECT_EQ(Scan(p2.body, "platform"), "2");
    EXPECT_EQ(Scan(p2.body, "appVersion"), "1.0.0.3");
    std::string url2 = Scan(p2.body, "filePath");
    ASSERT_EQ(url2, svc_.BaseUrl() + "/files/version/2/ravlin.apk");
    EXPECT_EQ(svc_.Get(url2.substr(svc_.BaseUrl().size())).body, ReadFile(svc_.Dir() / "r.apk"));
    EXPECT_EQ(svc_.Get("/files/version/1/tordex.run.sig").body, ReadFile(svc_.Dir() / "installer.sig"));
    EXPECT_EQ(svc_.Get("/files/version/2/ravlin.apk.sig").status, 404);
    // Only update_version is spoken at /Auto/ravlin.
    EXPECT_EQ(Scan(svc_.PostLikeProgram("/Auto/ravlin", Body("heartBeat", token_, "null")).body, "retcode"),
              "1");
}

TEST_F(TordexService, BadRequestsAreRefusedAndStoreNothing) {
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"malformed JSON", "{\"type\" : \"app_params\", "},
        {"not an object", "[1,2]"},
        {"no type", "{\"params\":{}}"},
        {"unknown type", Body("delete_all", token_, "{}")},
        {"assign_task without token",
         Body("assign_task", "", "{\"phoneList\":{\"860000000000001\":\"A B\"}}")},
        {"assign_task unknown token",
         Body("assign_task", "0123", "{\"phoneList\":{\"860000000000001\":\"A B\"}}")},
        {"heartBeat unknown token", Body("heartBeat", "0123", "null")},
        {"draw_task unknown token",
         Body("draw_task", "0123", "{\"task_id\":\"1\",\"phone_only_number\":\"1\"}")},
        {"submit_task without token",
         Body("submit_task", "", "{\"task_id\":\"1\",\"phone_only_number\":\"1\"}")},
        {"draw_task without task id", Body("draw_task", token_, "{\"phone_only_number\":\"1\"}")},
        {"app_params unknown token", Body("app_params", "0123", "{\"guid\":\"G\"}")},
        {"app_params without params", Body("app_params", "", "")},
        {"heartBeat bad device", Body("heartBeat", token_, "{\"data\":[{\"imei\":5}]}")},
        {"oversized body", Body("app_params", "", "{\"other\":\"" + std::string(1100000, 'x') + "\"}")},
        {"nested too deep", Body("app_params", "", std::string(5000, '[') + std::string(5000, ']'))},
    };
    for (const auto& c : cases) {
        HttpReply r = svc_.PostLikeProgram("/Auto/Service", c.body);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(Scan(r.body, "retcode"), "1") << c.name << ": " << r.body;
        EXPECT_FALSE(Scan(r.body, "message").empty()) << c.name;
        EXPECT_GE(r.status, 400) << c.name;
        EXPECT_LT(r.status, 500) << c.name;
    }
    Json::Value d = Dump();
    EXPECT_EQ(d["results"].size(), 0u);
    EXPECT_EQ(d["devices"].size(), 0u);
    EXPECT_EQ(d["draws"].size(), 0u);
    // Still serving.
    EXPECT_EQ(Scan(svc_.PostLikeProgram("/Auto/Service", Body("heartBeat", token_, "null")).body, "retcode"),
              "0");
}

TEST_F(TordexService, BodiesEndingEarlyAreRefusedAndStoreNothing) {
    std::string json = Body("app_params", "", "{\"guid\":\"G-short\",\"install\":\"1\"}");
    std::string chunk = json.substr(0, 20);
    struct Case {
        const char* name;
        std::string raw;
    } cases[] = {
        // What arrived parses; the announced rest never came.
        {"shorter than Content-Length", "POST /Auto/Service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                            std::to_string(json.size() + 40) + "\r\n\r\n" + json},
        {"chunked without its last chunk",
         "POST /Auto/Service HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             [&] {
                 std::ostringstream hex;
                 hex << std::hex << json.size();
                 return hex.str();
             }() +
             "\r\n" + json + "\r\n"},
        {"chunk cut short",
         "POST /Auto/Service HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + chunk},
        {"form shorter than Content-Length",
         "POST /signup HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
         "60\r\n\r\n"
         "name=late&password=pw1"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        HttpReply r = HttpExchange(svc_.Port(), c.raw, true);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        EXPECT_EQ(Scan(r.body, "retcode"), "1") << c.name;
        EXPECT_NE(Scan(r.body, "message"), "上传成功") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    }
    Json::Value d = Dump();
    EXPECT_EQ(d["results"].size(), 0u);
    EXPECT_EQ(d["users"].size(), 1u);
}

TEST_F(TordexService, JsonThatIsNotUtf8IsRefused) {
    struct Case {
        const char* name;
        std::string guid;  // as it stands in the JSON text
        bool stored;
    } cases[] = {
        {"plain Chinese", "测试-1", true},
        {"escaped surrogate pair", "\\ud83d\\ude00", true},
        {"stray byte", "G\xff", false},
        {"sequence cut short", "G\xe4\xb8", false},
        {"overlong slash", "G\xc0\xaf", false},
        {"encoded surrogate", "G\xed\xa0\x80", false},
        {"above U+10FFFF", "G\xf4\x90\x80\x80", false},
        {"escaped lone surrogate", "G\\udc00", false},
    };
    size_t stored = 0;
    for (const auto& c : cases) {
        HttpReply r = Call("app_params", "{\"guid\":\"" + c.guid + "\"}", "");
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.status, c.stored ? 200 : 400) << c.name << ": " << r.body;
        EXPECT_EQ(Scan(r.body, "retcode"), c.stored ? "0" : "1") << c.name;
        stored += c.stored;
    }
    // The countData report reads JSON the same way.
    EXPECT_EQ(svc_.Post("/auto/apitest", "{\"type\":\"countData\",\"token\":\"" + token_ +
                                             "\",\"params\":{\"taskName\":\"\xfe\",\"countData\":[]}}")
                  .status,
              400);
    Json::Value d = Dump();  // the dump itself must parse
    ASSERT_EQ(d["results"].size(), stored);
    EXPECT_EQ(d["results"][0]["guid"].asString(), "测试-1");
    EXPECT_EQ(d["results"][1]["guid"].asString(), "\xf0\x9f\x98\x80");
}

// A service started with a small body limit.
class TordexServiceLimit : public ::testing::Test {
  protected:
    ServiceFixture svc_{ServiceFixture::Options{"tester", "secret", true, {"--max-body", "100000"}}};
};

std::string Chunked(const std::string& head, const std::string& body) {
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 4096) {
        std::string piece = body.substr(at, 4096);
        std::ostringstream hex;
        hex << std::hex << piece.size();
        out += hex.str() + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST_F(TordexServiceLimit, EveryBodyOverTheLimitGets413) {
    ASSERT_TRUE(svc_.Started()) << svc_.Error();
    auto json = [](size_t size) {
        std::string head = "{\"params\":{\"guid\":\"G\",\"other\":\"";
        std::string tail = "\"},\"type\":\"app_params\"}\n";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    std::string big = json(150000);
    std::string zip = ZipUpload("/Auto/Service/zip_file_upload", "/x/G.zip", std::string(150000, 'Z'));
    std::string multipartHead = zip.substr(0, zip.find("Content-Length:"));
    std::string multipartBody = zip.substr(zip.find("\r\n\r\n") + 4);
    std::string form = "name=big&password=" + std::string(150000, 'p');
    const std::string post = "POST /Auto/Service HTTP/1.1\r\nHost: x\r\n";
    struct Case {
        const char* name;
        std::string raw;
        int status;
    } cases[] = {
        {"JSON with Content-Length",
         post + "Content-Length: " + std::to_string(big.size() + 2) + "\r\n\r\n\r\n" + big + "  ", 413},
        {"chunked JSON", Chunked(post, big), 413},
        {"zip upload with Content-Length", zip, 413},
        {"chunked zip upload", Chunked(multipartHead, multipartBody), 413},
        {"chunked form",
         Chunked("POST /signup HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n", form), 413},
        {"chunked countData", Chunked("POST /auto/apitest HTTP/1.1\r\n", big), 413},
        {"chunked to an unknown path", Chunked("POST /nowhere HTTP/1.1\r\n", big), 413},
        {"chunked PUT", Chunked("PUT /Auto/Service HTTP/1.1\r\n", big), 405},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        HttpReply r = HttpExchange(svc_.Port(), c.raw);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(Scan(r.body, "retcode"), "1") << c.name;
        if (c.status == 413) {
            EXPECT_EQ(Scan(r.body, "message"), "请求过大") << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    }
    // Below the limit a chunked body is fine.
    HttpReply small = HttpExchange(svc_.Port(), Chunked(post, json(50000)));
    EXPECT_EQ(Scan(small.body, "retcode"), "0") << small.body;
    Json::Value d = Parse(svc_.Dump());
    EXPECT_EQ(d["results"].size(), 1u);
    EXPECT_EQ(d["uploads"].size(), 0u);
    EXPECT_EQ(d["users"].size(), 1u);
    for (const auto& e : std::filesystem::directory_iterator(svc_.Dir() / "tmp")) ADD_FAILURE() << e.path();
}

TEST_F(TordexService, AssignDrawSubmitFollowTheTaskRules) {
    const std::string a = "860000000000001", b = "860000000000002", c = "12345678901234567890123456789012";
    std::string apk = (svc_.Dir() / "My App.apk").string();
    WriteFile(apk, 12000, 7);
    std::int64_t forA = svc_.AddTask(apk, 3, ServiceFixture::TimeFromNow(3600), a, "", "Task for A");
    std::int64_t forModel = svc_.AddTask(apk, 2, ServiceFixture::TimeFromNow(3600), "", "Brand M1");
    std::int64_t expired = svc_.AddTask(apk, 1, ServiceFixture::TimeFromNow(-60), a);
    std::int64_t forC = svc_.AddTask(apk, 1, ServiceFixture::TimeFromNow(3600), c);
    ASSERT_GT(forA, 0);
    ASSERT_GT(forModel, 0);
    ASSERT_GT(expired, 0);
    ASSERT_GT(forC, 0);
    EXPECT_EQ(svc_.AddTask(apk, 1, "tomorrow", a), -1);  // malformed end time

    std::string list = "{\"phoneList\":{\"" + a + "\":\"Brand M1\",\"" + b + "\":\"Brand M1\"}}";
    HttpReply r = Call("assign_task", list, token_);
    ASSERT_EQ(Scan(r.body, "retcode"), "0") << r.body;
    Json::Value reply = Parse(r.body);
    ASSERT_TRUE(reply["data"].isArray());
    std::multiset<std::string> got;
    for (const auto& t : reply["data"]) {
        // Every value a string; "deviceId" closes each task object.
        for (const auto& k : t.getMemberNames()) EXPECT_TRUE(t[k].isString()) << k;
        got.insert(t["task_id"].asString() + "@" + t["deviceId"].asString());
        EXPECT_EQ(t["file_url"].asString(),
                  svc_.BaseUrl() + "/files/tasks/" + t["task_id"].asString() + "/My_App.apk");
        EXPECT_EQ(t["sha1"].asString().size(), 40u);
    }
    // "deviceId" closes every task object in the text as sent.
    size_t closing = 0;
    for (size_t at = r.body.find("\"deviceId\":\""); at != std::string::npos;
         at = r.body.find("\"deviceId\":\"", at + 1)) {
        size_t end = r.body.find('"', at + 12);
        if (end != std::string::npos && r.body.compare(end, 2, "\"}") == 0) ++closing;
    }
    EXPECT_EQ(closing, reply["data"].size()) << r.body;
    std::multiset<std::string> want{std::to_string(forA) + "@" + a, std::to_string(forModel) + "@" + a,
                                    std::to_string(forModel) + "@" + b};
    EXPECT_EQ(got, want);
    EXPECT_EQ(reply["data"][0]["runNumber"].asString(), "3");
    // The file behind the URL is the APK.
    EXPECT_EQ(svc_.Get("/files/tasks/" + std::to_string(forA) + "/My_App.apk").body, ReadFile(apk));
    EXPECT_EQ(svc_.Get("/files/tasks/" + std::to_string(forA) + "/other.apk").status, 404);

    auto draw = [&](std::int64_t id, const std::string& imei) {
        return Scan(
            Call("draw_task",
                 "{\"phone_only_number\":\"" + imei + "\",\"task_id\":\"" + std::to_string(id) + "\"}",
                 token_)
                .body,
            "message");
    };
    auto submit = [&](std::int64_t id, const std::string& imei) {
        return Scan(
            Call("submit_task",
                 "{\"phone_only_number\":\"" + imei + "\",\"task_id\":\"" + std::to_string(id) + "\"}",
                 token_)
                .body,
            "retcode");
    };
    EXPECT_EQ(draw(forModel, b), "任务领取成功");
    EXPECT_EQ(draw(forModel, b), "任务已领取");
    EXPECT_NE(draw(forModel, a), "任务领取成功");  // drawn by another phone
    EXPECT_NE(draw(forModel, a), "任务已领取");
    EXPECT_NE(draw(expired, a), "任务领取成功");
    EXPECT_NE(draw(expired, a), "任务已领取");
    EXPECT_NE(draw(forA, b), "任务领取成功");  // meant for another phone
    EXPECT_EQ(draw(999, a), "任务不存在");
    EXPECT_EQ(draw(forC, c), "任务领取成功");  // a 32-character identifier works too

    EXPECT_EQ(submit(forA, a), "1");  // not drawn yet
    EXPECT_EQ(submit(forModel, a), "1");
    EXPECT_EQ(submit(forModel, b), "0");
    EXPECT_EQ(submit(forModel, b), "0");  // again: still fine

    // Drawn and done tasks are no longer offered to anyone else.
    Json::Value again = Parse(Call("assign_task", list, token_).body);
    ASSERT_EQ(again["data"].size(), 1u);
    EXPECT_EQ(again["data"][0]["task_id"].asString(), std::to_string(forA));
    Json::Value d = Dump();
    ASSERT_EQ(d["draws"].size(), 2u);
    EXPECT_EQ(d["draws"][0]["imei"].asString(), b);
    EXPECT_FALSE(d["draws"][0]["submitted_at"].asString().empty());
}

TEST_F(TordexService, HeartBeatStoresDeviceStates) {
    std::string p =
        "{\"data\":[{\"imei\":\"860000000000001\",\"lineType\":\"3\",\"phoneModel\":\"Brand M1\","
        "\"phoneVersion\":\"Android 12\"},{\"imei\":\"860000000000002\",\"lineType\":\"2\","
        "\"phoneModel\":\"Brand M2\",\"phoneVersion\":\"Android 9\"},{\"imei\":\"\",\"lineType\":\"2\","
        "\"phoneModel\":\"Brand M3\",\"phoneVersion\":\"Android 8\"}]}";
    // The third phone's IMEI is not known yet: the report is still taken whole.
    EXPECT_EQ(Scan(Call("heartBeat", p, token_).body, "retcode"), "0");
    EXPECT_EQ(Scan(Call("heartBeat", "null", token_).body, "retcode"), "0");
    Json::Value d = Dump();
    ASSERT_EQ(d["devices"].size(), 2u);
    EXPECT_EQ(d["devices"][0]["line_type"].asString(), "3");
    EXPECT_EQ(d["devices"][1]["model"].asString(), "Brand M2");
    ASSERT_EQ(d["results"].size(), 2u);
    EXPECT_EQ(Parse(d["results"][0]["body"].asString())["params"]["data"][2]["phoneModel"].asString(),
              "Brand M3");
}

TEST_F(TordexService, ResultReportsAreStored) {
    std::string app =
        "{\"app_name\":\"a.apk\",\"guid\":\"G-1\",\"install\":\"3\",\"run\":\"2\",\"unload\":\"3\","
        "\"test_num\":\"3\",\"user_id\":1,\"phoneModel\":\"Brand M1\"}";
    std::string fail =
        "{\"data\":{\"ravlin\":{\"install\":\"\",\"run\":\"\",\"uninstall\":\"\"},\"tordex\":{"
        "\"install\":\"\",\"run\":{\"1\":{\"fail_id\":\"2\",\"fail_message\":\"Error\"}},"
        "\"uninstall\":\"\"}},\"guid\":\"G-1\"}";
    std::string ravlin = "{\"guid\":\"G-1\",\"monkey_run_OK\":\"3\",\"ravlin_run_OK\":\"2\"}";
    for (const auto& [type, params] : std::vector<std::pair<std::string, std::string>>{
             {"app_params", app}, {"tordex_ravlin_fail", fail}, {"ravlin_monkey_data", ravlin}}) {
        HttpReply r = Call(type, params, "");
        EXPECT_EQ(Scan(r.body, "retcode"), "0") << type << r.body;
    }
    EXPECT_EQ(Scan(Call("app_params", app, token_).body, "retcode"), "0");  // a valid token is fine too
    // The companion's statistics are taken at its own endpoint as well.
    EXPECT_EQ(
        Scan(svc_.PostLikeProgram("/Auto/ravlin", Body("ravlin_monkey_data", "", ravlin)).body, "retcode"),
        "0");
    EXPECT_EQ(svc_.Results("ravlin_monkey_data").size(), 2u);
    Json::Value d = Dump();
    ASSERT_EQ(d["results"].size(), 5u);
    EXPECT_EQ(d["results"][0]["type"].asString(), "app_params");
    EXPECT_EQ(d["results"][0]["user_id"].asString(), "1");
    EXPECT_EQ(d["results"][1]["guid"].asString(), "G-1");
    EXPECT_EQ(Parse(d["results"][2]["body"].asString())["params"]["ravlin_run_OK"].asString(), "2");
    EXPECT_EQ(d["results"][3]["token"].asString(), token_);

    // The data report page shows that user's results.
    HttpReply page = svc_.Get("/auto/service/data_report/token/" + token_);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<table>"), std::string::npos);
    EXPECT_NE(page.body.find("a.apk"), std::string::npos);
    EXPECT_NE(page.body.find("ravlin_monkey_data"), std::string::npos);
    EXPECT_EQ(svc_.Get("/auto/service/data_report/token/ffff").status, 404);
    // One log line per request, none with the token in the clear.
    std::string log = svc_.Log();
    EXPECT_NE(log.find("GET /auto/service/data_report/token/*** 200"), std::string::npos) << log;
    EXPECT_NE(log.find("POST /Auto/Service 200"), std::string::npos);
    EXPECT_EQ(log.find(token_), std::string::npos);
    // And the command line lists them.
    auto listed = svc_.Cli({"list-results"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.out.find("tordex_ravlin_fail"), std::string::npos);
}

TEST_F(TordexService, ZipUploadsInTheProgramsFramingAreStored) {
    const std::string words[] = {"zip_file_upload", "monkey_file_upload", "ravlin_file_upload",
                                 "ravlin_fail_upload"};
    std::string data = WriteFile(svc_.Dir() / "big.zip", 256000, 11);  // 2.5 chunks of 102400
    for (const auto& w : words) {
        HttpReply r =
            HttpExchange(svc_.Port(), ZipUpload("/Auto/Service/" + w, "/opt/velmora/logfile/G.zip", data));
        EXPECT_EQ(Scan(r.body, "retcode"), "0") << w << r.body;
    }
    HttpReply log =
        HttpExchange(svc_.Port(), LogUpload(token_, "/opt/velmora/result/20260101.zip", "PK-log"));
    EXPECT_EQ(Scan(log.body, "retcode"), "0") << log.body;
    EXPECT_EQ(Scan(log.body, "message"), "上传成功");

    auto uploads = svc_.Uploads();
    ASSERT_EQ(uploads.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        const auto& u = uploads[i];
        EXPECT_EQ(u.kind, words[i]);
        EXPECT_EQ(u.clientName, "/opt/velmora/logfile/G.zip");
        EXPECT_EQ(u.name, "G.zip");
        EXPECT_EQ(u.fields, (std::map<std::string, std::string>{{"B1", "up"}}));
        EXPECT_EQ(u.size, 256000);
        EXPECT_EQ(u.bytes, data) << words[i];
        EXPECT_EQ(u.path.parent_path().parent_path(), svc_.Dir() / "uploads");
    }
    EXPECT_EQ(uploads[4].token, token_);
    EXPECT_EQ(uploads[4].bytes, "PK-log");
    EXPECT_EQ(uploads[4].fields.at("token"), token_);
}

// The program asks this after a kill cut a send short: a record by type and
// guid, an upload by kind, client file name and size.
TEST_F(TordexService, ResultKnownAnswersForRecordsAndUploads) {
    const std::string app = "{\"guid\":\"G-K\",\"app_name\":\"a.apk\"}";
    ASSERT_EQ(Scan(Call("app_params", app, "").body, "retcode"), "0");
    std::string data = WriteFile(svc_.Dir() / "k.zip", 3000, 5);
    ASSERT_EQ(Scan(HttpExchange(svc_.Port(), ZipUpload("/Auto/Service/monkey_file_upload",
                                                       "/opt/velmora/monkeylog/G-K.zip", data))
                       .body,
                   "retcode"),
              "0");
    const struct {
        std::string params;
        std::string known;  // "" refused
    } cases[] = {
        {R"({"type":"app_params","guid":"G-K"})", "1"},
        {R"({"type":"tordex_ravlin_fail","guid":"G-K"})", "0"},
        {R"({"type":"app_params","guid":"G-OTHER"})", "0"},
        {R"({"upload":"monkey_file_upload","name":"/x/monkeylog/G-K.zip","size":"3000"})", "1"},
        {R"({"upload":"monkey_file_upload","name":"G-K.zip","size":"2999"})", "0"},
        {R"({"upload":"zip_file_upload","name":"G-K.zip","size":"3000"})", "0"},
        {R"({"upload":"zip_file_upload","name":"G-K.zip","size":"-1"})", ""},
        {R"({"guid":"G-K"})", ""},
    };
    for (const auto& c : cases) {
        HttpReply r = Call("result_known", c.params, token_);
        if (c.known.empty()) {
            EXPECT_EQ(r.status, 400) << c.params;
        } else {
            EXPECT_EQ(Scan(r.body, "retcode"), "0") << c.params << r.body;
            EXPECT_EQ(Scan(r.body, "known"), c.known) << c.params;
        }
    }
    EXPECT_EQ(Call("result_known", cases[0].params, "").status, 401);  // only for a signed-in user
    EXPECT_EQ(svc_.Results().size(), 1u);                              // asking stores nothing
}

TEST_F(TordexService, BadUploadsAreRefusedAndStoreNothing) {
    std::string noFile =
        "POST /Auto/Service/zip_file_upload HTTP/1.1\r\nContent-Type: multipart/form-data; "
        "boundary=--7df2de31b0d0c"
        "\r\nContent-Length: 75\r\n\r\n----7df2de31b0d0c\r\nContent-Disposition: form-data; "
        "name=\"B1\"\r\n\r\nup"
        "\r\n----7df2de31b0d0c--\r\n";
    std::string fileOnly =
        "----7df2de31b0d0c\r\nContent-Disposition: form-data; name=\"fe\"; filename=\"/x/G.zip\"\r\n\r\n" +
        std::string(5000, 'X');
    std::string unclosed =
        "POST /Auto/Service/zip_file_upload HTTP/1.1\r\nContent-Type: multipart/form-data; "
        "boundary=--7df2de31b0d0c\r\nContent-Length: " +
        std::to_string(fileOnly.size()) + "\r\n\r\n" + fileOnly;
    struct Case {
        const char* name;
        std::string raw;
    } cases[] = {
        {"no file part", noFile},
        {"no closing boundary", unclosed},
        {"dot-dot file name", ZipUpload("/Auto/Service/zip_file_upload", "../../etc/passwd", "data")},
        {"unknown upload word", ZipUpload("/Auto/Service/evil_upload", "/x/G.zip", "data")},
        {"empty file", ZipUpload("/Auto/Service/zip_file_upload", "/x/G.zip", "")},
        {"log with unknown token", LogUpload("0123", "/x/r.zip", "data")},
        {"log with empty token", LogUpload("", "/x/r.zip", "data")},
        {"not multipart", "POST /Auto/Service/zip_file_upload HTTP/1.1\r\nContent-Length: 4\r\n\r\ndata"},
    };
    for (const auto& c : cases) {
        HttpReply r = HttpExchange(svc_.Port(), c.raw);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_EQ(Scan(r.body, "retcode"), "1") << c.name << ": " << r.body;
        EXPECT_GE(r.status, 400) << c.name;
    }
    EXPECT_EQ(Dump()["uploads"].size(), 0u);
    for (const auto& e : std::filesystem::recursive_directory_iterator(svc_.Dir() / "uploads"))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
    for (const auto& e : std::filesystem::directory_iterator(svc_.Dir() / "tmp")) ADD_FAILURE() << e.path();
}

TEST_F(TordexService, FaultsFailTheChosenRequestsOnly) {
    std::string apk = (svc_.Dir() / "f.apk").string();
    std::string data = WriteFile(apk, 12000, 21);
    std::int64_t task = svc_.AddTask(apk, 1, ServiceFixture::TimeFromNow(3600), "860000000000001");
    std::string file = "/files/tasks/" + std::to_string(task) + "/f.apk";
    std::string zip = ZipUpload("/Auto/Service/zip_file_upload", "/opt/v/logfile/G.zip", "PK-zip");
    std::string scripted = "{\"retcode\":\"0\",\"message\":\"任务领取成功\"}";
    ASSERT_TRUE(svc_.AddFault({"/Auto/Service", "app_params", "", "answer", 500, "", 0, 0, 2}));
    ASSERT_TRUE(svc_.AddFault({"/files/tasks/*", "", "GET", "drop", 500, "", 0, 0, 1}));
    ASSERT_TRUE(svc_.AddFault({"/Auto/Service/zip_file_upload", "", "", "stall", 500, "", 300, 0, 1}));
    ASSERT_TRUE(svc_.AddFault({"/Auto/Service", "submit_task", "", "delay", 500, "", 300, 0, 1}));
    ASSERT_TRUE(svc_.AddFault({"/Auto/Service", "draw_task", "", "answer", 200, scripted, 0, 1, 0}));
    ASSERT_TRUE(svc_.AddFault({"/Auto/Service", "ravlin_monkey_data", "", "late", 500, "", 600, 0, 1}));
    ASSERT_TRUE(svc_.AddFault({"/Auto/Service/monkey_file_upload", "", "", "late", 500, "", 600, 0, 1}));
    EXPECT_FALSE(svc_.AddFault({"*", "", "", "explode", 500, "", 0, 0, 1}));

    auto elapsed = [](auto start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    std::string app = "{\"guid\":\"G-f\"}";
    // Two app_params answered 500 with nothing stored; the third and other types pass.
    HttpReply first = Call("app_params", app, "");
    EXPECT_EQ(first.status, 500);
    EXPECT_EQ(Scan(first.body, "retcode"), "1");
    EXPECT_EQ(Scan(Call("heartBeat", "null", token_).body, "retcode"), "0");
    EXPECT_EQ(Call("app_params", app, "").status, 500);
    EXPECT_EQ(Scan(Call("app_params", app, "").body, "retcode"), "0");
    // The first download is dropped without an answer, the next is served.
    EXPECT_FALSE(svc_.Get(file).ok);
    EXPECT_EQ(svc_.Get(file).body, data);
    // A stalled upload gets no answer and stores nothing.
    auto start = std::chrono::steady_clock::now();
    HttpReply stalled = HttpExchange(svc_.Port(), zip);
    EXPECT_FALSE(stalled.ok);
    EXPECT_GE(elapsed(start), 300);
    EXPECT_EQ(Scan(HttpExchange(svc_.Port(), zip).body, "retcode"), "0");
    // draw_task: the first passes, every later one gets the scripted answer.
    auto draw = [&] {
        return Call(
            "draw_task",
            "{\"phone_only_number\":\"860000000000001\",\"task_id\":\"" + std::to_string(task) + "\"}",
            token_);
    };
    EXPECT_EQ(Scan(draw().body, "message"), "任务领取成功");
    EXPECT_EQ(draw().body, scripted);
    EXPECT_EQ(draw().body, scripted);
    start = std::chrono::steady_clock::now();
    HttpReply late = Call(
        "submit_task",
        "{\"phone_only_number\":\"860000000000001\",\"task_id\":\"" + std::to_string(task) + "\"}", token_);
    EXPECT_EQ(Scan(late.body, "retcode"), "0");  // delayed, then handled
    EXPECT_GE(elapsed(start), 300);
    // A late answer leaves only once the report or the upload is stored.
    const std::string monkeyZip =
        ZipUpload("/Auto/Service/monkey_file_upload", "/opt/v/monkeylog/G.zip", "PK-monkey");
    for (bool upload : {false, true}) {
        start = std::chrono::steady_clock::now();
        std::atomic<bool> answered{false};
        HttpReply reply;
        std::thread client([&] {
            reply = upload ? HttpExchange(svc_.Port(), monkeyZip) : Call("ravlin_monkey_data", app, "");
            answered = true;
        });
        auto stored = [&] {
            return upload ? svc_.Uploads("monkey_file_upload").size()
                          : svc_.Results("ravlin_monkey_data").size();
        };
        for (int i = 0; i < 500 && stored() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(stored(), 1u) << upload;
        EXPECT_FALSE(answered) << upload;
        client.join();
        EXPECT_EQ(Scan(reply.body, "retcode"), "0") << upload;
        EXPECT_GE(elapsed(start), 600) << upload;
    }

    Json::Value rules = svc_.Faults();
    ASSERT_EQ(rules.size(), 7u);
    const int hits[] = {2, 1, 1, 1, 2, 1, 1};
    for (Json::ArrayIndex i = 0; i < 7; ++i) EXPECT_EQ(rules[i]["hits"].asInt(), hits[i]) << i;
    EXPECT_EQ(svc_.Results("app_params").size(), 1u);
    EXPECT_EQ(svc_.Uploads("zip_file_upload").size(), 1u);
    for (const auto& e : std::filesystem::directory_iterator(svc_.Dir() / "tmp")) ADD_FAILURE() << e.path();
    // Every request is in the record, with the fault it got.
    std::vector<Exchange> apps = svc_.Requests("/Auto/Service", "app_params");
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].fault, "answer");
    EXPECT_EQ(apps[2].fault, "");
    std::vector<Exchange> uploads = svc_.Requests("/Auto/Service/zip_file_upload");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].fault, "stall");

    ASSERT_TRUE(svc_.ClearFaults());
    EXPECT_EQ(Scan(draw().body, "message"), "任务已完成");  // the service's own answer again
}

TEST_F(TordexService, RecordsAndStoresWhatTheProgramSends) {
    std::string apk = (svc_.Dir() / "r.apk").string();
    std::string data = WriteFile(apk, 12000, 22);
    const std::string imei = "860000000000001";
    std::int64_t task = svc_.AddTask(TaskOffer{apk, 4, ServiceFixture::TimeFromNow(3600), imei, "", "Title R",
                                               "r.b.apk", "0000000000000000000000000000000000000000"});
    ASSERT_GT(task, 0);
    EXPECT_EQ(
        svc_.AddTask(TaskOffer{apk, 1, ServiceFixture::TimeFromNow(3600), imei, "", "", "../x.apk", ""}), -1);
    // assign_task offers the task as set up: its URL name and the stated SHA-1.
    Json::Value offered =
        Parse(Call("assign_task", "{\"phoneList\":{\"" + imei + "\":\"Brand M1\"}}", token_).body)["data"][0];
    EXPECT_EQ(offered["file_url"].asString(),
              svc_.BaseUrl() + "/files/tasks/" + std::to_string(task) + "/r.b.apk");
    EXPECT_EQ(offered["sha1"].asString(), std::string(40, '0'));
    EXPECT_EQ(offered["runNumber"].asString(), "4");
    EXPECT_EQ(offered["product_title"].asString(), "Title R");
    EXPECT_EQ(svc_.Get("/files/tasks/" + std::to_string(task) + "/r.b.apk").body, data);

    // Draws and submits per task and IMEI, refused ones included.
    auto params = [&](const std::string& who) {
        return "{\"phone_only_number\":\"" + who + "\",\"task_id\":\"" + std::to_string(task) + "\"}";
    };
    Call("submit_task", params(imei), token_);  // refused: not drawn yet
    Call("draw_task", params("860000000000009"), token_);
    Call("draw_task", params(imei), token_);
    Call("submit_task", params(imei), token_);
    std::vector<Exchange> draws = svc_.Requests("/Auto/Service", "draw_task");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].json["params"]["phone_only_number"].asString(), "860000000000009");
    EXPECT_EQ(draws[0].status, 403);
    EXPECT_EQ(Scan(draws[1].reply, "message"), "任务领取成功");
    std::vector<Exchange> submits = svc_.Requests("/Auto/Service", "submit_task");
    ASSERT_EQ(submits.size(), 2u);
    EXPECT_EQ(Scan(submits[0].reply, "retcode"), "1");
    EXPECT_EQ(Scan(submits[1].reply, "retcode"), "0");
    auto stored = svc_.Draws();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].taskId, task);
    EXPECT_EQ(stored[0].imei, imei);
    EXPECT_FALSE(stored[0].submittedAt.empty());

    // A styled body arrives byte for byte (the extra CR LF first); the stored
    // record holds the same document.
    std::string styled =
        "{\n   \"params\" : {\n      \"guid\" : \"G-r\",\n      \"install\" : \"4\"\n   },\n"
        "   \"type\" : \"app_params\"\n}\n";
    svc_.PostLikeProgram("/Auto/Service", styled);
    std::string heartBeat =
        Body("heartBeat", token_,
             "{\"data\":[{\"imei\":\"" + imei +
                 "\",\"lineType\":\"3\",\"phoneModel\":\"Brand M1\",\"phoneVersion\":\"12\"}]}");
    svc_.PostLikeProgram("/Auto/Service", heartBeat);
    std::vector<Exchange> apps = svc_.Requests("", "app_params");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].body, "\r\n" + styled);
    EXPECT_EQ(apps[0].Header("content-length"), std::to_string(styled.size() + 2));
    EXPECT_EQ(apps[0].Header("Accept"), "text/html;image/gif;image/jpeg;*/*");
    auto results = svc_.Results("app_params");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].guid, "G-r");
    EXPECT_EQ(results[0].doc["params"]["install"].asString(), "4");
    auto beats = svc_.Results("heartBeat");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].doc["params"]["data"][0]["lineType"].asString(), "3");
    ASSERT_EQ(svc_.Devices().size(), 1u);
    EXPECT_EQ(svc_.Devices()[0].lineType, "3");

    // A download's range is recorded; the login's password is not.
    HttpExchange(svc_.Port(), "GET /files/tasks/" + std::to_string(task) +
                                  "/r.b.apk HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\n\r\n");
    std::vector<Exchange> gets = svc_.Requests("/files/tasks/" + std::to_string(task) + "/r.b.apk");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].range, "bytes=0-99");
    EXPECT_EQ(gets[1].status, 206);
    std::vector<Exchange> logins = svc_.Requests("/Auto/Service", "login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].json["params"]["password"].asString(), "***");
    EXPECT_EQ(logins[0].json["params"]["mobile"].asString(), "tester");
    EXPECT_NE(logins[0].reply.find(token_), std::string::npos);
    svc_.Post("/password", "name=tester&old=secret&password=new9", "application/x-www-form-urlencoded");
    ASSERT_EQ(svc_.Requests("/password").size(), 1u);
    EXPECT_EQ(svc_.Requests("/password")[0].body, "name=tester&old=***&password=***");
    EXPECT_TRUE(svc_.WaitForRequests("/Auto/Service", "heartBeat", 1, 1000));
}

TEST_F(TordexService, FilesAnswerHeadAndByteRanges) {
    std::string data = WriteFile(svc_.Dir() / "t.apk", 10001, 13);
    std::int64_t id =
        svc_.AddTask((svc_.Dir() / "t.apk").string(), 1, ServiceFixture::TimeFromNow(3600), "1");
    std::string path = "/files/tasks/" + std::to_string(id) + "/t.apk";
    HttpReply head = svc_.Head(path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), "10001");
    EXPECT_TRUE(head.body.empty());
    auto range = [&](const std::string& prefix, const std::string& r) {
        return HttpExchange(
            svc_.Port(), "GET " + prefix + path + " HTTP/1.1\r\nHost: x\r\nRange: bytes=" + r + "\r\n\r\n");
    };
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        size_t first, length;
    } cases[] = {
        {"0-1999", 206, "bytes 0-1999/10001", 0, 2000},
        {"8000-10000", 206, "bytes 8000-10000/10001", 8000, 2001},
        {"9000-", 206, "bytes 9000-10000/10001", 9000, 1001},
        {"-10", 206, "bytes 9991-10000/10001", 9991, 10},
        {"9990-20000", 206, "bytes 9990-10000/10001", 9990, 11},
        {"10001-10005", 416, "bytes */10001", 0, 0},
        {"500-100", 416, "", 0, 0},  // refused by the HTTP library itself
    };
    for (const auto& c : cases) {
        HttpReply r = range("", c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.Header("Content-Range"), c.contentRange) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(r.body, data.substr(c.first, c.length)) << c.range;
        }
    }
    // Faults for transport tests: a range answered whole, a range cut short,
    // a length not announced.
    HttpReply whole = range("/fault/norange", "2000-3999");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, data);
    HttpReply first = range("/fault/drop", "0-1999");
    EXPECT_EQ(first.body, data.substr(0, 2000));
    HttpReply cut = range("/fault/drop", "2000-3999");
    EXPECT_EQ(cut.status, 206);
    EXPECT_EQ(cut.Header("Content-Length"), "2000");
    EXPECT_LT(cut.body.size(), 2000u);
    HttpReply unannounced = svc_.Head("/fault/nolength" + path);
    EXPECT_EQ(unannounced.status, 200);
    EXPECT_EQ(unannounced.Header("Content-Length"), "");
    EXPECT_EQ(svc_.Get("/files/tasks/77/t.apk").status, 404);
    EXPECT_EQ(svc_.Get("/files/../tordex.db").status, 404);
}

TEST_F(TordexService, ScriptPagesSaveListAndServeScripts) {
    HttpReply editor = svc_.Get("/apitest/index");
    EXPECT_EQ(editor.status, 200);
    EXPECT_NE(editor.body.find("<form"), std::string::npos);
    EXPECT_NE(editor.body.find(svc_.BaseUrl()), std::string::npos);  // the template calls this service
    std::string script = "<?xml version=\"1.0\"?><script><flow id=\"7\" name=\"A&lt;B\"/></script>";
    std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n<b>login</b>\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"script\"\r\n\r\n" +
        script + "\r\n--XyZ--\r\n";
    HttpReply saved = svc_.Post("/apitest/index/save", body, "multipart/form-data; boundary=XyZ");
    EXPECT_EQ(saved.status, 200) << saved.body;
    HttpReply manage = svc_.Get("/apitest/index/manage");
    EXPECT_NE(manage.body.find("href=\"app:/apitest/script/1\""), std::string::npos) << manage.body;
    EXPECT_NE(manage.body.find("&lt;b&gt;login&lt;/b&gt;"), std::string::npos);  // names are escaped
    HttpReply download = svc_.Get("/apitest/script/1");
    EXPECT_EQ(download.body, script);
    EXPECT_NE(download.Header("Content-Type").find("xml"), std::string::npos);
    EXPECT_EQ(svc_.Get("/apitest/script/2").status, 404);
    EXPECT_EQ(svc_.Post("/apitest/index/save", "name=x", "application/x-www-form-urlencoded").status, 400);
    EXPECT_EQ(svc_.Get("/auto/service/help_info").status, 200);
}

TEST_F(TordexService, SignupAndPasswordPagesManageAccounts) {
    EXPECT_EQ(svc_.Get("/signup?channelid=100201015001").status, 200);
    EXPECT_EQ(svc_.Post("/signup", "name=newbie&password=pw1", "application/x-www-form-urlencoded").status,
              200);
    EXPECT_EQ(svc_.Post("/signup", "name=newbie&password=pw2", "application/x-www-form-urlencoded").status,
              409);
    EXPECT_EQ(svc_.Post("/signup", "name=..%2Fx&password=pw", "application/x-www-form-urlencoded").status,
              400);
    EXPECT_EQ(svc_.Get("/password").status, 200);
    EXPECT_EQ(svc_.Post("/password", "name=newbie&old=bad&password=pw3", "application/x-www-form-urlencoded")
                  .status,
              403);
    EXPECT_EQ(svc_.Post("/password", "name=newbie&old=pw1&password=pw3", "application/x-www-form-urlencoded")
                  .status,
              200);
    auto login = [&](const std::string& pw) {
        return Scan(Call("login", "{\"mobile\":\"newbie\",\"password\":\"" + pw + "\"}", "").body, "retcode");
    };
    EXPECT_EQ(login("pw1"), "1");
    EXPECT_EQ(login("pw3"), "0");
}

TEST_F(TordexService, ApiTestReportAndTargets) {
    std::string report =
        "{\"params\":{\"countData\":[{\"ApiUrl\":\"http://x/user/login\",\"codeData\":{\"200\":45},"
        "\"runNumber\":45}],\"taskName\":\"Login\"},\"token\":\"" +
        token_ + "\",\"type\":\"countData\"}";
    Json::Value ok = Parse(svc_.Post("/auto/apitest", report).body);
    EXPECT_EQ(ok["retcode"].asString(), "0");
    Json::Value bad =
        Parse(svc_.Post("/auto/apitest", "{\"type\":\"countData\",\"token\":\"0\",\"params\":{}}").body);
    EXPECT_EQ(bad["retcode"].asString(), "1");
    EXPECT_EQ(Dump()["results"].size(), 1u);

    // The targets the demo scripts and the engine's tests call; every call is a POST there.
    Json::Value login =
        Parse(svc_.Post("/user/login", "{\"username\":\"tester\",\"password\":\"secret\"}").body);
    ASSERT_EQ(login["retcode"].asString(), "0");
    std::string t = login["token"].asString();
    EXPECT_EQ(Parse(svc_.Post("/user/info?token=" + t, "").body)["name"].asString(), "tester");
    EXPECT_EQ(svc_.Post("/user/info?token=nope", "").status, 401);
    EXPECT_EQ(svc_.Post("/user/login", "{\"username\":\"tester\",\"password\":\"x\"}").status, 401);
    auto start = std::chrono::steady_clock::now();
    Json::Value echo = Parse(svc_.Post("/echo?delay_ms=300", "hello").body);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(echo["body"].asString(), "hello");
    EXPECT_EQ(echo["delay_ms"].asString(), "300");
    EXPECT_GE(ms, 300);
}

// 4000 simultaneous connections from one process, all answered.
TEST_F(TordexService, AnswersFourThousandSimultaneousConnections) {
    constexpr int kConnections = 4000;
    std::vector<int> fds;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(svc_.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kConnections; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0) << i;
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
        fds.push_back(fd);
    }
    const std::string req = "GET /echo?delay_ms=20 HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int fd : fds)
        ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::vector<std::string> replies(fds.size());
    std::vector<bool> done(fds.size(), false);
    size_t left = fds.size();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> p;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); ++i)
            if (!done[i]) p.push_back({fds[i], POLLIN, 0}), index.push_back(i);
        if (::poll(p.data(), p.size(), 1000) <= 0) continue;
        for (size_t k = 0; k < p.size(); ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::recv(p[k].fd, buf, sizeof buf, 0);
            if (n > 0) {
                replies[index[k]].append(buf, static_cast<size_t>(n));
            } else {
                done[index[k]] = true;
                --left;
            }
        }
    }
    int answered = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        ::close(fds[i]);
        if (replies[i].rfind("HTTP/1.1 200", 0) == 0 &&
            replies[i].find("\"retcode\":\"0\"") != std::string::npos)
            ++answered;
    }
    EXPECT_EQ(answered, kConnections);
}

TEST(TordexServiceDemo, SeedMakesUserTasksAndCompanionVersion) {
    ServiceFixture svc(
        ServiceFixture::Options{"tester", "secret", true, {"--demo", "--demo-model", "Velmora Sim1"}});
    ASSERT_TRUE(svc.Started()) << svc.Error();
    Json::Value d = Parse(svc.Dump());
    ASSERT_EQ(d["users"].size(), 2u);
    EXPECT_EQ(d["users"][1]["name"].asString(), "demo");
    EXPECT_EQ(d["tasks"].size(), 3u);
    EXPECT_EQ(d["scripts"].size(), 1u);
    HttpReply v = svc.PostLikeProgram("/Auto/ravlin", "{\"type\":\"update_version\"}\n");
    std::string url = Scan(v.body, "filePath");
    ASSERT_EQ(url.rfind(svc.BaseUrl(), 0), 0u) << v.body;
    HttpReply apk = svc.Get(url.substr(svc.BaseUrl().size()));
    EXPECT_GT(apk.body.size(), 10000u);
    EXPECT_EQ(apk.body.substr(0, 2), "PK");
}

}  // namespace
