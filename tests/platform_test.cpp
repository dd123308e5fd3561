#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/charset.h"
#include "platform/clock.h"
#include "platform/data_dirs.h"
#include "platform/elf_version.h"
#include "platform/fd_table.h"
#include "platform/fs.h"
#include "platform/program_dir.h"
#include "platform/runtime_dir.h"
#include "platform/thread_priority.h"
#include "platform/wow64.h"

TEST(Clock, ScaledWaitsAndStopWakesASleeper) {
    plat::SetTimeScale(0.01);
    EXPECT_EQ(plat::Scaled(1000).count(), 10000);
    std::stop_source stop;
    auto start = plat::NowRealMs();
    std::jthread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_FALSE(plat::SleepMs(1'000'000, stop.get_token()));
    EXPECT_LT(plat::NowRealMs() - start, 2000);
    EXPECT_TRUE(plat::SleepMs(100, std::stop_token{}));
    plat::SetTimeScale(1.0);
}

TEST(Clock, ToolLimitsKeepRealTimeWhenTheClockIsSpedUp) {
    struct Case {
        double scale;
        std::int64_t nominal, expected, floor = 5000;
    };
    const Case cases[] = {
        {1.0, 60000, 60000},    // the product's own timing is untouched
        {0.1, 60000, 60000},    // 6 s real: already above the floor
        {0.05, 60000, 100000},  // 3 s real would be below 5 s
        {0.05, 1200, 24000},    // a short limit keeps its whole real length
        {0.5, 0, 0},
        {0.1, 1200, 3000, 300},  // 120 ms real would be below a 300 ms floor
        {0.5, 1200, 1200, 300},
    };
    for (const Case& c : cases) {
        plat::SetTimeScale(c.scale);
        EXPECT_EQ(plat::ToolLimitMs(c.nominal, c.floor), c.expected) << c.scale << " " << c.nominal;
    }
    plat::SetTimeScale(1.0);
}

// ---------- settings locations ----------

TEST(DataDirs, EnvironmentReplacesBothLocations) {
    setenv("QUORVEL_DATA_DIRS", "/tmp/q1:/tmp/q2", 1);
    EXPECT_EQ(plat::SettingsDirs(), (std::vector<std::string>{"/tmp/q1", "/tmp/q2"}));
    unsetenv("QUORVEL_DATA_DIRS");
    setenv("XDG_DATA_HOME", "/xdg", 1);
    EXPECT_EQ(plat::SettingsDirs(), (std::vector<std::string>{"/var/lib/quorvel/data", "/xdg/quorvel/data"}));
    unsetenv("XDG_DATA_HOME");
    std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(plat::SettingsDirs()[1], "/home/tester/.local/share/quorvel/data");
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(plat::UserConfigDir(), "/home/tester/.config/quorvel");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", home.c_str(), 1);
}

// ---------- runtime folder ----------

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(RuntimeDir, MadePrivateOnlyWhenUnset) {
    char tmpl[] = "/tmp/runtimeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tmp = tmpl;
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = was != nullptr ? was : "";
    setenv("TMPDIR", tmp.c_str(), 1);

    setenv("XDG_RUNTIME_DIR", "/somewhere/else", 1);
    EXPECT_EQ(plat::EnsureRuntimeDir(tmp + "/session"), "/somewhere/else");

    // The session's folder of this user, when it is private.
    const std::string session = tmp + "/session/" + std::to_string(::geteuid());
    ASSERT_EQ(::mkdir((tmp + "/session").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(plat::EnsureRuntimeDir(tmp + "/session"), session);
    EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), session.c_str());

    // No session folder: the one Qt would pick, made 0700 even under a loose umask...
    ::chmod(session.c_str(), 0755);
    unsetenv("XDG_RUNTIME_DIR");
    const mode_t umask = ::umask(0277);
    const std::string made = plat::EnsureRuntimeDir(tmp + "/session");
    ::umask(umask);
    EXPECT_EQ(made.rfind(tmp + "/runtime-", 0), 0u) << made;
    EXPECT_EQ(ModeOf(made), 0700u);
    EXPECT_EQ(made, std::getenv("XDG_RUNTIME_DIR"));
    // ...and taken again as it is.
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(plat::EnsureRuntimeDir(tmp + "/none"), made);

    // That name open to others (or a link planted there): a new folder of its own.
    ::chmod(made.c_str(), 0755);
    unsetenv("XDG_RUNTIME_DIR");
    const std::string other = plat::EnsureRuntimeDir(tmp + "/none");
    EXPECT_NE(other, made);
    EXPECT_EQ(other.rfind(made + "-", 0), 0u) << other;
    EXPECT_EQ(ModeOf(other), 0700u);
    ::rmdir(made.c_str());
    ASSERT_EQ(::symlink(session.c_str(), made.c_str()), 0);
    ::chmod(session.c_str(), 0700);
    unsetenv("XDG_RUNTIME_DIR");
    const std::string third = plat::EnsureRuntimeDir(tmp + "/none");
    EXPECT_EQ(third.rfind(made + "-", 0), 0u) << third;

    unsetenv("TMPDIR");
    if (saved.empty())
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    std::filesystem::remove_all(tmp);
}

