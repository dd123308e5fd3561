#include "platform/fd_table.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace plat {

void ReserveDescriptors(int count) {
    if (count <= 0) return;
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return;
    rlimit limit{};
    long highest = static_cast<long>(probe) + count;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = std::min<long>(highest, static_cast<long>(limit.rlim_cur) - 1);
    highest = std::min<long>(highest, INT_MAX);
    // The table grows to hold the highest descriptor in use and does not shrink back.
    if (highest > probe && ::dup3(probe, static_cast<int>(highest), O_CLOEXEC) >= 0)
        ::close(static_cast<int>(highest));
    ::close(probe);
}

}  // namespace plat
