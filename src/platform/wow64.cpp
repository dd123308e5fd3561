#include "platform/wow64.h"

#include <sys/utsname.h>

#include <cstring>

namespace plat {

bool IsWow64() {
    if (sizeof(void*) == 8) return false;
    struct utsname u {};
    if (uname(&u) != 0) return false;
    // A 32-bit process on a 64-bit kernel still sees the kernel's machine name
    // (unless it runs under a "linux32" personality, which then answers false).
    return std::strstr(u.machine, "64") != nullptr;
}

}  // namespace plat
