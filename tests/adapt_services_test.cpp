#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/device_state.h"
#include "adaptation/net_tasks.h"
#include "adaptation/update_checker.h"
#include "apkgen/apkgen.h"
#include "bridge/adb_command.h"
#include "bridge/adbfile.h"
#include "bridge/companion_app.h"
#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "platform/proc_list.h"
#include "platform/program_dir.h"
#include "service/state_report.h"
#include "service/update_check.h"
#include "support/files.h"
#include "support/phone_fixture.h"
#include "support/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An executable carrying the version stamp (a copy of /bin/true with the section added).
void VersionedElf(const fs::path& target, std::array<std::uint16_t, 4> v, const fs::path& scratch) {
    std::string stamp("FILEVER\0", 8);
    for (std::uint16_t n : v) {
        stamp += static_cast<char>(n & 0xFF);
        stamp += static_cast<char>(n >> 8);
    }
    const fs::path section = scratch / "fileversion.bin";
    testsupport::WriteFile(section, stamp);
    fs::create_directories(target.parent_path());
    fs::remove(target);
    const auto r = testsupport::RunTool(
        {"objcopy", "--add-section", ".fileversion=" + section.string(), "/bin/true", target.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

struct KeyPair {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    KeyPair() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    std::string PublicBase64() const {
        char out[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(out, sizeof out, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
        return out;
    }
    // The detached signature of the file.
    std::string Sign(const fs::path& file) const {
        const std::string bytes = testsupport::ReadFile(file);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
};

// The settings of a program whose settings file is in the first settings location.
class UpdateEnv {
  public:
    explicit UpdateEnv(const std::string& serviceHost = "127.0.0.1:9") {
        const std::string dirs = (m_dir / "first").string() + ":" + (m_dir / "second").string();
        setenv("QUORVEL_DATA_DIRS", dirs.c_str(), 1);
        fs::create_directories(m_dir / "first");
        EXPECT_TRUE(StageAdbFile(Prog().string()));
        plat::OverrideProgramDir(Prog().string());
        VersionedElf(Prog() / "velmora", {1, 0, 1, 0}, m_dir.path());
        WriteSettings(serviceHost, keys.PublicBase64());
    }
    ~UpdateEnv() {
        plat::OverrideProgramDir("");
        unsetenv("QUORVEL_DATA_DIRS");
        SetSettingsFilePath("");
    }
    void WriteSettings(const std::string& serviceHost, const std::string& key) {
        testsupport::WriteFile(m_dir / "first" / "start.conf",
                               "[default]\nserviceHost=" + serviceHost + "\nupdatePublicKey=" + key + "\n");
        SetSettingsFilePath((m_dir / "first" / "start.conf").string());
    }
    fs::path Prog() const { return m_dir / "velmora prog"; }
    fs::path Staged() const { return m_dir / "first" / "tordex.run"; }
    fs::path Dir() const { return m_dir.path(); }
    // An installer of that version, with its signature beside it when signed.
    void Stage(std::array<std::uint16_t, 4> v, bool sign) {
        VersionedElf(Staged(), v, m_dir.path());
        fs::remove(Staged().string() + ".sig");
        if (sign) testsupport::WriteFile(Staged().string() + ".sig", keys.Sign(Staged()));
    }

    KeyPair keys;

  private:
    testsupport::TempDir m_dir{"update"};
};

void Quiet() {
    static const std::string mark = std::to_string(getpid());
    setenv("VELMORA_ADAPT_SERVICES_TEST", mark.c_str(), 1);
    plat::SetProcessFilter(
        [](pid_t pid) { return plat::ProcessHasEnv(pid, "VELMORA_ADAPT_SERVICES_TEST", mark); });
    SetDebugLogEcho(nullptr);
}

std::string RavlinVersion(const fs::path& prog) {
    AdbCommand adb;
    adb.workPath = prog.string();
    APP_STRUCT info = NewApp();
    if (adb.GetApkInfo2(AnsiToWide((prog / "ravlin.apk").string()), info, 0) != 0) return "";
    return info.versionName;
}

// The companion package of that version; padded above the downloader's floor when offered.
std::string RavlinApk(const fs::path& path, const std::string& version, bool padded) {
    apkgen::ApkSpec desc;
    desc.packageName = bridge::kRavlinPackage;
    desc.launchableActivity = bridge::kRavlinActivity;
    desc.versionName = version;
    desc.paddingBytes = padded ? 20000 : 0;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(apkgen::WriteApk(path.string(), desc));
    return path.string();
}

}  // namespace

TEST(UpdateDecisions, VersionsOfEveryShape) {
    using A = StagedAction;
    EXPECT_EQ(DecideStagedInstaller("", "1.0.1.0"), A::kIgnore);
    EXPECT_EQ(DecideStagedInstaller("1.0.1.0", "1.0.1.0"), A::kDelete);
    EXPECT_EQ(DecideStagedInstaller("1.0.0.9", "1.0.1.0"), A::kDelete);
    EXPECT_EQ(DecideStagedInstaller("1.0.2", "1.0.1.0"), A::kDelete);
    EXPECT_EQ(DecideStagedInstaller("1.0.2.0", "1.0.1.0"), A::kVerify);
    EXPECT_EQ(DecideStagedInstaller("1.0.2.0", ""), A::kDelete);

    EXPECT_TRUE(ProgramNeedsDownload("1.0.2.0", "1.0.1.0", ""));
    EXPECT_FALSE(ProgramNeedsDownload("1.0.2.0", "1.0.1.0", "1.0.2.0"));
    EXPECT_TRUE(ProgramNeedsDownload("1.0.2.0", "1.0.1.0", "1.0.1.5"));
    EXPECT_FALSE(ProgramNeedsDownload("1.0.2", "1.0.1.0", ""));
    EXPECT_FALSE(ProgramNeedsDownload("1.0.1.0", "1.0.1.0", ""));

    EXPECT_TRUE(CompanionNeedsDownload(false, "", "1.0.0.1"));
    EXPECT_FALSE(CompanionNeedsDownload(true, "1.0.0.2", "1.0.0.2"));
    EXPECT_FALSE(CompanionNeedsDownload(true, "1.0.0.3", "1.0.0.2"));
    EXPECT_FALSE(CompanionNeedsDownload(true, "1.0", "1.0.0.2"));
    EXPECT_TRUE(CompanionNeedsDownload(true, "1.0.0.1", "1.0.0.2"));
}

TEST(StagedInstall, OnlyANewerValidlySignedInstallerIsRunAndOthersAreDeleted) {
    Quiet();
    UpdateEnv env;
    struct Case {
        const char* what;
        std::array<std::uint16_t, 4> version;
        bool sign;
        std::function<void(UpdateEnv&)> spoil;
        int result;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"newer and signed", {1, 0, 2, 0}, true, nullptr, -1, true},
        {"equal", {1, 0, 1, 0}, true, nullptr, 0, false},
        {"older", {1, 0, 0, 9}, true, nullptr, 0, false},
        {"newer without signature", {1, 0, 2, 0}, false, nullptr, 0, false},
        {"newer, changed after signing",
         {1, 0, 2, 0},
         true,
         [](UpdateEnv& e) { testsupport::WriteFile(e.Staged(), testsupport::ReadFile(e.Staged()) + "x"); },
         0,
         false},
        {"newer, signed by another key",
         {1, 0, 2, 0},
         true,
         [](UpdateEnv& e) { e.WriteSettings("127.0.0.1:9", KeyPair().PublicBase64()); },
         0,
         false},
        {"newer, no key set",
         {1, 0, 2, 0},
         true,
         [](UpdateEnv& e) { e.WriteSettings("127.0.0.1:9", ""); },
         0,
         false},
    };
    for (const Case& c : cases) {
        env.WriteSettings("127.0.0.1:9", env.keys.PublicBase64());
        env.Stage(c.version, c.sign);
        if (c.spoil) c.spoil(env);
        std::string installer;
        EXPECT_EQ(CheckStagedInstall(installer), c.result) << c.what;
        EXPECT_EQ(installer, env.Staged().string()) << c.what;
        EXPECT_EQ(fs::exists(env.Staged()), c.kept) << c.what;
        if (!c.kept) {
            EXPECT_FALSE(fs::exists(env.Staged().string() + ".sig")) << c.what;
        }
    }

    // "Opening" runs it.
    env.WriteSettings("127.0.0.1:9", env.keys.PublicBase64());
    env.Stage({1, 0, 2, 0}, true);
    std::string installer;
    ASSERT_EQ(CheckStagedInstall(installer), -1);
    EXPECT_GT(RunStagedInstaller(installer), 0);

    // A file without a version (a partial download) is left alone.
    fs::remove(env.Staged());  // it may still be running
    testsupport::WriteFile(env.Staged(), "partial");
    EXPECT_EQ(CheckStagedInstall(installer), 0);
    EXPECT_TRUE(fs::exists(env.Staged()));

    // A settings file outside both locations has no staged installer.
    testsupport::WriteFile(env.Dir() / "elsewhere" / "start.conf", "[default]\n");
    SetSettingsFilePath((env.Dir() / "elsewhere" / "start.conf").string());
    EXPECT_EQ(CheckStagedInstall(installer), 0);
    EXPECT_EQ(installer, "");
}

namespace {

// One reference service for all tests of a suite.
class ServiceSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Quiet();
        s_service = new testsupport::ServiceFixture();
        ASSERT_TRUE(s_service->Started()) << s_service->Error();
    }
    static void TearDownTestSuite() {
        delete s_service;
        s_service = nullptr;
    }
    static testsupport::ServiceFixture* s_service;
};

testsupport::ServiceFixture* ServiceSuite::s_service = nullptr;

class UpdateService : public ServiceSuite {
  protected:
    void SetUp() override {
        s_service->ClearFaults();
        env = std::make_unique<UpdateEnv>(s_service->HostPort());
        request = std::make_unique<CServiceRequest>(s_service->HostPort());
        SetStagedInstaller(env->Staged().string());
    }
    void TearDown() override { env.reset(); }

    std::unique_ptr<CUpdateChecker> Checker() {
        CUpdateChecker::Deps deps;
        deps.request = request.get();
        return std::make_unique<CUpdateChecker>(deps);
    }
    std::size_t Fetches(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& e : s_service->Requests())
            if (e.method == "GET" && e.path.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void Offer(int platform, const std::string& version, const std::string& file, const std::string& sig = "",
               const std::string& name = "") {
        ASSERT_TRUE(s_service->SetVersion(platform, version, file, sig, name));
    }
    std::set<std::string> Leftovers(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".part") names.insert(e.path().filename().string());
        return names;
    }

    std::unique_ptr<UpdateEnv> env;
    std::unique_ptr<CServiceRequest> request;
};

}  // namespace

TEST_F(UpdateService, TheCompanionPackageIsReplacedOnlyByANewerOneThatInspects) {
    const fs::path offers = env->Dir() / "offers";
    RavlinApk(env->Prog() / "ravlin.apk", "1.0.0.1", false);
    Offer(2, "1.0.0.2", RavlinApk(offers / "r2.apk", "1.0.0.2", true));
    auto checker = Checker();
    EXPECT_EQ(checker->CompanionPart(), 0);
    EXPECT_EQ(RavlinVersion(env->Prog()), "1.0.0.2");

    // The same version as text: nothing is fetched.
    const std::size_t before = Fetches("/files/version/2/");
    EXPECT_EQ(checker->CompanionPart(), 0);
    EXPECT_EQ(Fetches("/files/version/2/"), before);

    // A download that fails, and one that is no APK, leave the old package.
    testsupport::FaultRule drop;
    drop.path = "/files/version/2/*";
    drop.mode = "drop";
    drop.count = 0;
    ASSERT_TRUE(s_service->AddFault(drop));
    Offer(2, "1.0.0.3", RavlinApk(offers / "r3.apk", "1.0.0.3", true));
    EXPECT_EQ(checker->CompanionPart(), -1);
    EXPECT_EQ(RavlinVersion(env->Prog()), "1.0.0.2");
    s_service->ClearFaults();
    testsupport::WriteFile(offers / "broken.apk", std::string(30000, 'z'));
    Offer(2, "1.0.0.4", (offers / "broken.apk").string());
    EXPECT_EQ(checker->CompanionPart(), -1);
    EXPECT_EQ(RavlinVersion(env->Prog()), "1.0.0.2");
    EXPECT_TRUE(Leftovers(env->Prog()).empty());

    // Missing: fetched whatever the versions.
    fs::remove(env->Prog() / "ravlin.apk");
    Offer(2, "0.0.0.1", RavlinApk(offers / "r0.apk", "0.0.0.1", true));
    EXPECT_EQ(checker->CompanionPart(), 0);
    EXPECT_EQ(RavlinVersion(env->Prog()), "0.0.0.1");
}

TEST_F(UpdateService, ANewerInstallerIsStagedWithItsSignatureOnceAndRunsAtTheNextStart) {
    const fs::path offers = env->Dir() / "offers";
    VersionedElf(offers / "tordex-1.0.2.0.run", {1, 0, 2, 0}, env->Dir());
    testsupport::WriteFile(offers / "tordex-1.0.2.0.run.sig", env->keys.Sign(offers / "tordex-1.0.2.0.run"));
    Offer(1, "1.0.2.0", (offers / "tordex-1.0.2.0.run").string(),
          (offers / "tordex-1.0.2.0.run.sig").string());
    auto checker = Checker();
    EXPECT_EQ(checker->ProgramPart(), 1);
    EXPECT_EQ(GetFileVersionString(env->Staged().string()), "1.0.2.0");
    EXPECT_TRUE(fs::exists(env->Staged().string() + ".sig"));

    // Already staged: nothing more is fetched.
    const std::size_t before = Fetches("/files/version/1/");
    EXPECT_EQ(checker->ProgramPart(), 0);
    EXPECT_EQ(Fetches("/files/version/1/"), before);

    // A newer one whose signature cannot be fetched does not replace the staged one.
    VersionedElf(offers / "tordex-1.0.3.0.run", {1, 0, 3, 0}, env->Dir());
    testsupport::WriteFile(offers / "tordex-1.0.3.0.run.sig", env->keys.Sign(offers / "tordex-1.0.3.0.run"));
    Offer(1, "1.0.3.0", (offers / "tordex-1.0.3.0.run").string(),
          (offers / "tordex-1.0.3.0.run.sig").string());
    testsupport::FaultRule drop;
    drop.path = "/files/version/1/tordex-1.0.3.0.run.sig";
    drop.mode = "drop";
    drop.count = 0;
    ASSERT_TRUE(s_service->AddFault(drop));
    EXPECT_EQ(checker->ProgramPart(), -1);
    EXPECT_EQ(GetFileVersionString(env->Staged().string()), "1.0.2.0");
    EXPECT_TRUE(Leftovers(env->Staged().parent_path()).empty());

    // The next start finds the staged 1.0.2.0 validly signed.
    std::string installer;
    EXPECT_EQ(CheckStagedInstall(installer), -1);
    EXPECT_EQ(installer, env->Staged().string());
}

TEST_F(UpdateService, OneCheckAtATimeRunsTheCompanionPartThenTheProgramPart) {
    RavlinApk(env->Prog() / "ravlin.apk", "1.0.0.1", false);
    testsupport::FaultRule slow;
    slow.path = "/Auto/ravlin";
    slow.mode = "delay";
    slow.ms = 1500;
    ASSERT_TRUE(s_service->AddFault(slow));
    std::mutex lock;
    std::vector<std::string> calls;
    CUpdateChecker::Hooks hooks;
    hooks.companionDone = [&] {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back("companion");
    };
    hooks.programDone = [&] {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back("program");
    };
    auto checker = Checker();  // ended before what its hooks use
    ASSERT_TRUE(checker->Start(hooks));
    EXPECT_FALSE(checker->Start(hooks));
    for (int i = 0; i < 300 && checker->Running(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(checker->Running());
    EXPECT_EQ(calls, (std::vector<std::string>{"companion", "program"}));
    EXPECT_TRUE(checker->Start(hooks));
}

// ---------------------------------------------------------------- state reports

namespace {

DEVICE_STRUCT Phone(const std::string& serial, const std::string& imei, int lineType) {
    DEVICE_STRUCT d = NewDevice();
    SetField(d.deviceId, serial);
    SetField(d.imei, imei);
    SetField(d.brandName, "Velmora");
    SetField(d.deviceName, "M" + serial);
    SetField(d.sysVersion, "Android10");
    d.lineType = lineType;
    return d;
}

std::vector<std::string> LineTypes(const Json::Value& doc) {
    std::vector<std::string> out;
    for (const auto& d : doc["params"]["data"]) out.push_back(d["lineType"].asString());
    return out;
}

class StateReports : public ServiceSuite {
  protected:
    CDeviceStateReporter::Deps Deps() {
        CDeviceStateReporter::Deps deps;
        deps.request = &m_request;
        deps.token = [this] { return m_token; };
        return deps;
    }
    std::vector<testsupport::StoredResult> Beats() const { return s_service->Results("heartBeat"); }

    CServiceRequest m_request{s_service->HostPort()};
    std::string m_token = s_service->Login();
};

}  // namespace

TEST_F(StateReports, TheFourReportsSendTheirListsAndStates) {
    ASSERT_FALSE(m_token.empty());
    CDeviceStateReporter reporter(Deps());
    const std::size_t before = Beats().size();
    std::vector<DEVICE_STRUCT> devices = {Phone("a", "861234567890001", 2), Phone("b", "861234567890002", 2),
                                          Phone("c", "861234567890003", 2)};
    reporter.ReportRavlinInstallStart(devices);
    devices[1].lineType = 3;
    reporter.ReportCurrentStates(devices);
    reporter.ReportRavlinInstallEnd(devices);
    reporter.ReportRunEnd(devices);
    reporter.ReportCurrentStates({});
    reporter.Flush();
    const auto beats = Beats();
    ASSERT_EQ(beats.size(), before + 5);
    const Json::Value& start = beats[before].doc;
    EXPECT_EQ(start["type"].asString(), "heartBeat");
    EXPECT_EQ(start["token"].asString(), m_token);
    ASSERT_EQ(start["params"]["data"].size(), 3u);
    const Json::Value& first = start["params"]["data"][0];
    EXPECT_EQ(first["imei"].asString(), "861234567890001");
    EXPECT_EQ(first["phoneModel"].asString(), "Velmora Ma");
    EXPECT_EQ(first["phoneVersion"].asString(), "Android10");
    EXPECT_EQ(LineTypes(start), (std::vector<std::string>{"3", "3", "3"}));
    EXPECT_EQ(LineTypes(beats[before + 1].doc), (std::vector<std::string>{"2", "3", "2"}));
    EXPECT_EQ(LineTypes(beats[before + 2].doc), (std::vector<std::string>{"2", "2", "2"}));
    EXPECT_EQ(LineTypes(beats[before + 3].doc), (std::vector<std::string>{"2", "2", "2"}));
    EXPECT_TRUE(beats[before + 4].doc["params"].isNull());
}

TEST_F(StateReports, TheFiveMinuteCheckReportsOnlyWhenTheSetOfPhonesChanged) {
    // Phone 3 goes after about 100 s, phone 2 after about 300 s (nominal).
    std::vector<testsupport::PhoneSpec> specs(4);
    specs[3].disappearAfterSec = 100;
    specs[2].disappearAfterSec = 300;
    testsupport::PhoneFarm farm(specs);
    ASSERT_TRUE(farm.StartAdbServer());
    ASSERT_TRUE(farm.WaitForDevices(4));
    auto serial = [&](int i) { return farm.Serial(static_cast<std::size_t>(i)); };
    auto phone = [&](int i, int lineType = 2) {
        return Phone(serial(i), "86123456789000" + std::to_string(i), lineType);
    };

    CDeviceStateReporter reporter(Deps());
    reporter.ReportRavlinInstallStart({phone(0), phone(1), phone(2), phone(3)});
    reporter.Flush();
    std::size_t sent = Beats().size();
    // The same phones with other states: nothing.
    reporter.SetDeviceList({phone(0, 3), phone(1), phone(2, 3), phone(3)});
    EXPECT_EQ(reporter.CheckDeviceTimer(), 0);
    EXPECT_EQ(Beats().size(), sent);

    // Phone 3 leaves and phone 2 is the one the last report did not know.
    reporter.ReportRavlinInstallStart({phone(0), phone(1), phone(3)});
    reporter.Flush();
    sent = Beats().size();
    ASSERT_TRUE(farm.WaitForState(serial(3), "", 60000));
    reporter.SetDeviceList({phone(0, 3), phone(1), phone(3)});
    EXPECT_EQ(reporter.CheckDeviceTimer(), 1);
    ASSERT_EQ(Beats().size(), sent + 1);
    const Json::Value changed = Beats().back().doc;
    ASSERT_EQ(changed["params"]["data"].size(), 3u);
    EXPECT_EQ(changed["params"]["data"][0]["imei"].asString(), "861234567890000");
    EXPECT_EQ(LineTypes(changed), (std::vector<std::string>{"3", "2", "2"}));

    // Phone 2 leaves without a replacement: nothing.
    ASSERT_TRUE(farm.WaitForState(serial(2), "", 60000));
    EXPECT_EQ(reporter.CheckDeviceTimer(), 0);
    EXPECT_EQ(Beats().size(), sent + 1);

    // On its own thread, one at a time; done runs at its end.
    std::atomic<int> done{0};
    ASSERT_TRUE(reporter.StartDeviceCheck([&] { ++done; }));
    for (int i = 0; i < 200 && done == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done, 1);
    farm.KillAdbServer();
}

TEST(StateCompare, SerialsOnly) {
    using C = DeviceSetChange;
    EXPECT_EQ(CompareDeviceSets({"a", "b"}, {"b", "a"}), C::kUnchanged);
    EXPECT_EQ(CompareDeviceSets({"a", "b"}, {"a", "c"}), C::kChanged);
    EXPECT_EQ(CompareDeviceSets({"a", "b"}, {"a"}), C::kLengthDiffers);
    EXPECT_EQ(CompareDeviceSets({}, {}), C::kUnchanged);
}
