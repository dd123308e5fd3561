#include "apkgen/apkgen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/phone_fixture.h"

namespace {

using testsupport::RunTool;

struct BadgingCase {
    const char* title;
    apkgen::ApkSpec desc;
    const char* packageLine;
    const char* activityLine;  // nullptr: no launchable-activity line
};

class ApkgenBadging : public ::testing::TestWithParam<BadgingCase> {};

TEST_P(ApkgenBadging, AaptReadsGeneratedApk) {
    const BadgingCase& c = GetParam();
    testsupport::TempDir dir("apkgen");
    const std::string apk = (dir / "a b.apk").string();
    ASSERT_TRUE(apkgen::WriteApk(apk, c.desc));

    auto r = RunTool({"aapt", "dump", "badging", apk});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.packageLine, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("sdkVersion:'21'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("targetSdkVersion:'29'\n"), std::string::npos) << r.out;
    if (c.activityLine != nullptr)
        EXPECT_NE(r.out.find(c.activityLine), std::string::npos) << r.out;
    else
        EXPECT_EQ(r.out.find("launchable-activity"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

apkgen::ApkSpec Desc(std::optional<int> code, std::optional<std::string> name,
                     std::optional<std::string> activity) {
    apkgen::ApkSpec s;
    s.packageName = "com.example.game";
    s.versionCode = code;
    s.versionName = std::move(name);
    s.launchableActivity = std::move(activity);
    return s;
}

apkgen::ApkSpec Debuggable(apkgen::ApkSpec s) {
    s.debuggable = true;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApkgenBadging,
    ::testing::Values(
        BadgingCase{"Full", Desc(7, "2.1.0.3", "com.example.game.MainActivity"),
                    "package: name='com.example.game' versionCode='7' versionName='2.1.0.3'",
                    "launchable-activity: name='com.example.game.MainActivity'  label='' icon=''"},
        BadgingCase{"EmptyVersionName", Desc(3, "", "com.example.game.Main"),
                    "package: name='com.example.game' versionCode='3' versionName=''",
                    "launchable-activity: name='com.example.game.Main'"},
        BadgingCase{"NoVersionName", Desc(3, std::nullopt, "com.example.game.Main"),
                    "package: name='com.example.game' versionCode='3' versionName=''", "launchable-activity"},
        BadgingCase{"NoVersionCode", Desc(std::nullopt, "1.0", std::nullopt),
                    "package: name='com.example.game' versionCode='' versionName='1.0'", nullptr},
        BadgingCase{"NoActivity", Desc(1, "1.0", std::nullopt),
                    "package: name='com.example.game' versionCode='1' versionName='1.0'", nullptr},
        // A debug build: aapt puts its mark on the line before the activity.
        BadgingCase{"Debuggable", Debuggable(Desc(1, "1.0", "com.example.game.Main")),
                    "package: name='com.example.game' versionCode='1' versionName='1.0'",
                    "\napplication-debuggable\nlaunchable-activity: name='com.example.game.Main'"}),
    [](const auto& p) { return std::string(p.param.title); });

TEST(Apkgen, PaddingMakesLargeApkThatStillReads) {
    testsupport::TempDir dir("apkgen");
    apkgen::ApkSpec s;
    s.packageName = "com.example.big";
    s.paddingBytes = 3 * 1024 * 1024;
    const auto apk = dir / "big.apk";
    ASSERT_TRUE(apkgen::WriteApk(apk.string(), s));
    EXPECT_GT(std::filesystem::file_size(apk), s.paddingBytes);
    auto r = RunTool({"aapt", "dump", "badging", apk.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("package: name='com.example.big' versionCode='1' versionName='1.0'", 0), 0u);
}

TEST(Apkgen, UnwritablePathFails) {
    apkgen::ApkSpec s;
    s.packageName = "com.example.x";
    EXPECT_FALSE(apkgen::WriteApk("/nonexistent-dir/x.apk", s));
}

TEST(Apkgen, CommandWritesApk) {
    const char* bin = std::getenv("VELMORA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    testsupport::TempDir dir("apkgen");
    const std::string apk = (dir / "cmd.apk").string();
    auto w = RunTool({std::string(bin) + "/apkgen", "-p", "com.quorvel.qa.ravlin", "-c", "12", "-n",
                      "1.2.3.4", "-a", "com.quorvel.qa.ravlin.FristActivity", apk});
    ASSERT_EQ(w.exitCode, 0) << w.err;
    auto r = RunTool({"aapt", "dump", "badging", apk});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("package: name='com.quorvel.qa.ravlin' versionCode='12' versionName='1.2.3.4'", 0),
              0u);
    EXPECT_NE(r.out.find("launchable-activity: name='com.quorvel.qa.ravlin.FristActivity'"),
              std::string::npos);
}

}  // namespace
