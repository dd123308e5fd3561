#pragma once
// Command-line administration of the store and the service's folder.
#include <cstdint>
#include <string>
#include <vector>

#include "store.h"

namespace tordex {

struct TaskSpec {
    std::string apk;    // local APK to offer; copied into the service's folder
    std::string title;  // default: the APK's file name
    std::string name;   // file name in the download URL; default: the APK's, made plain
    std::int64_t rounds = 1;
    std::string endTime;
    std::string imei;
    std::string model;
    std::string urlName;  // file name in the download URL exactly (plain characters), e.g. "a.zip"
    std::string sha1;     // the SHA-1 text stated to the program; default: the file's
};

// Each returns 0 on success and prints a reason to stderr otherwise.
int AddTask(Store& store, const std::string& dir, const TaskSpec& desc, std::int64_t& id);
int SetVersion(Store& store, const std::string& dir, int platform, const std::string& version,
               const std::string& file, const std::string& sig, const std::string& name);
int ListResults(Store& store, bool tasks);

struct DemoSpec {
    std::string user;
    std::string password;
    std::vector<std::string> models;  // "Brand Model" of the simulated phones
    std::vector<std::string> imeis;
    std::string publicUrl;
};
int SeedDemo(Store& store, const std::string& dir, const DemoSpec& desc);

}  // namespace tordex
