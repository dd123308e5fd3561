#include "admin.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "auth.h"
#include "service.h"
#include "sha1.h"
#ifdef TORDEX_HAVE_APKGEN
#include "apkgen/apkgen.h"
#endif

namespace fs = std::filesystem;

namespace tordex {
namespace {

// The program accepts a task file only as "<name>.apk" with a single dot.
std::string PlainApkName(const std::string& base) {
    std::string stem = base;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".apk") == 0) stem.resize(stem.size() - 4);
    std::string out;
    for (char c : stem)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    if (out.empty()) out = "app";
    return out.substr(0, 120) + ".apk";
}

bool PlainFileName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

bool CopyIn(const std::string& dir, const std::string& from, const std::string& stored) {
    std::error_code ec;
    fs::copy_file(from, FilesDir(dir) + "/" + stored, fs::copy_options::overwrite_existing, ec);
    if (ec) std::fprintf(stderr, "cannot copy %s: %s\n", from.c_str(), ec.message().c_str());
    return !ec;
}

std::string TimeIn(int days) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

int AddTask(Store& store, const std::string& dir, const TaskSpec& desc, std::int64_t& id) {
    if (!fs::is_regular_file(desc.apk)) {
        std::fprintf(stderr, "no such APK: %s\n", desc.apk.c_str());
        return 1;
    }
    if (desc.imei.empty() == desc.model.empty()) {
        std::fprintf(stderr, "give either an IMEI or a phone model\n");
        return 1;
    }
    if (!IsTimeText(desc.endTime)) {
        std::fprintf(stderr, "end time must read YYYY-MM-DD hh:mm:ss\n");
        return 1;
    }
    if (desc.rounds < 1 || desc.rounds > 100000) {
        std::fprintf(stderr, "rounds must be 1 or more\n");
        return 1;
    }
    Task t;
    if (!desc.urlName.empty() && !PlainFileName(desc.urlName)) {
        std::fprintf(stderr, "URL name must be plain letters, digits, '-', '_' and '.'\n");
        return 1;
    }
    if (desc.sha1.size() > 63 || desc.sha1.find_first_of("\"\\") != std::string::npos) {
        std::fprintf(stderr, "SHA-1 text must be at most 63 characters, without quotes\n");
        return 1;
    }
    t.fileName = !desc.urlName.empty()
                     ? desc.urlName
                     : PlainApkName(desc.name.empty() ? fs::path(desc.apk).filename().string() : desc.name);
    t.title = desc.title.empty() ? fs::path(desc.apk).filename().string() : desc.title;
    t.storedName = StoredName("task", ".apk");
    t.sha1 = desc.sha1.empty() ? Sha1OfFile(desc.apk) : desc.sha1;
    t.rounds = desc.rounds;
    t.endTime = desc.endTime;
    t.imei = desc.imei;
    t.model = desc.model;
    if (!PrepareFolders(dir) || !CopyIn(dir, desc.apk, t.storedName)) return 1;
    id = store.AddTask(t);
    return id ? 0 : 1;
}

int SetVersion(Store& store, const std::string& dir, int platform, const std::string& version,
               const std::string& file, const std::string& sig, const std::string& name) {
    if (platform != 1 && platform != 2) {
        std::fprintf(stderr, "platform is 1 (the program) or 2 (the companion app)\n");
        return 1;
    }
    if (version.empty() || !fs::is_regular_file(file) || (!sig.empty() && !fs::is_regular_file(sig))) {
        std::fprintf(stderr, "give a version text and existing files\n");
        return 1;
    }
    Version v;
    v.platform = platform;
    v.version = version;
    v.fileName = name.empty() ? fs::path(file).filename().string() : name;
    if (!PlainFileName(v.fileName)) {
        std::fprintf(stderr, "file name must be plain letters, digits, '-', '_' and '.'\n");
        return 1;
    }
    v.storedName = StoredName("version" + std::to_string(platform), v.fileName);
    if (!PrepareFolders(dir) || !CopyIn(dir, file, v.storedName)) return 1;
    if (!sig.empty()) {
        v.sigName = StoredName("version" + std::to_string(platform), ".sig");
        if (!CopyIn(dir, sig, v.sigName)) return 1;
    }
    store.SetVersion(v);
    return 0;
}

