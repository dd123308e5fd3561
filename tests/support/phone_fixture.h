#pragma once
// Test fixtures for everything that talks to phones: a child-process runner
// with captured output, temporary folders, and the simulated phone farm
// (phonesim plus an isolated adb server).
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct ToolResult {
    int exitCode = -1;  // -1: not started or killed by a signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with the given arguments, standard input
// /dev/null, and returns its exit code and output. Ends it after timeoutMs.
ToolResult RunTool(const std::vector<std::string>& argv, int timeoutMs = 60000);

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "velmora");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

}  // namespace testsupport
