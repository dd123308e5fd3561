#include "adaptation/ravlin_report.h"

#include <cstring>

#include "bridge/companion_app.h"

void PackageRounds::Reset(int rounds) {
    const std::size_t n = rounds > 0 ? static_cast<std::size_t>(rounds) : 0;
    installRet.assign(n, 0);
    runRet.assign(n, 0);
    uninstallRet.assign(n, 0);
    installOut.assign(n, {});
    runOut.assign(n, {});
    uninstallOut.assign(n, {});
    ravlinRunRet.assign(n, 0);
    ravlinRunOut.assign(n, {});
    monkeyRet.assign(n, 0);
}

std::string FailedRoundList(const std::vector<int>& results) {
    std::string list;
    for (std::size_t r = 0; r < results.size(); ++r) {
        if (results[r] == 0) continue;
        if (!list.empty()) list += ",";
        list += std::to_string(r + 1);
    }
    return list;
}

int PassedRoundCount(const std::vector<int>& results) {
    int count = 0;
    for (int result : results) count += result == 0 ? 1 : 0;
    return count;
}

std::string PermissionState(const std::vector<bool>& missing, const std::vector<std::string>& pullOut) {
    for (std::size_t r = 0; r < missing.size() && r < pullOut.size(); ++r) {
        if (missing[r] && pullOut[r].find("Permission denied") != std::string::npos) return "fail";
    }
    return "OK";
}

Json::Value BuildRavlinMonkeyBody(const RavlinMonkeyData& data) {
    Json::Value params(Json::objectValue);
    params["ravlin_install"] = std::to_string(data.ravlinInstall);
    params["ravlin_install_fail_log"] = "";
    params["test_times"] = std::to_string(data.testTimes);
    params["guid"] = data.guid;
    params["ravlin_run_OK"] = std::to_string(PassedRoundCount(data.ravlinRunRet));
    params["ravlin_run_fail"] = FailedRoundList(data.ravlinRunRet);
    params["monkey_run_OK"] = std::to_string(PassedRoundCount(data.monkeyRet));
    params["monkey_run_fail"] = FailedRoundList(data.monkeyRet);
    params["log_path"] = bridge::kRavlinLogPhoneDir;
    params["log_fail"] = data.logFail;
    params["copy_log_fail"] = data.logFail;
    params["permission"] = data.permission;
    params["other"] = "";
    Json::Value body(Json::objectValue);
    body["type"] = "ravlin_monkey_data";
    body["params"] = params;
    return body;
}

namespace {

Json::Value FailEntry(std::size_t round, const std::string& message) {
    Json::Value entry(Json::objectValue);
    entry["fail_id"] = std::to_string(round + 1);
    entry["fail_message"] = message;
    return entry;
}

// One member per failed round, keyed by the failure's ordinal; "" when none failed.
Json::Value FailedSteps(const std::vector<int>& results, const std::vector<std::string>& outputs) {
    Json::Value steps(Json::objectValue);
    int ordinal = 0;
    for (std::size_t r = 0; r < results.size(); ++r) {
        if (results[r] == 0) continue;
        steps[std::to_string(++ordinal)] = FailEntry(r, r < outputs.size() ? outputs[r] : std::string());
    }
    return ordinal > 0 ? steps : Json::Value("");
}

// A fixed char field that may lack its NUL (the record crosses threads raw).
std::string FieldText(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

Json::Value BuildFailReportBody(const std::string& guid, const PackageRounds& rounds,
                                const RavlinInstallRecord& ravlin) {
    Json::Value tordex(Json::objectValue);
    tordex["install"] = FailedSteps(rounds.installRet, rounds.installOut);
    tordex["run"] = FailedSteps(rounds.runRet, rounds.runOut);
    tordex["uninstall"] = FailedSteps(rounds.uninstallRet, rounds.uninstallOut);

    Json::Value companion(Json::objectValue);
    companion["run"] = FailedSteps(rounds.ravlinRunRet, rounds.ravlinRunOut);
    companion["install"] = ravlin.installOK != 1
                               ? FailEntry(0, FieldText(ravlin.installOut, sizeof ravlin.installOut))
                               : Json::Value("");
    companion["uninstall"] = ravlin.uninstallRet != 0
                                 ? FailEntry(0, FieldText(ravlin.uninstallOut, sizeof ravlin.uninstallOut))
                                 : Json::Value("");

    Json::Value data(Json::objectValue);
    data["tordex"] = tordex;
    data["ravlin"] = companion;
    Json::Value params(Json::objectValue);
    params["guid"] = guid;
    params["data"] = data;
    Json::Value body(Json::objectValue);
    body["type"] = "tordex_ravlin_fail";
    body["params"] = params;
    return body;
}