int ListResults(Store& store, bool tasks) {
    std::lock_guard lock(store.db().Lock());
    if (tasks) {
        for (const auto& r : store.db().Query("SELECT t.id, t.title, t.file_name, t.rounds, t.end_time, "
                                              "t.imei, t.model, IFNULL(d.imei, ''), "
                                              "IFNULL(d.submitted_at, '') FROM tasks t LEFT JOIN draws d ON "
                                              "d.task_id = t.id ORDER BY t.id"))
            std::printf("task %s\t%s\t%s\trounds=%s\tend=%s\timei=%s\tmodel=%s\tdrawn_by=%s\tsubmitted=%s\n",
                        r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str(), r[4].c_str(), r[5].c_str(),
                        r[6].c_str(), r[7].c_str(), r[8].c_str());
        return 0;
    }
    for (const auto& r : store.db().Query(
             "SELECT id, received, type, IFNULL(user_id, ''), guid, body FROM results ORDER BY id"))
        std::printf("result %s\t%s\t%s\tuser=%s\tguid=%s\t%s\n", r[0].c_str(), r[1].c_str(), r[2].c_str(),
                    r[3].c_str(), r[4].c_str(), r[5].c_str());
    for (const auto& r : store.db().Query(
             "SELECT id, received, kind, original_name, stored_name, size FROM uploads ORDER BY id"))
        std::printf("upload %s\t%s\t%s\t%s\t%s\t%s bytes\n", r[0].c_str(), r[1].c_str(), r[2].c_str(),
                    r[3].c_str(), r[4].c_str(), r[5].c_str());
    return 0;
}

int SeedDemo(Store& store, const std::string& dir, const DemoSpec& desc) {
    if (!PrepareFolders(dir)) return 1;
    if (store.CheckUser(desc.user, desc.password)) {
        std::printf("demo data already present\n");
        return 0;
    }
    if (!store.AddUser(desc.user, desc.password)) {
        std::fprintf(stderr, "demo user %s exists with another password\n", desc.user.c_str());
        return 1;
    }
    store.AddScript("演示：登录、用户信息、回显", ScriptTemplate(desc.publicUrl, desc.user, desc.password));
#ifdef TORDEX_HAVE_APKGEN
    std::string tmp = TmpDir(dir) + "/demo-" + RandomToken();
    fs::create_directories(tmp);
    apkgen::ApkSpec ravlin;
    ravlin.packageName = "com.quorvel.qa.ravlin";
    ravlin.versionCode = 2;
    ravlin.versionName = "1.0.0.2";
    ravlin.launchableActivity = "com.quorvel.qa.ravlin.FristActivity";
    ravlin.label = "Ravlin";
    ravlin.paddingBytes = 20000;  // the downloader refuses files of 10000 bytes or less
    if (!apkgen::WriteApk(tmp + "/ravlin.apk", ravlin) ||
        SetVersion(store, dir, 2, "1.0.0.2", tmp + "/ravlin.apk", "", "ravlin.apk") != 0)
        return 1;
    struct DemoApp {
        const char* package;
        const char* label;
        int rounds;
    };
    const DemoApp apps[] = {{"com.velmora.demo.notes", "Notes", 2},
                            {"com.velmora.demo.weather", "Weather", 3},
                            {"com.velmora.demo.camera", "Camera", 2}};
    int n = 0;
    auto add = [&](const DemoApp& app, const std::string& imei, const std::string& model) {
        apkgen::ApkSpec a;
        a.packageName = app.package;
        a.versionName = "1.0." + std::to_string(n);
        a.launchableActivity = std::string(app.package) + ".MainActivity";
        a.label = app.label;
        a.paddingBytes = 30000;
        std::string apk = tmp + "/" + app.label + ".apk";
        TaskSpec t{
            apk, std::string("演示任务 ") + app.label, app.label, app.rounds, TimeIn(7), imei, model, "", ""};
        std::int64_t id = 0;
        if (!apkgen::WriteApk(apk, a) || AddTask(store, dir, t, id) != 0) return false;
        std::printf("demo task %lld for %s%s\n", static_cast<long long>(id), imei.c_str(), model.c_str());
        ++n;
        return true;
    };
    std::vector<std::string> models = desc.models, imeis = desc.imeis;
    if (models.empty() && imeis.empty()) {
        // The simulated phones' defaults: "Xiaomi SIM-<n>", IMEI 86 and 13 digits from 1000000 + index.
        models = {"Xiaomi SIM-1"};
        imeis = {"860000001000000", "860000001000001", "860000001000002"};
    }
    for (const auto& model : models)
        for (const auto& app : apps)
            if (!add(app, "", model)) return 1;
    for (size_t i = 0; i < imeis.size(); ++i)
        if (!add(apps[i % 3], imeis[i], "")) return 1;
    fs::remove_all(tmp);
#else
    std::fprintf(stderr, "built without the APK generator: demo tasks and ravlin.apk left out\n");
#endif
    std::printf("demo user %s seeded\n", desc.user.c_str());
    return 0;
}

}  // namespace tordex