// ---------- charset ----------

TEST(Charset, ConvertsAndSkipsWhatIsNotText) {
    EXPECT_FALSE(plat::SystemCharset().empty());
    std::string out;
    ASSERT_TRUE(plat::ConvertBytes("\xD6\xD0\xCE\xC4", "GBK", "UTF-8", out));
    EXPECT_EQ(out, "中文");
    ASSERT_TRUE(
        plat::ConvertBytes("A\xFF"
                           "B",
                           "UTF-8", plat::Utf16Charset(), out));
    EXPECT_EQ(out, std::string("A\0B\0", 4));
    ASSERT_TRUE(plat::ConvertBytes(std::string("A\0\0\xDC"
                                               "B\0",
                                               6),
                                   plat::Utf16Charset(), "UTF-8", out));
    EXPECT_EQ(out, "AB");  // a lone low surrogate is dropped
    EXPECT_FALSE(plat::ConvertBytes("x", "UTF-8", "NOT-A-CHARSET", out));
}

// ---------- files ----------

TEST(Fs, ReplaceFileAndPathParts) {
    char tmpl[] = "/tmp/platXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string file = dir + "/cache.dat";
    ASSERT_TRUE(plat::ReplaceFile(file, "one"));
    ASSERT_TRUE(plat::ReplaceFile(file, "two"));
    std::string text;
    ASSERT_TRUE(plat::ReadFilePrefix(file, 2, text));
    EXPECT_EQ(text, "tw");
    EXPECT_FALSE(plat::ReplaceFile(dir + "/missing/x", "x"));
    EXPECT_FALSE(plat::ReadFilePrefix(dir + "/missing", 10, text));
    EXPECT_EQ(plat::DirPart("/a/b.txt"), "/a/");
    EXPECT_EQ(plat::NamePart("/a/b.txt"), "b.txt");
    EXPECT_EQ(plat::DirPart("b.txt"), "");
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}

// ---------- versions ----------

TEST(ElfVersion, ReadsTheStampOfThisExecutable) {
    plat::FileVersion v{};
    ASSERT_TRUE(plat::ReadFileVersion(plat::ExecutablePath(), v));
    EXPECT_EQ(v, (plat::FileVersion{1, 0, 0, 0}));
    EXPECT_FALSE(plat::ReadFileVersion("/bin/sh", v));
    EXPECT_FALSE(plat::ReadFileVersion("/proc/self/status", v));
    EXPECT_FALSE(plat::ReadFileVersion("/nonexistent", v));
    EXPECT_FALSE(plat::ReadFileVersion("/tmp", v));
    EXPECT_FALSE(plat::IsWow64());
}

// ---------- descriptor table and thread priority ----------

TEST(FdTable, ReservingGrowsTheTableAheadOfUse) {
    auto tableSize = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("FDSize:", 0) == 0) return std::stoi(line.substr(7));
        return 0;
    };
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    int want = std::max(tableSize(), lowestFree + 1000 + 1) + 1;  // beyond what the table holds now
    if (limit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(want) >= limit.rlim_cur)
        GTEST_SKIP() << "open-files limit too low";
    // A descriptor in use right at the mark stays open and unchanged.
    int kept = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, want);
    ASSERT_EQ(kept, want);
    struct stat before {};
    ASSERT_EQ(fstat(kept, &before), 0);
    plat::ReserveDescriptors(want - lowestFree);
    EXPECT_GE(tableSize(), want + 1);
    struct stat after {};
    ASSERT_EQ(fstat(kept, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);
    ::close(kept);
    plat::ReserveDescriptors(0);  // nothing to do
}

TEST(ThreadPriority, LowersOnlyTheCallingThreadAndNeverRaises) {
    int mine = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    int seen = -100, after = -100;
    std::thread([&] {
        EXPECT_TRUE(plat::LowerThreadPriority(10));
        seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        EXPECT_TRUE(plat::LowerThreadPriority(5));  // already lower: left as it is
        after = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    EXPECT_EQ(seen, std::max(mine, 10));
    EXPECT_EQ(after, seen);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), mine);
}
