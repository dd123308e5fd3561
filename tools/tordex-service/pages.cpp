// The API-test site's pages, the data report, help, sign-up and password pages.
#include <json/json.h>

#include "json_text.h"
#include "service.h"

namespace tordex {
namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr std::size_t kMaxScriptBytes = 1 << 20;

// The title is escaped here for both places it appears, but body is inserted as markup: callers
// must escape any data they put into it.
std::string Page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + HtmlEscape(title) +
           "</title><style>body{font-family:sans-serif;margin:16px}table{border-collapse:collapse}"
           "td,th{border:1px solid #999;padding:3px "
           "8px}textarea{width:100%;height:360px}</style></head><body><h2>" +
           HtmlEscape(title) + "</h2>\n" + body + "\n</body></html>\n";
}

void Html(httplib::Response& res, int status, const std::string& title, const std::string& body) {
    res.status = status;
    res.set_content(Page(title, body), kHtml);
}

}  // namespace

// Makes a sample script with three steps: login, user info and echo. The arguments land inside
// double-quoted XML attributes, so they are escaped: "a&b" is written as "a&amp;b". The five
// entities HtmlEscape produces are valid in XML as well as in HTML.
std::string ScriptTemplate(const std::string& baseUrl, const std::string& user, const std::string& password) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<script starttime=\"20260101000000\">\n"
           "  <flow id=\"1\" name=\"登录\" threadcount=\"10\" datatype=\"json\" url=\"" +
           HtmlEscape(baseUrl) + "\" username=\"" + HtmlEscape(user) + "\" password=\"" +
           HtmlEscape(password) +
           "\">\n"
           "    <step action=\"post\" page=\"*url*/user/login\" param=\"\" "
           "hparam=\"{^username^:^*username*^,^password^:^*password*^}\"/>\n"
           "    <step action=\"post\" page=\"*url*/user/info\" param=\"token=|token|\" hparam=\"\"/>\n"
           "    <step action=\"post\" page=\"*url*/echo\" param=\"delay_ms=50\" hparam=\"\"/>\n"
           "  </flow>\n</script>\n";
}

namespace {

// A form value from a multipart or url-encoded form.
std::string FormValue(const httplib::Request& req, const std::string& name) {
    // Multipart parts are looked up first, then url-encoded fields, so handlers need not know how
    // the form was sent. A field that is absent gives an empty string, which the callers treat
    // like one left blank.
    if (req.has_file(name)) return req.get_file_value(name).content;
    return req.get_param_value(name);
}

bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > 31) return false;
    // The cast matters: std::isalnum is undefined for a negative char, which a byte from 0x80 up
    // can be.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '@' && c != '-')
            return false;
    return true;
}

// Makes the one-line text for a result's content cell in the data report. Bodies that do not
// parse, have no "params" object or are of a type not listed below give an empty cell. The text
// comes from uploaded data and is not escaped here; the caller does that.
std::string Summary(const std::string& type, const std::string& body) {
    Json::Value doc;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(body.data(), body.data() + body.size(), &doc, &errors) || !doc.isObject()) return {};
    const Json::Value& p = doc["params"];
    // JsonCpp refuses a lookup by key on a value that is neither an object nor null, so this check
    // has to come before the lambda is used.
    if (!p.isObject()) return {};
    // A member that is missing or not a string reads as "", so a partial result leaves gaps in the
    // line instead of failing.
    auto text = [&](const char* key) { return p[key].isString() ? p[key].asString() : std::string(); };
    // With app_name "Demo", app_version "1.0" and phoneModel "X" the line starts "Demo 1.0 · X",
    // followed by the install, run, unload and round counts as they were sent.
    if (type == "app_params")
        return text("app_name") + " " + text("app_version") + " · " + text("phoneModel") + " · 安装 " +
               text("install") + " / 运行 " + text("run") + " / 卸载 " + text("unload") + " / 轮数 " +
               text("test_num");
    if (type == "ravlin_monkey_data")
        return "Ravlin 运行成功 " + text("ravlin_run_OK") + " · monkey 运行成功 " + text("monkey_run_OK");
    if (type == "countData") return text("taskName");
    return {};
}

}  // namespace

