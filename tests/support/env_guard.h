#pragma once
// Environment variables a test sets, put back as they were when it ends.
#include <map>
#include <optional>
#include <string>

namespace testsupport {

class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard();
    void Set(const std::string& name, const std::string& value);

  private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

}  // namespace testsupport
