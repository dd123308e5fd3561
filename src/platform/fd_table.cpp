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
    // The table grows to hold the highest descriptor in use and does not shrink back. The
    // first free one at or above the mark is taken, so that no descriptor in use is touched.
    if (highest > probe) {
        int spare = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(highest));
        if (spare >= 0) ::close(spare);
    }
    ::close(probe);
}

}  // namespace plat
