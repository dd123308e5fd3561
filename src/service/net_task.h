#pragma once
// A network task as the service assigns it ("assign_task" reply), and the pure
// steps around it: the request body, the reply walk that fills the fetched-task
// table, the end-time check and the local file name in apktemp.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// Fixed-width, NUL-terminated fields in the system code page; a longer text is
// cut to the width less one byte on a character boundary (SetTaskField).
struct NetTask {
    char product_title[64];
    char runNumber[16];
    char task_id[16];
    char file_url[512];
    char sha1[64];
    char end_time[64];
    char deviceId[176];
    char fileName[256];
    char localName[260];
};

void SetTaskField(char* field, std::size_t size, std::string_view text);
template <std::size_t N>
void SetTaskField(char (&field)[N], std::string_view text) {
    SetTaskField(field, N, text);
}

// The fetched-task table holds at most this many tasks; later ones are ignored.
inline constexpr std::size_t kMaxFetchedTasks = 30;
// The queue of downloaded tasks holds at most this many entries.
inline constexpr std::size_t kMaxQueuedTasks = 36;

// One attached phone as assign_task offers it.
struct AssignDevice {
    std::string imei;
    std::string brandName;
    std::string deviceName;
};

// The finished assign_task body (styled, two blanks appended). Only IMEIs of
// exactly 15 or 32 characters are offered; a repeated IMEI keeps the later phone.
std::string AssignTaskBody(const std::string& token, const std::vector<AssignDevice>& devices);
// How many phones the body offers.
std::size_t OfferedDeviceCount(const std::vector<AssignDevice>& devices);

// 0 when a task ending at endTime ("Y-M-D h:m:s", local time) can still be
// taken at `now`, -1 when it expired (or ends within 10 minutes of its end
// hour) or the text is malformed.
int CheckTaskEndTime(const std::string& endTime, const std::tm& now);
// The same against the local time.
int CheckTaskEndTime(const std::string& endTime);

// True when "<task_id>_<fileName>" names a plain file inside apktemp: neither
// part is empty or holds a "/", "..", or a NUL.
bool SafeLocalName(std::string_view taskId, std::string_view fileName);

// Walks an assign_task reply (quote-split pieces) with one working task that is
// not cleared between tasks: a key missing from a later task keeps the earlier
// value. A task is filed when its "deviceId" is read, if its end time holds,
// its file name is "<name>.apk" and its local name is safe; a "retcode" other
// than 0 stops the walk. Fills table (emptied first, at most 30); the count.
// A task the service assigned that was not queued, and why.
struct DroppedTask {
    std::string taskId;
    std::string title;
    std::string reason;  // "expired", "not an .apk file name", "unsafe file name", "over 30 tasks",
                         // "download refused", "wrong SHA-1", "not an APK", "cannot be stored"
};
// With dropped, every assigned task that is not filed is listed there with its reason.
std::size_t WalkAssignReply(std::string_view reply, const std::tm& now, std::vector<NetTask>& table,
                            std::vector<DroppedTask>* dropped = nullptr);
