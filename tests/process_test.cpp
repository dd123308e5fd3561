#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/proc_list.h"
#include "support/files.h"
#include "support/start_hold.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::ReadFile;

namespace {

class TempDir {
  public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "velmora-proc-XXXXXX").string();
        path_ = mkdtemp(templ.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& text, bool executable = false) {
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

plat::PipeOptions Limits(std::int64_t timeLimitMs, std::int64_t firstWaitMs = 0, size_t maxOutput = 102399) {
    plat::PipeOptions o;
    o.timeLimitMs = timeLimitMs;
    o.firstWaitMs = firstWaitMs;
    o.maxOutput = maxOutput;
    return o;
}

bool ProcessGone(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

// A unique kernel name for copies of /bin/sleep, so the tests never meet
// another process of the machine.
std::string UniqueName(const char* stem) {
    return std::string(stem) + std::to_string(getpid() % 100000);
}

// Starts a copy of /bin/sleep under the given name; it is reaped in the background.
pid_t StartNamedSleeper(const TempDir& dir, const std::string& name, const char* seconds = "30") {
    std::string copy = dir.path() + "/" + name;
    if (!fs::exists(copy)) fs::copy_file("/bin/sleep", copy);
    return plat::StartDetached({copy, seconds});
}

}  // namespace

TEST(ShellQuote, EveryWordSurvivesTheShellUnchanged) {
    const std::vector<std::string> words = {"plain", "",      "with blank", "a;touch x.apk", "$(touch pwned)",
                                            "`id`",  "it's",  "''",         "back\\slash",   "new\nline",
                                            "*",     "~root", "a\"b",       "tab\there"};
    for (const auto& w : words) {
        auto r = plat::RunPipe({"/bin/sh", "-c", "printf %s " + plat::ShellQuote(w)});
        ASSERT_EQ(r.status, plat::PipeStatus::kOk);
        EXPECT_EQ(r.output, w) << plat::ShellQuote(w);
    }
    EXPECT_EQ(plat::ShellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(plat::ShellJoin({"adb", "-s", "x y"}), "'adb' '-s' 'x y'");
}

TEST(StartScript, RunsHiddenInItsFolderWithToolsFirstOnPathAndIsReaped) {
    TempDir dir;
    std::string tools = dir.path() + "/adbfile";
    fs::create_directory(tools);
    WriteFile(tools + "/mytool", "#!/bin/sh\necho \"tool:$*\"\n", true);
    std::string script = dir.path() + "/job.sh";
    std::string out = dir.path() + "/out.txt";
    // No final line end, as the runners write their scripts.
    WriteFile(script, "mytool a b >" + plat::ShellQuote(out) + "; pwd >>" + plat::ShellQuote(out) +
                          "; cat >>" + plat::ShellQuote(out) + "; echo \"$0\" >>" + plat::ShellQuote(out));
    pid_t pid = plat::StartScript(script, {tools, tools});
    ASSERT_GT(pid, 0);
    fs::remove(script);  // deleting right after the start does not disturb the run
    ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
    EXPECT_EQ(ReadFile(out), "tool:a b\n" + tools + "\n" + script + "\n");
}

TEST(StartScript, MissingScriptOrFolderIsNotStarted) {
    TempDir dir;
    EXPECT_EQ(plat::StartScript(dir.path() + "/none.sh"), -1);
    WriteFile(dir.path() + "/ok.sh", "true");
    EXPECT_EQ(plat::StartScript(dir.path() + "/ok.sh", {dir.path() + "/missing", ""}), -1);
    EXPECT_EQ(plat::StartDetached({"no-such-program-velmora"}), -1);
}

TEST(StartScriptRun, TheEndCanBeAwaitedWithALimitAndStop) {
    TempDir dir;
    const std::string quick = dir.path() + "/quick.sh";
    const std::string slow = dir.path() + "/slow.sh";
    WriteFile(quick, "exit 3");
    WriteFile(slow, "exec sleep 30");

    // A script that ends: the wait returns with it, long before its limit.
    plat::DetachedRun run = plat::StartScriptRun(quick);
    ASSERT_TRUE(run.Started());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run.WaitEnd(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(run.Ended());
    EXPECT_EQ(run.ExitCode(), 3);
    EXPECT_TRUE(ProcessGone(run.Pid()));  // reaped, no zombie

    // One that runs on: the limit ends the wait, stop ends it sooner, and a
    // dropped handle leaves the script running and still reaps it at its end.
    plat::DetachedRun sleeper = plat::StartScriptRun(slow);
    ASSERT_TRUE(sleeper.Started());
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleeper.WaitEnd(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sleeper.WaitEnd(20000, stop.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(sleeper.Ended());
    EXPECT_EQ(sleeper.ExitCode(), -1);
    const pid_t pid = sleeper.Pid();
    sleeper = {};
    EXPECT_FALSE(ProcessGone(pid));
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));

    // Not started: nothing to wait for.
    plat::DetachedRun none = plat::StartScriptRun(dir.path() + "/none.sh");
    EXPECT_FALSE(none.Started());
    EXPECT_FALSE(none.WaitEnd(10));
    EXPECT_EQ(none.Pid(), -1);
}

TEST(RunPipe, CapturesStandardOutputOnlyAndTheExitCode) {
    auto r = plat::RunPipe({"/bin/sh", "-c", "printf out; printf err >&2; read x; exit 3"});
    EXPECT_EQ(r.status, plat::PipeStatus::kOk);
    EXPECT_EQ(r.output, "out");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(plat::RunPipe({"/bin/true"}).output, "");
    EXPECT_EQ(plat::RunPipe({"/no/such/tool"}).status, plat::PipeStatus::kNotStarted);
}

TEST(RunPipe, LargeOutputDoesNotBlockTheToolAndIsCut) {
    // 1 MB is far more than a pipe holds: the tool only ends if the runner reads while waiting.
    auto r = plat::RunPipe({"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x"}, Limits(20000));
    ASSERT_EQ(r.status, plat::PipeStatus::kOk);
    EXPECT_EQ(r.output.size(), 102399u);
    EXPECT_EQ(r.output.find_first_not_of('x'), std::string::npos);
}

TEST(RunPipe, EndsWhenTheToolEndsEvenIfAGrandchildHoldsThePipe) {
    auto start = plat::NowRealMs();
    auto r = plat::RunPipe({"/bin/sh", "-c", "echo hi; sleep 5 & exit 0"}, Limits(20000));
    EXPECT_EQ(r.status, plat::PipeStatus::kOk);
    EXPECT_EQ(r.output, "hi\n");
    EXPECT_LT(plat::NowRealMs() - start, 3000);
}

TEST(RunPipe, TimeLimitAndStopKillTheTool) {
    TempDir dir;
    std::string pidFile = dir.path() + "/pid";
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "echo $$ >" + pidFile + "; echo partial; exec sleep 30"};
    auto start = plat::NowRealMs();
    auto r = plat::RunPipe(argv, Limits(300));
    EXPECT_EQ(r.status, plat::PipeStatus::kTimedOut);
    EXPECT_EQ(r.output, "");
    EXPECT_LT(plat::NowRealMs() - start, 5000);
    EXPECT_TRUE(ProcessGone(std::stoi(ReadFile(pidFile))));

    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    start = plat::NowRealMs();
    r = plat::RunPipe(argv, Limits(60000, 50), stop.get_token());
    EXPECT_EQ(r.status, plat::PipeStatus::kCancelled);
    EXPECT_LT(plat::NowRealMs() - start, 5000);
    EXPECT_TRUE(ProcessGone(std::stoi(ReadFile(pidFile))));
}

TEST(ProcList, CountsExactNamesKillsIgnoringCaseAndSkipsZombies) {
    TempDir dir;
    const std::string name = UniqueName("vmslp");
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pid_t a = StartNamedSleeper(dir, name);
    pid_t b = StartNamedSleeper(dir, upper);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // A start returns while the exec may still be completing: both are waited for.
    ASSERT_TRUE(WaitFor(
        [&] { return plat::CountProcessesByName(name) == 1 && plat::CountProcessesByName(upper) == 1; }));
    EXPECT_EQ(plat::FindProcessesByName(name, true).size(), 2u);
    EXPECT_EQ(plat::CountProcessesByName(name.substr(1)), 0);

    // The upper-case one is found and ended by the case-blind search.
    EXPECT_TRUE(plat::KillProcess(b));
    EXPECT_TRUE(WaitFor([&] { return plat::CountProcessesByName(upper) == 0; }));
    EXPECT_TRUE(plat::KillProcess(a));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(a) && ProcessGone(b); }));