// Registers the page routes. The handlers keep references to store and config and run later on
// worker threads, so both must outlive the serving loop, and config.publicUrl must be final before
// requests arrive.
void InstallPages(OneShotServer& server, Store& store, const ServiceConfig& config) {
    server.Get("/apitest/index", [&config](const httplib::Request&, httplib::Response& res) {
        Html(res, 200, "脚本编辑",
             "<form method=\"post\" action=\"/apitest/index/save\" enctype=\"multipart/form-data\">"
             "<p>脚本名称：<input name=\"name\" maxlength=\"64\" required></p>"
             "<p><textarea name=\"script\" required>" +
                 HtmlEscape(ScriptTemplate(config.publicUrl, "", "")) +
                 "</textarea></p><p><button type=\"submit\">保存脚本</button> "
                 "<a href=\"/apitest/index/manage\">脚本管理</a></p></form>");
    });
    server.Post("/apitest/index/save", [&store](const httplib::Request& req, httplib::Response& res) {
        std::string name = FormValue(req, "name");
        std::string script = FormValue(req, "script");
        // Sizes are in bytes, not characters: a name of 22 three-byte Chinese characters is 66
        // bytes and is refused. The form's own limits bind only browsers, so they are checked
        // again here.
        if (name.empty() || name.size() > 64 || script.empty() || script.size() > kMaxScriptBytes)
            return Html(res, 400, "保存失败",
                        "<p>请填写脚本名称和脚本内容。</p><p><a href=\"/apitest/index\">返回</a></p>");
        std::int64_t id = store.AddScript(name, script);
        // An id of 0 means the script was not stored.
        if (!id) return Html(res, 500, "保存失败", "<p>服务错误。</p>");
        Html(res, 200, "保存成功",
             "<p>脚本 " + HtmlEscape(name) + " 已保存（编号 " + std::to_string(id) +
                 "）。</p><p><a href=\"app:/apitest/script/" + std::to_string(id) +
                 "\">下载到测试</a> · <a href=\"/apitest/index/manage\">脚本管理</a> · "
                 "<a href=\"/apitest/index\">继续编辑</a></p>");
    });
    server.Get("/apitest/index/manage", [&store](const httplib::Request&, httplib::Response& res) {
        std::vector<Row> rows;
        {
            // The lock covers only the query. The rows are held in a local vector, so the HTML is
            // built without making other threads wait for the database.
            std::lock_guard lock(store.db().Lock());
            // Only the length of each script is fetched, not its text, which keeps the list small;
            // the newest comes first.
            rows = store.db().Query("SELECT id, name, created, length(body) FROM scripts ORDER BY id DESC");
        }
        std::string table =
            "<table><tr><th>编号</th><th>名称</th><th>保存时间</th><th>大小</th><th>操作</th></tr>";
        for (const auto& r : rows)
            table += "<tr><td>" + HtmlEscape(r[0]) + "</td><td>" + HtmlEscape(r[1]) + "</td><td>" +
                     HtmlEscape(r[2]) + "</td><td>" + HtmlEscape(r[3]) +
                     "</td><td><a href=\"app:/apitest/script/" + HtmlEscape(r[0]) +
                     "\">下载到测试</a> <a href=\"/apitest/script/" + HtmlEscape(r[0]) +
                     "\">查看</a></td></tr>";
        table += "</table>";
        // Replaces the whole table, heading row included, when there is nothing to list.
        if (rows.empty()) table = "<p>还没有保存的脚本。</p>";
        Html(res, 200, "脚本管理", table + "<p><a href=\"/apitest/index\">新建脚本</a></p>");
    });
    // At most 18 digits are accepted, so the largest id is 999999999999999999, which fits in 64
    // bits and std::stoll cannot overflow. A longer number does not match this route at all.
    server.Get(R"(/apitest/script/(\d{1,18}))",
               [&store](const httplib::Request& req, httplib::Response& res) {
                   std::vector<Row> rows;
                   {
                       std::lock_guard lock(store.db().Lock());
                       rows = store.db().Query("SELECT body FROM scripts WHERE id = ?",
                                               {std::int64_t{std::stoll(req.matches[1])}});
                   }
                   if (rows.empty()) return Html(res, 404, "脚本不存在", "");
                   // Sent exactly as stored, without HtmlEscape: this is the XML document itself
                   // and not part of a page.
                   res.set_content(rows[0][0], "application/xml; charset=utf-8");
               });

    server.Get("/auto/service/data_report/token/([^/]*)", [&store](const httplib::Request& req,
                                                                   httplib::Response& res) {
        std::string token = req.matches[1];
        auto uid = store.UserOfToken(token);
        // The token in the path is the only credential here, so the lookup has to succeed before
        // any result is read.
        if (!uid) return Html(res, 404, "数据报告", "<p>令牌无效，请重新登录。</p>");
        std::vector<Row> rows;
        {
            std::lock_guard lock(store.db().Lock());
            // A row belongs to the report when its token or user id matches, or when it shares a
            // guid with a row that does: if row 7 has the user's token and guid G, row 8 with guid
            // G and no token is listed too. The guid <> '' test keeps rows without a guid from
            // being linked to each other. Heartbeats are not listed, yet the inner query still
            // lets one tie a guid to the user. The four parameters follow the order of the
            // question marks.
            rows = store.db().Query(
                "SELECT id, type, guid, received, body FROM results WHERE type <> 'heartBeat' AND "
                "(token = ? OR user_id = ? OR guid IN (SELECT guid FROM results WHERE guid <> '' AND "
                "(token = ? OR user_id = ?))) ORDER BY id DESC LIMIT 1000",
                {token, *uid, token, *uid});
        }
        std::string table =
            "<p>用户：" + HtmlEscape(store.UserName(*uid)) +
            "</p><table><tr><th>编号</th><th>类型</th><th>GUID</th><th>时间</th><th>内容</th></tr>";
        for (const auto& r : rows)
            table += "<tr><td>" + HtmlEscape(r[0]) + "</td><td>" + HtmlEscape(r[1]) + "</td><td>" +
                     HtmlEscape(r[2]) + "</td><td>" + HtmlEscape(r[3]) + "</td><td>" +
                     HtmlEscape(Summary(r[1], r[4])) + "</td></tr>";
        table += "</table>";
        // Added below the table rather than replacing it, because this text also holds the line
        // with the user's name.
        if (rows.empty()) table += "<p>还没有测试结果。</p>";
        Html(res, 200, "数据报告", table);
    });
    server.Get("/auto/service/help_info", [](const httplib::Request&, httplib::Response& res) {
        Html(res, 200, "帮助",
             "<p>适配压力测试：连接手机，勾选本地安装包或等待网络任务，点击开始。</p>"
             "<p>API压力测试：在“脚本编辑”中编写脚本并保存，在“脚本管理”中点击“下载到测试”，"
             "然后在“脚本测试”中准备线程并执行。</p>");
    });

    server.Get("/signup", [](const httplib::Request& req, httplib::Response& res) {
        // channelid comes from the query string and is put into an attribute, so it is escaped: a
        // double quote in it would otherwise end the value early. It is empty when the parameter
        // is absent.
        Html(res, 200, "注册",
             "<form method=\"post\" action=\"/signup\"><input type=\"hidden\" name=\"channelid\" value=\"" +
                 HtmlEscape(req.get_param_value("channelid")) +
                 "\"><p>用户名：<input name=\"name\" maxlength=\"31\" required></p>"
                 "<p>密码：<input type=\"password\" name=\"password\" maxlength=\"31\" required></p>"
                 "<p><button type=\"submit\">注册</button></p></form>");
    });
    server.Post("/signup", [&store](const httplib::Request& req, httplib::Response& res) {
        std::string name = FormValue(req, "name"), password = FormValue(req, "password");
        // The name rule is the one the error text states, with 1 to 31 bytes allowed for both name
        // and password. It is checked before AddUser, so a refused form leaves the store
        // untouched.
        if (!PlainName(name) || password.empty() || password.size() > 31)
            return Html(res, 400, "注册失败",
                        "<p>用户名只能包含字母、数字和 _ . @ -，密码长度 1 到 31。</p>");
        if (!store.AddUser(name, password)) return Html(res, 409, "注册失败", "<p>用户名已存在。</p>");
        Html(res, 200, "注册成功", "<p>用户 " + HtmlEscape(name) + " 已注册，请在 Tordex 中登录。</p>");
    });
    server.Get("/password", [](const httplib::Request&, httplib::Response& res) {
        Html(res, 200, "修改密码",
             "<form method=\"post\" action=\"/password\"><p>用户名：<input name=\"name\" required></p>"
             "<p>原密码：<input type=\"password\" name=\"old\" required></p>"
             "<p>新密码：<input type=\"password\" name=\"password\" maxlength=\"31\" required></p>"
             "<p><button type=\"submit\">修改</button></p></form>");
    });
    server.Post("/password", [&store](const httplib::Request& req, httplib::Response& res) {
        // The journal masks form fields by the names "password" and "old"; renaming either field
        // here or in the form means changing MaskFormPasswords too.
        std::string name = FormValue(req, "name"), old = FormValue(req, "old"),
                    password = FormValue(req, "password");
        if (password.empty() || password.size() > 31)
            return Html(res, 400, "修改失败", "<p>新密码长度 1 到 31。</p>");
        // The old password is what ties the request to the account, as no token is asked for, so
        // this check must stay ahead of SetPassword. A wrong name and a wrong password get the
        // same answer.
        if (!store.CheckUser(name, old)) return Html(res, 403, "修改失败", "<p>用户名或原密码错误。</p>");
        if (!store.SetPassword(name, password)) return Html(res, 500, "修改失败", "<p>服务错误。</p>");
        Html(res, 200, "修改成功", "<p>密码已修改。</p>");
    });
}

}  // namespace tordex
