#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

bool LowerThreadPriority(int nice) {
    // On Linux the nice value belongs to the thread named by its id.
    const auto self = static_cast<id_t>(gettid());
    errno = 0;
    int now = getpriority(PRIO_PROCESS, self);
    if (errno != 0) return false;
    if (now >= nice) return true;
    return setpriority(PRIO_PROCESS, self, nice) == 0;
}

}  // namespace plat