    // An ended child nobody has reaped yet is a zombie and does not count.
    std::string copy = dir.path() + "/" + name;
    char* argv[] = {copy.data(), const_cast<char*>("0"), nullptr};
    pid_t zombie = -1;
    ASSERT_EQ(posix_spawn(&zombie, copy.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(WaitFor([&] {
        std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
        std::string line;
        std::getline(stat, line);
        return plat::ParseProcStatState(line) == 'Z';
    }));
    EXPECT_EQ(plat::CountProcessesByName(name), 0);
    waitpid(zombie, nullptr, 0);
}

TEST(ProcList, LongNamesAndTheFilter) {
    TempDir dir;
    const std::string name = "velmora_helper_" + UniqueName("x");  // longer than 15
    pid_t pid = StartNamedSleeper(dir, name);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return plat::CountProcessesByName(name) == 1; }));
    EXPECT_EQ(plat::CountProcessesByName(name + "z"), 0);  // same 15 characters, other program

    plat::SetProcessFilter([pid](pid_t p) { return p != pid; });
    EXPECT_EQ(plat::CountProcessesByName(name), 0);
    plat::SetProcessFilter({});
    EXPECT_EQ(plat::CountProcessesByName(name), 1);
    EXPECT_TRUE(plat::KillProcess(pid));
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
}

