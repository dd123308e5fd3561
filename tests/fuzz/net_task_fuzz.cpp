// libFuzzer target: an assign_task reply walked into the fetched-task table, and
// the end-time check on its own, at a "now" taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/debug_log.h"
#include "fuzz_support.h"
#include "platform/program_dir.h"
#include "service/net_task.h"

namespace {

// A field must end within its width: the download thread copies it as a C string.
template <std::size_t N>
std::string_view Field(const char (&field)[N]) {
    const void* end = std::memchr(field, '\0', N);
    if (end == nullptr) __builtin_trap();
    return std::string_view(field, static_cast<const char*>(end) - field);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietDebugLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    std::tm now{};
    now.tm_year = 100 + data[0] % 60;
    now.tm_mon = data[1] % 12;
    now.tm_mday = 1 + data[2] % 31;
    now.tm_hour = data[3] % 24;
    now.tm_min = data[4] % 60;
    const bool walk = (data[5] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data) + 6, size - 6);

    if (!walk) {
        const int result = CheckTaskEndTime(text, now);
        if (result != 0 && result != -1) __builtin_trap();
        return 0;
    }

    std::vector<NetTask> table;
    const std::size_t count = WalkAssignReply(text, now, table);
    if (count != table.size() || count > kMaxFetchedTasks) __builtin_trap();
    for (const NetTask& task : table) {
        Field(task.product_title);
        Field(task.runNumber);
        Field(task.sha1);
        Field(task.end_time);
        Field(task.deviceId);
        Field(task.file_url);
        const std::string_view id = Field(task.task_id);
        const std::string_view name = Field(task.fileName);
        const std::string_view local = Field(task.localName);
        // A filed task is downloaded to apktemp/<localName>: it must stay a plain
        // file name there, made of this task's id and file name.
        if (!SafeLocalName(id, name)) __builtin_trap();
        if (local != std::string(id) + "_" + std::string(name)) __builtin_trap();
        if (local.find('/') != std::string_view::npos || local == "." || local == "..") __builtin_trap();
        if (!name.ends_with(".apk")) __builtin_trap();
        if (CheckTaskEndTime(std::string(Field(task.end_time)), now) != 0) __builtin_trap();
    }
    return 0;
}
