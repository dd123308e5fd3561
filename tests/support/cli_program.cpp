/*
 * Copies the command into a program folder of the test's own and sets its variables and clock in
 * SetUp. Cli runs that copy through RunTool, and ProgramProcesses searches /proc for command lines
 * naming the same folder. TearDown resets the clock; variables set through SetEnv go back when
 * m_env is destroyed.
 */
#include "support/cli_program.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>

#include "bridge/adbfile.h"
#include "platform/clock.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace testsupport {

CliProgramTest::CliProgramTest(const std::string& tmpPrefix, std::string timeScale, int timeoutMs)
    : m_tmp(tmpPrefix), m_timeScale(std::move(timeScale)), m_timeoutMs(timeoutMs) {}

void CliProgramTest::SetUp() {
    fs::create_directories(m_prog);
    const char* bin = std::getenv("VELMORA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    // The program folder is the executable's own folder: run a copy of it.
    fs::copy_file(fs::path(bin) / "velmora-cli", m_exe);
    fs::permissions(m_exe, fs::perms::owner_all, fs::perm_options::add);
    ASSERT_TRUE(StageAdbFile(m_prog.string()));
    SetEnv("QUORVEL_DATA_DIRS", (m_tmp / "data1").string() + ":" + (m_tmp / "data2").string());
    SetEnv("XDG_CONFIG_HOME", (m_tmp / "config").string());
    SetEnv("VELMORA_TIME_SCALE", m_timeScale);
    // The text given to the command is parsed for this process too, so both clocks agree;
    // std::stod throws when it holds no number.
    plat::SetTimeScale(std::stod(m_timeScale));
    unsetenv("VELMORA_PASSWORD");
}

void CliProgramTest::TearDown() {
    plat::SetTimeScale(1.0);
}

ToolResult CliProgramTest::Cli(std::vector<std::string> args, int timeoutMs) const {
    args.insert(args.begin(), m_exe.string());
    return RunTool(args, timeoutMs);
}

std::vector<std::string> CliProgramTest::ProgramProcesses() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadFile(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // The added slash keeps a sibling such as prog2 from matching. A process that has ended
        // reads as an empty command line and is left out.
        if (cmdline.find(m_prog.string() + "/") != std::string::npos) left.push_back(pid + ": " + cmdline);
    }
    return left;
}

}  // namespace testsupport