TEST(ProcList, ParsesStatAndCmdlineAndEnvironment) {
    EXPECT_EQ(plat::ParseProcStatState("42 (adb) S 1 2 3"), 'S');
    EXPECT_EQ(plat::ParseProcStatState("42 (a) b) Z 1"), 'Z');
    EXPECT_EQ(plat::ParseProcStatState("42 (adb"), std::nullopt);
    EXPECT_EQ(plat::ParseCmdlineBaseName(std::string("/x/adbfile/adb3\0-s\0", 19)), "adb3");
    EXPECT_EQ(plat::ParseCmdlineBaseName("adb"), "adb");
    setenv("VELMORA_PROC_MARK", "one", 1);
    EXPECT_FALSE(plat::ProcessHasEnv(getpid(), "VELMORA_PROC_MARK", "one"));  // set after exec
    EXPECT_TRUE(plat::ProcessHasEnv(getpid(), "PATH", getenv("PATH")));
}

TEST(Spawn, ToolsInheritNoDescriptorOfTheProgram) {
    // A descriptor opened without O_CLOEXEC, as a library might.
    // (Numbered high, so it cannot be the one ls reads its folder through.)
    plat::UniqueFd opened(::open("/dev/null", O_RDONLY));
    plat::UniqueFd leaky(::fcntl(opened.Get(), F_DUPFD, 50));
    ASSERT_TRUE(leaky.Valid());
    std::string probe = "ls /proc/self/fd | tr '\\n' ' '";
    auto r = plat::RunPipe({"/bin/sh", "-c", probe});
    ASSERT_EQ(r.status, plat::PipeStatus::kOk);
    EXPECT_EQ(r.output.find(" " + std::to_string(leaky.Get()) + " "), std::string::npos) << r.output;

    TempDir dir;
    std::string out = dir.path() + "/fds.txt";
    std::string script = dir.path() + "/job.sh";
    WriteFile(script, probe + " >" + plat::ShellQuote(out));
    pid_t pid = plat::StartScript(script);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return ProcessGone(pid); }));
    EXPECT_EQ((" " + ReadFile(out)).find(" " + std::to_string(leaky.Get()) + " "), std::string::npos)
        << ReadFile(out);
}

// ---------------------------------------------------------------- tool groups

using testsupport::GroupOf;
using testsupport::RunningInGroup;

