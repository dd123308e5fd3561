#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/debug_log.h"
#include "foundation/device_id_cache.h"
#include "foundation/files.h"
#include "foundation/profile.h"
#include "foundation/secret.h"
#include "foundation/settings.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "foundation/version.h"
#include "foundation/zip_archive.h"
#include "platform/program_dir.h"
#include "support/files.h"
#include "support/phone_fixture.h"

namespace fs = std::filesystem;
using testsupport::RunTool;
using testsupport::TempDir;

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Deterministic bytes that are not all alike.
std::string Bytes(size_t n) {
    std::string s(n, '\0');
    unsigned x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// "stamp<blanks>" of 24 columns, the stamp as "%d-%d-%d_%d:%d:%d".
bool IsDebugStamp(const std::string& head) {
    int y, mo, d, h, mi, se, used = 0;
    if (std::sscanf(head.c_str(), "%d-%d-%d_%d:%d:%d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6) return false;
    return head.size() == 24 && head.find_first_not_of(' ', static_cast<size_t>(used)) == std::string::npos;
}

// The message of a run log line "[yyyy-mm-dd][hh:mm:ss:mmm]: message", or "?" when the prefix is wrong.
std::string RunLogMessage(const std::string& line) {
    int y, mo, d, h, mi, se, ms, used = 0;
    if (std::sscanf(line.c_str(), "[%4d-%2d-%2d][%2d:%2d:%2d:%3d]: %n", &y, &mo, &d, &h, &mi, &se, &ms,
                    &used) != 7 ||
        used != 28)
        return "?";
    return line.substr(28);
}

void SetMTime(const fs::path& p, std::time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

// Every test runs in a temporary program folder with its own settings locations.
class Foundation : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::OverrideProgramDir(dir.path().string());
        setenv("QUORVEL_DATA_DIRS", ((dir / "first").string() + ":" + (dir / "second").string()).c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        SetDebugLogEcho(nullptr);
        SetDebugLogDebuggerOutput(nullptr);
    }
    void TearDown() override {
        plat::OverrideProgramDir("");
        SetSettingsFilePath("");
        SetTestSettings(TestSettings{});
        ClearIMEIBuffer();
        unsetenv("QUORVEL_DATA_DIRS");
        ResetDebugLogOutputs();
    }
    std::string LogText() { return ReadFile(dir / "debug.log"); }
    TempDir dir{"found"};
};

// ---------- text ----------

TEST(Text, SplitStringTakesDelimitersAsASet) {
    struct Case {
        const char* text;
        const char* delims;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a\r\n\r\nb", "\r\n", {"a", "b"}},
        {"\r\n\r\n", "\r\n", {"\r\n\r\n"}},
        {"", "\r\n", {""}},
        {"x,,y", ",", {"x", "y"}},
        {",a,b,", ",", {"a", "b"}},
        {"1.2.3.4", ".", {"1", "2", "3", "4"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> out{"stale"};
        SplitString(c.text, c.delims, out);
        EXPECT_EQ(out, c.pieces) << c.text;
    }
    std::vector<std::string> out{"stale"};
    SplitString(nullptr, ",", out);
    EXPECT_TRUE(out.empty());
}

TEST(Text, ConversionsIncludingGbkAndSurrogates) {
    const std::string utf8 = "测试Tordex \xF0\x9F\x98\x80";  // CJK, ASCII and one character outside the BMP
    std::u16string wide = Utf8ToWide(utf8);
    EXPECT_EQ(wide.size(), 2u + 6u + 1u + 2u);
    EXPECT_EQ(WideToUtf8(wide), utf8);
    // The test runs in a UTF-8 locale (or C, taken as UTF-8).
    EXPECT_EQ(AnsiToWide(utf8), wide);
    EXPECT_EQ(WideToAnsi(wide), utf8);
    EXPECT_EQ(Utf8ToAnsi(utf8), utf8);

    EXPECT_EQ(ConvertCharset("中文", "UTF-8", "GBK"), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(ConvertCharset("\xD6\xD0\xCE\xC4ok", "GBK", "UTF-8"), "中文ok");
    // A byte that is not UTF-8 is skipped, the rest converted.
    EXPECT_EQ(WideToUtf8(Utf8ToWide("a\xFF"
                                    "b")),
              "ab");
    EXPECT_EQ(ConvertCharset("x", "NO-SUCH-CHARSET", "UTF-8"), "");

    // Cuts never split a character.
    EXPECT_EQ(Utf8Prefix("a中", 3), "a");
    EXPECT_EQ(Utf8Prefix("a中", 4), "a中");
    EXPECT_EQ(AnsiPrefix("中中", 5), "中");
}

// Found by fuzzing the device-id cache: a text of stray continuation bytes
// (not UTF-8) was cut to nothing, so a cached pair holding one lost that part
// and was gone after the next save and read. A cut backs off over at most the
// three continuation bytes of the character it would split.
TEST(TextCut, StrayContinuationBytesAreNotCutToNothing) {
    const std::string stray = "?" + std::string(200, '\x9c');
    EXPECT_GE(Utf8Prefix(stray, 127).size(), 124u);
    EXPECT_GE(Utf8Prefix("a中" + std::string(10, '\x80'), 8).size(), 5u);
}

// ---------- files ----------

TEST_F(Foundation, CreateDirectoriesMakesFoldersBeforeEachSlash) {
    std::string base = dir.path().string();
    EXPECT_TRUE(CreateDirectories(base + "/a/b/c"));
    EXPECT_TRUE(IsDirectory(base + "/a/b"));
    EXPECT_FALSE(PathExists(base + "/a/b/c"));
    EXPECT_TRUE(CreateDirectories(base + "/a/b/c/"));
    EXPECT_TRUE(IsDirectory(base + "/a/b/c"));
    EXPECT_TRUE(CreateDirectories(base + "/a/b/c/"));  // existing folders are fine
    WriteFile(dir / "file", "x");
    EXPECT_FALSE(CreateDirectories(base + "/file/sub/"));
    EXPECT_FALSE(IsDirectory(base + "/file"));
}

TEST_F(Foundation, AppendLineAndAppendFile) {
    auto target = (dir / "combined.log").string();
    EXPECT_EQ(AppendLine(target, "head"), 1);
    WriteFile(dir / "part.txt", Bytes(10000));
    EXPECT_EQ(AppendFile((dir / "part.txt").string(), target), 1);
    EXPECT_EQ(AppendLine(target, "tail"), 1);
    EXPECT_EQ(ReadFile(target), "head\n" + Bytes(10000) + "tail\n");

    EXPECT_EQ(AppendFile((dir / "missing.txt").string(), target), 0);
    EXPECT_EQ(AppendFile((dir / "part.txt").string(), dir.path().string()), 0);  // a folder is no target
    EXPECT_EQ(AppendLine((dir / "no/such/dir/x").string(), "t"), 0);
    std::string log = LogText();
    EXPECT_NE(log.find("打开文件失败"), std::string::npos);
    EXPECT_NE(log.find("创建文件失败"), std::string::npos);
    EXPECT_NE(log.find("连接文件----打开文件失败，直接返回！"), std::string::npos);
}

TEST_F(Foundation, DeleteAndExistsInBothForms) {
    auto p = (dir / "文件.txt").string();
    WriteFile(p, "x");
    EXPECT_TRUE(PathExists(Utf8ToWide(p)));
    EXPECT_TRUE(DeleteFileByName(Utf8ToWide(p)));
    EXPECT_FALSE(PathExists(p));
    EXPECT_FALSE(DeleteFileByName(p));
}

TEST_F(Foundation, CopyFolderCopiesFilesAndTrees) {
    WriteFile(dir / "src/a.txt", "A");
    WriteFile(dir / "src/sub/b.txt", "B");
    WriteFile(dir / "one.conf", "C");
    std::string base = dir.path().string();
    // A single file to a path that does not exist yet: copied under that name, folders made.
    EXPECT_TRUE(CopyFolder({base + "/one.conf", ""}, base + "/x/y/start.conf"));
    EXPECT_EQ(ReadFile(dir / "x/y/start.conf"), "C");
    // Into an existing folder: the tree goes inside.
    fs::create_directories(dir / "dest");
    EXPECT_TRUE(CopyFolder({base + "/src"}, base + "/dest"));
    EXPECT_EQ(ReadFile(dir / "dest/src/sub/b.txt"), "B");
    EXPECT_FALSE(CopyFolder({base + "/nothing"}, base + "/dest2"));
    EXPECT_FALSE(CopyFolder({}, base + "/dest3"));
}

// ---------- digest ----------

TEST_F(Foundation, FileDigestMatchesSha1sum) {
    for (size_t n : {0u, 64u, 4095u, 4096u, 4097u, 55u, 56u, 119u, 3u * 1024 * 1024 + 17}) {
        auto p = (dir / ("d" + std::to_string(n))).string();
        WriteFile(p, Bytes(n));
        auto r = RunTool({"sha1sum", p});
        ASSERT_EQ(r.exitCode, 0);
        std::string out;
        SHA1 sha;
        ASSERT_TRUE(sha.FileDigest(p, out));
        EXPECT_EQ(out, r.out.substr(0, 40)) << n << " bytes";
        EXPECT_EQ(sha.Digest(Bytes(n).data(), n), out);
    }
    std::string out = "unchanged";
    SHA1 sha;
    WriteFile(dir / "empty", "");
    ASSERT_TRUE(sha.FileDigest((dir / "empty").string(), out));
    EXPECT_EQ(out, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    out = "unchanged";
    EXPECT_FALSE(sha.FileDigest((dir / "missing").string(), out));
    EXPECT_FALSE(sha.FileDigest(dir.path().string(), out));  // a folder has no content to digest
    EXPECT_FALSE(sha.FileDigest(nullptr, out));
    EXPECT_EQ(out, "unchanged");
}

// ---------- zip ----------

// Lists an archive with python's zipfile: name|is_dir|method|date_time|content
std::vector<std::string> ReadZip(const std::string& zip) {
    const char* script =
        "import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "for i in z.infolist():\n"
        "  d=i.date_time\n"
        "  print('%s|%d|%d|%04d-%02d-%02d %02d:%02d:%02d|%s'%(i.filename,i.is_dir(),i.compress_type,*d,"
        "z.read(i).decode()))\n";
    auto r = RunTool({"python3", "-c", script, zip});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    SplitString(r.out.c_str(), "\n", lines);
    if (r.out.empty()) lines.clear();
    return lines;
}

std::string LocalStamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char s[96];
    std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
    return s;
}

TEST_F(Foundation, ZipPathStoresFoldersBeforeContentWithLocalDates) {
    const std::time_t when = 1426662345;  // 2015-03-18, an odd second
    WriteFile(dir / "logs/a.txt", "alpha");
    WriteFile(dir / "logs/sub2/b.txt", "beta");
    fs::create_directories(dir / "logs/sub");
    for (auto p : {"logs/a.txt", "logs/sub2/b.txt", "logs/sub", "logs/sub2", "logs"}) SetMTime(dir / p, when);
    std::string base = dir.path().string();
    const std::string d = LocalStamp(when);

    ASSERT_EQ(ZipPath(base + "/logs", base + "/out.zip"), 1);
    EXPECT_EQ(ReadZip(base + "/out.zip"), (std::vector<std::string>{
                                              "logs/|1|8|" + d + "|",
                                              "logs/a.txt|0|8|" + d + "|alpha",
                                              "logs/sub/|1|8|" + d + "|",
                                              "logs/sub2/|1|8|" + d + "|",
                                              "logs/sub2/b.txt|0|8|" + d + "|beta",
                                          }));
    // A pattern stores the matches themselves; the archive is replaced.
    ASSERT_EQ(ZipPath(base + "/logs/*.txt", base + "/out.zip"), 1);
    EXPECT_EQ(ReadZip(base + "/out.zip"), (std::vector<std::string>{"a.txt|0|8|" + d + "|alpha"}));
    ASSERT_EQ(ZipPath(Utf8ToWide(base + "/logs/sub2"), Utf8ToWide(base + "/w.zip")), 1);
    EXPECT_EQ(ReadZip(base + "/w.zip").size(), 2u);
}

TEST_F(Foundation, ZipPathEdgeCases) {
    std::string base = dir.path().string();
    fs::create_directories(dir / "holder/empty");
    ASSERT_EQ(ZipPath(base + "/holder", base + "/h.zip"), 1);
    auto entries = ReadZip(base + "/h.zip");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].substr(0, 9), "holder/|1");
    EXPECT_EQ(entries[1].substr(0, 15), "holder/empty/|1");

    EXPECT_EQ(ZipPath(base + "/holder/*.log", base + "/none.zip"), 0);
    EXPECT_EQ(ZipPath(base + "/nothing", base + "/none2.zip"), 0);
    EXPECT_EQ(ZipPath(base + "/holder", base + "/no/such/dir/x.zip"), 0);
    EXPECT_EQ(ZipPath(base + "/holder/empty/*", base + "/e.zip"), 1);  // an empty folder's "*" is no failure
}

TEST_F(Foundation, ZipPathListPutsEveryPathAtTheRoot) {
    std::string base = dir.path().string();
    WriteFile(dir / "m/monkey_1.txt", "m1");
    WriteFile(dir / "r/ravlin_1.csv", "r1");
    ASSERT_EQ(
        ZipPathList(base + "/l.zip", {base + "/m/monkey_1.txt", base + "/missing", base + "/r/ravlin_1.csv"}),
        1);
    auto entries = ReadZip(base + "/l.zip");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].substr(0, 15), "monkey_1.txt|0|");
    EXPECT_EQ(entries[1].substr(0, 15), "ravlin_1.csv|0|");
    EXPECT_EQ(ZipPathList(base + "/e.zip", {}), 0);
    EXPECT_EQ(ZipPathList(base + "/no/dir/e.zip", {base + "/m/monkey_1.txt"}), 0);
}

TEST(Zip, DosDateTime) {
    EXPECT_EQ(DosDateTime(2015, 3, 7, 9, 5, 1), ((35ul << 9 | 3 << 5 | 7) << 16) | (9 << 11 | 5 << 5 | 0));
    EXPECT_EQ(DosDateTime(1970, 1, 1, 0, 0, 0), (0ul << 9 | 1 << 5 | 1) << 16);
}

// ---------- versions ----------

TEST_F(Foundation, VersionsOfExecutablesAndOtherFiles) {
    const char* bin = std::getenv("VELMORA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::string self = plat::ExecutablePath();
    EXPECT_EQ(GetFileVersionString(self), "1.0.0.0");
    WriteFile(dir / "text.txt", "not an executable\n");
    EXPECT_EQ(GetFileVersionString((dir / "text.txt").string()), "");
    EXPECT_EQ(GetFileVersionString((dir / "missing").string()), "");
    EXPECT_EQ(GetFileVersionString("/bin/sh"), "");  // ELF without the stamp
    // A broken download: the first 4 KiB of a stamped executable.
    WriteFile(dir / "cut", ReadFile(self).substr(0, 4096));
    EXPECT_EQ(GetFileVersionString((dir / "cut").string()), "");

    EXPECT_EQ(GetOwnVersion(), "");  // no velmora in the program folder
    fs::copy_file(self, dir / "velmora");
    EXPECT_EQ(GetOwnVersion(), "1.0.0.0");
    EXPECT_FALSE(IsWow64());
}

TEST(Version, CompareVersion) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.2.3.4", "1.2.10.0", -1}, {"1.10.0.0", "1.9.9.9", 0}, {"1.2.3", "1.2.3.4", 0},
        {"1.2.3.4", "1.2.3.4", 0},   {"0.9.9.9", "1.0.0.0", -1}, {"", "1.0.0.0", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

// ---------- debug log ----------

TEST(DebugLogLine, StampBlanksAndMessageColumn) {
    std::tm march{};
    march.tm_year = 115, march.tm_mon = 2, march.tm_mday = 7, march.tm_hour = 9, march.tm_min = 5;
    EXPECT_EQ(FormatDebugLogLine(march, "msg"), "2015-3-7_9:5:0" + std::string(10, ' ') + "msg\n");
    std::tm dec{};
    dec.tm_year = 115, dec.tm_mon = 11, dec.tm_mday = 31, dec.tm_hour = 23, dec.tm_min = 59, dec.tm_sec = 59;
    EXPECT_EQ(FormatDebugLogLine(dec, ""), "2015-12-31_23:59:59" + std::string(5, ' ') + "\n");
    std::tm far = dec;
    far.tm_year = 2000000000;                                              // a 25-character stamp
    EXPECT_EQ(FormatDebugLogLine(far, "m").find(' '), std::string::npos);  // 24 columns or more: no blank
}

TEST_F(Foundation, DebugLogWritesLinesAndEchoes) {
    SetDebugLogDebuggerOutput(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DebugLog("%d: 第%s步", 3, "一"), static_cast<int>(std::strlen("3: 第一步")));
    EXPECT_EQ(DebugLog("two\nlines"), 9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "3: 第一步\ntwo\nlines\n");
    SetDebugLogDebuggerOutput(nullptr);
    std::vector<std::string> lines;
    SplitString(LogText().c_str(), "\n", lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsDebugStamp(lines[0].substr(0, 24))) << lines[0];
    EXPECT_EQ(lines[0].substr(24), "3: 第一步");
    EXPECT_EQ(lines[1].substr(24), "two");
    EXPECT_EQ(lines[2], "lines");

    // A message longer than the 204,800-byte buffer is cut, not overflowed;
    // one of a few thousand bytes is written whole.
    std::string big(300000, 'x');
    EXPECT_EQ(DebugLog("%s", big.c_str()), 204799);
    const std::string medium = std::string(5000, 'm') + "end";
    EXPECT_EQ(DebugLog("%s", medium.c_str()), 5003);
    EXPECT_NE(LogText().find(medium + "\n"), std::string::npos);
}

TEST_F(Foundation, DebugLogThatCannotOpenPrintsTheFailure) {
    fs::create_directories(dir / "debug.log");  // a folder in its place cannot be opened for appending
    SetDebugLogEcho(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(DebugLog("lost"), 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "打开文件失败\n");
}

TEST_F(Foundation, DebugLogEchoesOnlyWhenAsked) {
    struct Case {
        const char* value;  // VELMORA_DEBUG, nullptr: unset
        bool echo;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        if (c.value != nullptr)
            setenv("VELMORA_DEBUG", c.value, 1);
        else
            unsetenv("VELMORA_DEBUG");
        ResetDebugLogOutputs();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        DebugLog("回显 %d", 1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no debugger listens";
        if (c.echo) {
            EXPECT_TRUE(IsDebugStamp(out.substr(0, 24))) << out;
            EXPECT_EQ(out.substr(24), "回显 1\n");
        } else {
            EXPECT_EQ(out, "") << (c.value != nullptr ? c.value : "unset");
        }
    }
    unsetenv("VELMORA_DEBUG");
    ResetDebugLogOutputs();
    const std::string log = LogText();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << "debug.log gets every line either way";
}

// The echo and the debugger output on one file, as stdout and stderr share a
// terminal: every line of every thread arrives whole, multi-byte characters too.
TEST_F(Foundation, DebugLogEchoLinesOfManyThreadsStayWhole) {
    const std::string terminal = (dir / "terminal.txt").string();
    const int fd = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::FILE* out = ::fdopen(::dup(fd), "w");
    std::FILE* err = ::fdopen(::dup(fd), "w");
    ::close(fd);
    ASSERT_TRUE(out != nullptr && err != nullptr);
    SetDebugLogEcho(out);
    SetDebugLogDebuggerOutput(err);
    constexpr int kThreads = 16, kLines = 100;
    auto filler = [](int t) {
        std::string text;
        for (int k = 0; k < 20 + t * 13; ++k) text += "测试";
        return text;
    };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &filler] {
                const std::string text = filler(t);
                for (int i = 0; i < kLines; ++i) DebugLog("%d:%d:%s", t, i, text.c_str());
            });
    }
    SetDebugLogEcho(nullptr);
    SetDebugLogDebuggerOutput(nullptr);
    std::fclose(out);
    std::fclose(err);

    std::vector<std::string> lines;
    SplitString(ReadFile(terminal).c_str(), "\n", lines);
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kLines));
    int stamped = 0;
    for (const auto& l : lines) {
        const bool stamp = IsDebugStamp(l.substr(0, 24));
        stamped += stamp ? 1 : 0;
        const std::string record = stamp ? l.substr(24) : l;
        int t = -1, i = -1, used = 0;
        ASSERT_EQ(std::sscanf(record.c_str(), "%d:%d:%n", &t, &i, &used), 2) << l.substr(0, 60);
        ASSERT_TRUE(t >= 0 && t < kThreads) << l.substr(0, 60);
        EXPECT_EQ(record.substr(static_cast<size_t>(used)), filler(t)) << l.substr(0, 60);
    }
    EXPECT_EQ(stamped, kThreads * kLines);
}

TEST_F(Foundation, DebugLogLinesOf36ThreadsNeverMix) {
    constexpr int kThreads = 36, kLines = 200;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                std::string filler(100 + t * 37, static_cast<char>('A' + t % 26));
                for (int i = 0; i < kLines; ++i) DebugLog("%d:%d:%s", t, i, filler.c_str());
            });
        }
    }
    std::vector<std::string> lines;
    SplitString(LogText().c_str(), "\n", lines);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const auto& l : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str() + 24, "%d:%d:", &t, &i), 2) << l.substr(0, 60);
        auto filler = l.substr(l.rfind(':') + 1);
        EXPECT_EQ(filler, std::string(100 + t * 37, static_cast<char>('A' + t % 26)));
        seen.insert(std::to_string(t) + "/" + std::to_string(i));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(Foundation, RunLogAndItsWriter) {
    std::string runLog = plat::ExecutablePath() + ".log";
    RunLog(u"SetScriptFile error! Not Find file ==> %s", u"x.xml");
    EXPECT_FALSE(PathExists(runLog));
    WriteFile(runLog, "old");
    RunLog(nullptr);
    EXPECT_FALSE(PathExists(runLog));
    RunLog(nullptr);  // nothing to delete is fine

    RunLogWriter writer((dir / "engine.log").string());
    WriteFile(dir / "engine2.log", "older backup");
    WriteFile(dir / "engine.log", std::string(1024 * 1024 + 1, 'x'));
    writer.Write("GetFlowDefaultKV is fail! nFlow = %d", 7);
    writer.WriteWide(u"状态");
    EXPECT_EQ(fs::file_size(dir / "engine2.log"), 1024u * 1024 + 1);
    std::string text = ReadFile(dir / "engine.log");
    std::vector<std::string> lines;
    SplitString(text.c_str(), "\n", lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(RunLogMessage(lines[0]), "GetFlowDefaultKV is fail! nFlow = 7");
    EXPECT_EQ(RunLogMessage(lines[1]), "状态");
    EXPECT_EQ(text.back(), '\n');
    RunLogWriter beside("bare.log");
    EXPECT_EQ(beside.Path(), dir.path().string() + "/bare.log");
    writer.Write("%s", std::string(5000, 'y').c_str());
    std::string last = ReadFile(dir / "engine.log");
    EXPECT_LE(last.size() - text.size(), 2048u);
}

// ---------- settings ----------

void WriteTemplate(const TempDir& dir, const std::string& body = "[default]\ntestTimes=5\n") {
    WriteFile(dir / "data/start.conf", body);
}

TEST_F(Foundation, LocateSettingsFilePrefersFirstThenCopiesTemplate) {
    WriteTemplate(dir);
    WriteFile(dir / "first/start.conf", "[default]\n");
    WriteFile(dir / "second/start.conf", "[default]\n");
    LocateSettingsFile();
    EXPECT_EQ(SettingsFilePath(), (dir / "first/start.conf").string());

    fs::remove(dir / "first/start.conf");
    LocateSettingsFile();
    EXPECT_EQ(SettingsFilePath(), (dir / "second/start.conf").string());

    fs::remove_all(dir / "first");
    fs::remove(dir / "second/start.conf");
    LocateSettingsFile();
    EXPECT_EQ(SettingsFilePath(), (dir / "first/start.conf").string());
    EXPECT_EQ(ReadFile(dir / "first/start.conf"), "[default]\ntestTimes=5\n");
}

TEST_F(Foundation, LocateSettingsFileFallsBackToSecondThenKeepsFirst) {
    WriteTemplate(dir);
    WriteFile(dir / "first", "a file where the folder should be");
    LocateSettingsFile();
    EXPECT_EQ(SettingsFilePath(), (dir / "second/start.conf").string());
    EXPECT_TRUE(PathExists((dir / "second/start.conf").string()));

    fs::remove_all(dir / "second");
    WriteFile(dir / "second", "blocked too");
    LocateSettingsFile();
    EXPECT_EQ(SettingsFilePath(), (dir / "first/start.conf").string());
    EXPECT_NE(LogText().find("复制配置文件失败"), std::string::npos);
    // Reads give empty values, writes fail and are logged; nothing crashes.
    EXPECT_EQ(ReadSetting("testTimes"), "");
    EXPECT_FALSE(WriteSetting("testTimes", "3"));
}

unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The settings hold the user name and the protected password: what the program
// makes is the user's alone; what an administrator made keeps its modes.
TEST_F(Foundation, SettingsFilesArePrivateToTheUser) {
    const mode_t umask = ::umask(022);
    WriteTemplate(dir);
    fs::permissions(dir / "data/start.conf", fs::perms(0644));
    setenv("QUORVEL_DATA_DIRS", (dir / "home/data").c_str(), 1);
    LocateSettingsFile();
    ASSERT_EQ(SettingsFilePath(), (dir / "home/data/start.conf").string());
    EXPECT_EQ(ModeOf(dir / "home"), 0700u);
    EXPECT_EQ(ModeOf(dir / "home/data"), 0700u);
    EXPECT_EQ(ModeOf(dir / "home/data/start.conf"), 0600u);
    SaveLoginCredentials("tester", "secret", true, 0);
    EXPECT_EQ(ModeOf(dir / "home/data/start.conf"), 0600u) << "a rewrite keeps it private";
    EXPECT_EQ(ModeOf(dir / "config/quorvel"), 0700u);
    AddIMEIPair("s1", "111");
    ASSERT_EQ(SaveIMEIBufferData(), 0);
    EXPECT_EQ(ModeOf(dir / "home/data/tempdata.dat"), 0600u);

    // An administrator's shared folder: modes kept whole, the umask notwithstanding.
    WriteFile(dir / "shared/start.conf", "[default]\n");
    WriteFile(dir / "shared/tempdata.dat", "s0,000\n");
    fs::permissions(dir / "shared", fs::perms(0775));
    fs::permissions(dir / "shared/start.conf", fs::perms(0664));
    fs::permissions(dir / "shared/tempdata.dat", fs::perms(0644));
    setenv("QUORVEL_DATA_DIRS", (dir / "shared").c_str(), 1);
    LocateSettingsFile();
    ASSERT_TRUE(WriteSetting("userName", "tester"));
    ASSERT_EQ(SaveIMEIBufferData(), 0);
    EXPECT_EQ(ModeOf(dir / "shared"), 0775u);
    EXPECT_EQ(ModeOf(dir / "shared/start.conf"), 0664u);
    EXPECT_EQ(ModeOf(dir / "shared/tempdata.dat"), 0644u);

    // The user's own folder as earlier versions made it (0755) is closed when it is used.
    if (!fs::exists("/var/lib/quorvel/data/start.conf")) {
        unsetenv("QUORVEL_DATA_DIRS");
        setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
        WriteFile(dir / "xdg/quorvel/data/start.conf", "[default]\n");
        fs::permissions(dir / "xdg/quorvel/data", fs::perms(0755));
        LocateSettingsFile();
        EXPECT_EQ(SettingsFilePath(), (dir / "xdg/quorvel/data/start.conf").string());
        EXPECT_EQ(ModeOf(dir / "xdg/quorvel/data"), 0700u);
        unsetenv("XDG_DATA_HOME");
    }
    ::umask(umask);
}

struct FakeView : ISettingView {
    std::string rounds = "unset", folder = "unset", version = "unset";
    void SetRoundsText(const std::string& t) override { rounds = t; }
    void SetFolderText(const std::string& t) override { folder = t; }
    void SetVersionText(const std::string& t) override { version = t; }
    std::string RoundsText() const override { return rounds; }
    std::string FolderText() const override { return folder; }
};

TEST_F(Foundation, InitSettingReadsTheFileInUse) {
    struct Case {
        std::string body;
        TestSettings expect;
        std::string folder;
    } cases[] = {
        {"[default]\ntestTimes=4\nspaceTime=1\nwaitInstall=30\nrunTime=10\nworkPath=/apks\n",
         {4, 1, 30, 10, "/apks"},
         "/apks"},
        {"[default]\nworkPath=\n",
         {0, 0, 0, 0, dir.path().string() + "/appfile"},
         dir.path().string() + "/appfile"},
        {"[default]\ntestTimes=-1\nspaceTime=9\nworkPath=/x\n", {3, 2, 40, 20, ""}, "unset"},
        {"[other]\ntestTimes=7\n[DEFAULT]\nTESTTIMES=  +6 rounds\nrunTime=abc\n",
         {6, 0, 0, 0, dir.path().string() + "/appfile"},
         dir.path().string() + "/appfile"},
    };
    for (const auto& c : cases) {
        SetTestSettings(TestSettings{});
        WriteFile(dir / "s.conf", c.body);
        SetSettingsFilePath((dir / "s.conf").string());
        FakeView view;
        InitSetting(view);
        TestSettings s = GetTestSettings();
        EXPECT_EQ(s.testTimes, c.expect.testTimes) << c.body;
        EXPECT_EQ(s.spaceTime, c.expect.spaceTime) << c.body;
        EXPECT_EQ(s.waitInstall, c.expect.waitInstall) << c.body;
        EXPECT_EQ(s.runTime, c.expect.runTime) << c.body;
        EXPECT_EQ(s.workPath, c.expect.workPath) << c.body;
        EXPECT_EQ(view.folder, c.folder);
        EXPECT_EQ(view.rounds, std::to_string(c.expect.testTimes));
        EXPECT_EQ(view.version, "版本: ");  // no velmora in the temporary program folder
    }
    // No settings file chosen yet: the template is used.
    SetSettingsFilePath("");
    WriteTemplate(dir, "[default]\ntestTimes=9\n");
    FakeView view;
    InitSetting(view);
    EXPECT_EQ(view.rounds, "9");
    EXPECT_EQ(SettingsFilePath(), (dir / "data/start.conf").string());
}

TEST_F(Foundation, SaveSettingWritesBoxTextsAndKeepsTheRest) {
    const std::string body = "; installer notes\n[default]\nuserName=tester\nTestTimes=3\n\n[extra]\nkey=v\n";
    WriteFile(dir / "s.conf", body);
    SetSettingsFilePath((dir / "s.conf").string());
    FakeView view;
    view.rounds = "07";
    view.folder = "/home/t/apks";
    SaveSetting(view);
    EXPECT_EQ(ReadFile(dir / "s.conf"),
              "; installer "
              "notes\n[default]\nuserName=tester\nTestTimes=07\nworkPath=/home/t/apks\n\n[extra]\nkey=v\n");
    EXPECT_EQ(GetTestSettings().testTimes, 7);
    EXPECT_EQ(GetTestSettings().workPath, "/home/t/apks");
}

TEST_F(Foundation, ProfileEdgeCases) {
    auto path = (dir / "p.conf").string();
    WriteFile(path, "\xEF\xBB\xBF[default]\r\nlong=" + std::string(200, 'v') + "\r\nwide=" +
                        std::string(130, 'x') + "中\r\nquoted=\" spaced \"\r\nhost = 127.0.0.1:8090 \r\n");
    EXPECT_EQ(GetProfileText("default", "long", path), std::string(127, 'v'));
    EXPECT_EQ(GetProfileText("default", "wide", path), std::string(127, 'x'));
    EXPECT_EQ(GetProfileText("default", "quoted", path), " spaced ");
    EXPECT_EQ(GetProfileText("Default", "HOST", path), "127.0.0.1:8090");
    EXPECT_EQ(GetProfileText("default", "missing", path), "");
    EXPECT_EQ(GetProfileText("default", "long", (dir / "none.conf").string()), "");

    // Writes keep CR LF files in CR LF; a new section and a new file are made as needed.
    ASSERT_TRUE(WriteProfileText("default", "host", "10.0.0.1", path));
    ASSERT_TRUE(WriteProfileText("new", "k", "line\nbreak", path));
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("host=10.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n[new]\r\nk=line break\r\n"), std::string::npos);
    EXPECT_EQ(GetProfileText("default", "long", path), std::string(127, 'v'));
    ASSERT_TRUE(WriteProfileText("default", "a", "1", (dir / "fresh.conf").string()));
    EXPECT_EQ(ReadFile(dir / "fresh.conf"), "[default]\na=1\n");
    EXPECT_FALSE(WriteProfileText("default", "a", "1", (dir / "no/dir/x.conf").string()));
    // A settings file that cannot be read whole is left as it is, not replaced by the one key.
    const std::string big = "[default]\nkeep=1\n" + std::string(16u << 20, ';');
    WriteFile(dir / "big.conf", big);
    EXPECT_FALSE(WriteProfileText("default", "a", "1", (dir / "big.conf").string()));
    EXPECT_EQ(fs::file_size(dir / "big.conf"), big.size());

    struct Num {
        const char* text;
        int value;
    } nums[] = {
        {"12", 12}, {"  -4x", -4}, {"+7", 7}, {"", 0}, {"abc", 0}, {"- 3", 0}, {"99999999999", 2147483647}};
    for (const auto& n : nums) EXPECT_EQ(ProfileNumber(n.text), n.value) << n.text;
}

