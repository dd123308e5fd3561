#include "service/net_task.h"

#include <json/value.h>

#include <cstdlib>
#include <cstring>

#include "foundation/debug_log.h"
#include "foundation/text.h"
#include "service/reply_scan.h"
#include "service/service_request.h"

void SetTaskField(char* field, std::size_t size, std::string_view text) {
    if (size == 0) return;
    const std::string_view cut = AnsiPrefix(text, size - 1);
    std::memcpy(field, cut.data(), cut.size());
    std::memset(field + cut.size(), 0, size - cut.size());
}

namespace {

bool Offered(const AssignDevice& d) {
    return d.imei.size() == 15 || d.imei.size() == 32;
}

std::vector<std::string> Split(const std::string& text, const char* delimiters) {
    std::vector<std::string> pieces;
    SplitString(text.c_str(), delimiters, pieces);
    return pieces;
}

}  // namespace

std::string AssignTaskBody(const std::string& token, const std::vector<AssignDevice>& devices) {
    Json::Value phones(Json::objectValue);
    for (const AssignDevice& d : devices)
        if (Offered(d)) phones[d.imei] = d.brandName + " " + d.deviceName;
    Json::Value body(Json::objectValue);
    body["type"] = "assign_task";
    body["token"] = token;
    body["params"]["phoneList"] = phones;
    return StyledJson(body) + "  ";
}

std::size_t OfferedDeviceCount(const std::vector<AssignDevice>& devices) {
    std::vector<std::string> seen;
    for (const AssignDevice& d : devices) {
        if (!Offered(d)) continue;
        bool known = false;
        for (const std::string& s : seen) known = known || s == d.imei;
        if (!known) seen.push_back(d.imei);
    }
    return seen.size();
}

int CheckTaskEndTime(const std::string& endTime, const std::tm& now) {
    DebugLog(" 检测时间 是否超时 ------start");
    const std::vector<std::string> halves = Split(endTime, " ");
    if (halves.size() != 2) {
        DebugLog(" 检测时间 是否超时 ------网络返回时间 格式错误111111");
        return -1;
    }
    const std::vector<std::string> date = Split(halves[0], "-");
    if (date.size() != 3) {
        DebugLog(" 检测时间 是否超时 ------网络返回时间 格式错误2222222");
        return -1;
    }
    const std::vector<std::string> time = Split(halves[1], ":");
    if (time.size() != 3) {
        DebugLog(" 检测时间 是否超时 ------网络返回时间 格式错误33333333");
        return -1;
    }
    const int year = std::atoi(date[0].c_str());
    const int month = std::atoi(date[1].c_str());
    const int day = std::atoi(date[2].c_str());
    const int hour = std::atoi(time[0].c_str());
    const int minute = std::atoi(time[1].c_str());

    const int curYear = now.tm_year + 1900;
    const int curMonth = now.tm_mon + 1;
    // Field by field: an earlier hour of the end day is never expired, and within
    // the end hour the task is dropped 10 minutes before its end minute.
    bool expired = false;
    if (curYear > year) {
        expired = true;
    } else if (curYear == year) {
        if (curMonth > month) {
            expired = true;
        } else if (curMonth == month) {
            if (now.tm_mday > day) {
                expired = true;
            } else if (now.tm_mday == day) {
                if (now.tm_hour > hour)
                    expired = true;
                else if (now.tm_hour == hour)
                    expired = minute - now.tm_min < 11;
            }
        }
    }
    if (expired) {
        DebugLog(" 检测时间 是否超时 ------end ---已超时");
        return -1;
    }
    DebugLog(" 检测时间 是否超时 ------end ---未超时");
    return 0;
}

int CheckTaskEndTime(const std::string& endTime) {
    const std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    return CheckTaskEndTime(endTime, now);
}

bool SafeLocalName(std::string_view taskId, std::string_view fileName) {
    for (std::string_view part : {taskId, fileName}) {
        if (part.empty() || part.find('/') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos || part.find("..") != std::string_view::npos)
            return false;
    }
    return true;
}

std::size_t WalkAssignReply(std::string_view reply, const std::tm& now, std::vector<NetTask>& table,
                            std::vector<DroppedTask>* dropped) {
    table.clear();
    const std::vector<std::string> pieces = SplitAtQuotes(reply);
    NetTask work{};
    bool validFile = false;
    // A NUL inside a value would end the field early and hide the rest of the name.
    bool idHasNul = false;
    bool urlHasNul = false;
    for (std::size_t i = 0; i + 2 < pieces.size(); ++i) {
        const std::string& key = pieces[i];
        const std::string& value = pieces[i + 2];
        if (key == "retcode") {
            if (std::atoi(value.c_str()) != 0) break;
        } else if (key == "product_title") {
            SetTaskField(work.product_title, value);
        } else if (key == "task_id") {
            SetTaskField(work.task_id, value);
            idHasNul = value.find('\0') != std::string::npos;
        } else if (key == "sha1") {
            SetTaskField(work.sha1, value);
        } else if (key == "end_time") {
            SetTaskField(work.end_time, value);
        } else if (key == "runNumber") {
            SetTaskField(work.runNumber, value);
        } else if (key == "file_url") {
            SetTaskField(work.file_url, value);
            urlHasNul = value.find('\0') != std::string::npos;
            const std::string url = work.file_url;
            // An URL ending in "/" names no file: the task cannot be fetched, and
            // keeping the previous task's name would download over that task's APK.
            const std::size_t slash = url.rfind('/');
            const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
            if (last.empty()) {
                validFile = false;
                work.fileName[0] = '\0';
            } else {
                SetTaskField(work.fileName, last);
                const std::vector<std::string> parts = Split(work.fileName, ".");
                validFile = parts.size() == 2 && parts[1] == "apk";
            }
            SetTaskField(work.localName, std::string(work.task_id) + "_" + work.fileName);
        } else if (key == "deviceId") {
            SetTaskField(work.deviceId, value);
            // The name is formed again from this task's id: "task_id" may follow "file_url".
            const bool safe =
                !idHasNul && !urlHasNul && SafeLocalName(work.task_id, work.fileName) &&
                std::strlen(work.task_id) + 1 + std::strlen(work.fileName) < sizeof work.localName;
            if (safe) SetTaskField(work.localName, std::string(work.task_id) + "_" + work.fileName);
            if (!safe) DebugLog("网络任务 本地文件名不安全, 丢弃: %s_%s", work.task_id, work.fileName);
            const char* reason = CheckTaskEndTime(work.end_time, now) != 0 ? "expired"
                                 : !validFile                              ? "not an .apk file name"
                                 : !safe                                   ? "unsafe file name"
                                 : table.size() >= kMaxFetchedTasks        ? "over 30 tasks"
                                                                           : nullptr;
            if (reason == nullptr)
                table.push_back(work);
            else if (dropped != nullptr)
                dropped->push_back({work.task_id, work.product_title, reason});
        }
    }
    return table.size();
}