// An owner's end reaches every start made for it: scripts with the tools they
// started, a script that ignores SIGTERM, a pipe run; nothing of another owner.
TEST(ToolGroup, EndEndsEveryGroupOfTheOwnerAndRefusesLaterStarts) {
    TempDir dir;
    const std::string tool = UniqueName("vmgrp");
    const std::string other = UniqueName("vmoth");
    const std::string toolPath = dir.path() + "/" + tool;
    fs::copy_file("/bin/sleep", toolPath);
    WriteFile(dir.path() + "/two.sh", tool + " 30 & " + tool + " 30; echo late >late.txt");
    WriteFile(dir.path() + "/stubborn.sh", "trap '' TERM; " + tool + " 30; echo late >>late.txt");
    WriteFile(dir.path() + "/orphan.sh", tool + " 30 & exit 0");
    const pid_t stranger = StartNamedSleeper(dir, other);
    ASSERT_GT(stranger, 0);

    plat::ToolGroup group;
    const plat::LaunchOptions options{dir.path(), dir.path(), &group};
    plat::DetachedRun two = plat::StartScriptRun(dir.path() + "/two.sh", options);
    plat::DetachedRun stubborn = plat::StartScriptRun(dir.path() + "/stubborn.sh", options);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(stubborn.Started());
    EXPECT_EQ(GroupOf(two.Pid()), two.Pid());
    // An owner's tools stay in the program's session (a session is a scheduling
    // group of its own); a start nobody owns is detached into its own.
    EXPECT_EQ(getsid(two.Pid()), getsid(0));
    EXPECT_EQ(getsid(stranger), stranger);
    // A script that has ended while its tool runs on: its group is still the owner's.
    plat::DetachedRun orphan = plat::StartScriptRun(dir.path() + "/orphan.sh", options);
    ASSERT_TRUE(orphan.WaitEnd(5000));
    EXPECT_EQ(orphan.ExitCode(), 0);
    plat::PipeResult piped;
    std::jthread pipeRun([&] {
        plat::PipeOptions o = Limits(60000);
        o.launch.group = &group;
        piped = plat::RunPipe({toolPath, "30"}, o);
    });
    ASSERT_TRUE(WaitFor([&] { return plat::CountProcessesByName(tool) == 5; }));
    EXPECT_EQ(group.Running(), 4);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(group.End(200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    pipeRun.join();
    EXPECT_EQ(plat::CountProcessesByName(tool), 0);
    EXPECT_EQ(RunningInGroup(two.Pid()), 0);
    EXPECT_EQ(RunningInGroup(stubborn.Pid()), 0);
    EXPECT_EQ(RunningInGroup(orphan.Pid()), 0);
    EXPECT_TRUE(ProcessGone(orphan.Pid()));  // reaped once its group was empty
    EXPECT_TRUE(two.Ended());
    EXPECT_EQ(stubborn.ExitCode(), 128 + SIGKILL);  // SIGTERM was ignored
    EXPECT_EQ(piped.status, plat::PipeStatus::kOk);
    EXPECT_EQ(piped.exitCode, 128 + SIGTERM);
    EXPECT_EQ(group.Running(), 0);
    EXPECT_FALSE(fs::exists(dir.path() + "/late.txt"));
    EXPECT_EQ(plat::CountProcessesByName(other), 1);

    // Closed: nothing more starts for this owner; others start as before.
    EXPECT_TRUE(group.Closed());
    EXPECT_FALSE(plat::StartScriptRun(dir.path() + "/two.sh", options).Started());
    plat::PipeOptions o;
    o.launch.group = &group;
    EXPECT_EQ(plat::RunPipe({"/bin/true"}, o).status, plat::PipeStatus::kNotStarted);
    EXPECT_EQ(plat::RunPipe({"/bin/true"}).status, plat::PipeStatus::kOk);
    EXPECT_TRUE(plat::KillProcess(stranger));
}

// A stop that comes while a child is between fork and exec: the child already
// has its own group and is noted, so the end takes it and its program never runs.
TEST(ToolGroup, AChildHeldBetweenForkAndExecIsEndedAndNeverRunsItsProgram) {
    TempDir dir;
    const std::string marker = dir.path() + "/ran.txt";
    WriteFile(dir.path() + "/job.sh", "echo ran >" + plat::ShellQuote(marker));
    testsupport::StartHold hold;
    plat::ToolGroup group;
    hold.Arm();
    plat::DetachedRun run;
    std::jthread starter([&] {
        run = plat::StartScriptRun(dir.path() + "/job.sh", {dir.path(), "", &group});
    });
    const pid_t held = hold.WaitHeld(10s);
    ASSERT_GT(held, 0);
    EXPECT_EQ(GroupOf(held), held);
    EXPECT_EQ(group.Running(), 1);

    EXPECT_TRUE(group.End(200));
    starter.join();
    EXPECT_TRUE(ProcessGone(held));
    EXPECT_EQ(RunningInGroup(held), 0);
    EXPECT_EQ(run.Pid(), held);
    EXPECT_EQ(run.ExitCode(), 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(marker));
}
