#include "platform/runtime_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace plat {
namespace {

// A folder (not a link to one) of this user that nobody else can enter.
bool IsPrivateDir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

std::string UserName() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name)
        return pw->pw_name;
    return std::to_string(::geteuid());
}

std::string TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string MakeRuntimeDir() {
    const std::string named = TempDir() + "/runtime-" + UserName();
    if (::mkdir(named.c_str(), 0700) == 0) {
        ::chmod(named.c_str(), 0700);  // whatever the umask took away
        return named;
    }
    if (errno == EEXIST && IsPrivateDir(named)) return named;
    // The name is taken by someone else, or is not private: a folder of our own.
    std::string pattern = named + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return {};
    return buffer.data();
}

}  // namespace

std::string EnsureRuntimeDir(const std::string& sessionBase) {
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set != nullptr && *set != '\0') return set;
    std::string dir = sessionBase + "/" + std::to_string(::geteuid());
    if (!IsPrivateDir(dir)) dir = MakeRuntimeDir();
    if (!dir.empty()) ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    return dir;
}

}  // namespace plat