TEST_F(Foundation, HostsComeFromTheSettingsFile) {
    const char* src = std::getenv("VELMORA_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    SetSettingsFilePath(std::string(src) + "/data/start.conf");
    EXPECT_EQ(ServiceHost(), "127.0.0.1:8090");
    EXPECT_EQ(ApiTestHost(), "127.0.0.1:8090");
    EXPECT_EQ(StaticHost(), "127.0.0.1:8090");
    EXPECT_EQ(MakerSite(), "127.0.0.1:8090");
    EXPECT_EQ(UpdatePublicKey(), "");
    EXPECT_EQ(ReadSettingNumber("testTimes"), 3);
}

TEST_F(Foundation, CredentialsKeepThePasswordProtected) {
    WriteFile(dir / "s.conf", "[default]\n");
    SetSettingsFilePath((dir / "s.conf").string());
    const std::string password = "秘密-" + std::string(100, 'p');  // longer than a plain value may be
    SaveLoginCredentials("tester", password, true, 0);
    std::string file = ReadFile(dir / "s.conf");
    EXPECT_EQ(file.find("秘密"), std::string::npos);
    EXPECT_NE(file.find("passWord=v1:"), std::string::npos);
    EXPECT_NE(file.find("remember=1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "config/quorvel/secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    LoginCredentials c = ReadLoginCredentials();
    EXPECT_EQ(c.userName, "tester");
    EXPECT_EQ(c.remember, 1);
    EXPECT_EQ(c.passWord, password.substr(0, 127));

    // Unchecked: the password is cleared and remember written as 0 (it was 1 at opening).
    SaveLoginCredentials("tester", password, false, 1);
    c = ReadLoginCredentials();
    EXPECT_EQ(c.remember, 0);
    EXPECT_EQ(c.passWord, "");
    EXPECT_EQ(GetProfileText("default", "passWord", (dir / "s.conf").string()), "");

    // An older file's plain password, and a protected one from another user's key, read as they are.
    WriteFile(dir / "s.conf", "[default]\nuserName=old\nremember=1\npassWord=plain123\n");
    EXPECT_EQ(ReadLoginCredentials().passWord, "plain123");
    WriteFile(dir / "s.conf", "[default]\nremember=0\npassWord=plain123\n");
    EXPECT_EQ(ReadLoginCredentials().passWord, "");
    EXPECT_EQ(UnprotectSecret("v1:not base64!"), "v1:not base64!");
    EXPECT_EQ(UnprotectSecret(ProtectSecret("")), "");
}

// ---------- device-id cache ----------

TEST_F(Foundation, DeviceIdCacheReadsOnlyTwoPieceLines) {
    WriteFile(dir / "first/start.conf", "[default]\n");
    SetSettingsFilePath((dir / "first/start.conf").string());
    EXPECT_EQ(ReadIMEIBufferData(), -1);  // no file
    WriteFile(dir / "first/tempdata.dat", "");
    EXPECT_EQ(ReadIMEIBufferData(), -1);  // empty file

    WriteFile(dir / "first/tempdata.dat", "s1,i1\r\n\nnocomma\na,b,c\nx,,y\n" + std::string(200, 's') + "," +
                                              std::string(130, 'i') + "\n,\n");
    AddIMEIPair("stale", "gone");
    ASSERT_EQ(ReadIMEIBufferData(), 0);
    auto cache = GetIMEIBuffer();
    ASSERT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache[0].deviceId + "=" + cache[0].imei, "s1=i1");
    EXPECT_EQ(cache[1].deviceId + "=" + cache[1].imei, "x=y");
    EXPECT_EQ(cache[2].deviceId, std::string(127, 's'));
    EXPECT_EQ(cache[2].imei, std::string(127, 'i'));
    EXPECT_NE(LogText().find("设备缓存: 忽略3行"), std::string::npos);

    // Only the first 100 KiB count.
    std::string big;
    while (big.size() < 100 * 1024) big += "serial" + std::to_string(big.size()) + ",imei\n";
    WriteFile(dir / "first/tempdata.dat", big + "late,pair\n");
    ASSERT_EQ(ReadIMEIBufferData(), 0);
    std::string imei;
    EXPECT_FALSE(FindCachedIMEI("late", imei));
    EXPECT_TRUE(FindCachedIMEI("serial0", imei));
    EXPECT_NE(LogText().find("设备缓存文件超过100KB"), std::string::npos);
}

TEST_F(Foundation, DeviceIdCacheSaveReplacesTheFile) {
    WriteFile(dir / "first/start.conf", "[default]\n");
    SetSettingsFilePath((dir / "first/start.conf").string());
    EXPECT_TRUE(AddIMEIPair("s1", "111"));
    EXPECT_FALSE(AddIMEIPair("s1", "999"));  // an existing pair keeps its IMEI
    EXPECT_TRUE(AddIMEIPair("s2", "222"));
    ASSERT_EQ(SaveIMEIBufferData(), 0);
    EXPECT_EQ(ReadFile(dir / "first/tempdata.dat"), "s1,111\ns2,222\n");
    ClearIMEIBuffer();
    ASSERT_EQ(ReadIMEIBufferData(), 0);
    std::string imei;
    ASSERT_TRUE(FindCachedIMEI("s2", imei));
    EXPECT_EQ(imei, "222");

    // When the new file cannot take the old one's place, the result is -1 and the cache is unchanged.
    fs::remove(dir / "first/tempdata.dat");
    fs::create_directories(dir / "first/tempdata.dat/blocker");
    EXPECT_EQ(SaveIMEIBufferData(), -1);
    EXPECT_EQ(GetIMEIBuffer().size(), 2u);
    EXPECT_NE(LogText().find("保存设备缓存失败"), std::string::npos);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir / "first")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), 2u) << "no temporary file is left behind";
}

}  // namespace
