#pragma once
// The built velmora-cli run from a program folder of its own under a temporary folder
// (its result/, logs and adb copies land beside it, as the program's do beside it), with
// the settings there too and the clock of the test and of the command scaled alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/phone_fixture.h"

namespace testsupport {

class CliProgramTest : public ::testing::Test {
  protected:
    // timeScale as the command reads it from VELMORA_TIME_SCALE; timeoutMs bounds Cli().
    CliProgramTest(const std::string& tmpPrefix, std::string timeScale, int timeoutMs);
    void SetUp() override;
    void TearDown() override;
    void SetEnv(const std::string& name, const std::string& value) { m_env.Set(name, value); }
    ToolResult Cli(std::vector<std::string> args) const { return Cli(std::move(args), m_timeoutMs); }
    ToolResult Cli(std::vector<std::string> args, int timeoutMs) const;
    // Processes still running anything of the program folder, as "pid: command line".
    std::vector<std::string> ProgramProcesses() const;

    TempDir m_tmp;
    std::filesystem::path m_prog = m_tmp / "prog";
    std::filesystem::path m_exe = m_prog / "velmora-cli";
    EnvGuard m_env;  // the variables SetEnv changed, put back at the end

  private:
    std::string m_timeScale;
    int m_timeoutMs;
};

}  // namespace testsupport
