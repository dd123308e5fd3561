/*
 * Saves a variable's value before its first change and puts the saved values back on destruction,
 * unsetting those that did not exist.
 */
#include "support/env_guard.h"

#include <cstdlib>

namespace testsupport {

EnvGuard::~EnvGuard() {
    for (const auto& [name, value] : m_saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void EnvGuard::Set(const std::string& name, const std::string& value) {
    // Only the first Set saves, so later ones cannot overwrite the original value.
    if (!m_saved.count(name)) {
        const char* old = std::getenv(name.c_str());
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace testsupport
