#include "adaptation/ravlin_report.h"

#include <algorithm>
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
    outcomes.assign(n, {});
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

std::vector<outcome::RoundState> StageStates(const PackageRounds& rounds, int stage) {
    std::vector<outcome::RoundState> states;
    for (const auto& round : rounds.outcomes)
        states.push_back(outcome::StateOf(round[static_cast<std::size_t>(stage)].kind));
    return states;
}

namespace {

int PassedCount(const std::vector<outcome::RoundState>& states) {
    return static_cast<int>(std::count(states.begin(), states.end(), outcome::RoundState::Passed));
}

// Rounds that reached the stage and did not pass it.
std::string FailedList(const std::vector<outcome::RoundState>& states) {
    std::string list;
    for (std::size_t r = 0; r < states.size(); ++r) {
        if (states[r] != outcome::RoundState::Failed && states[r] != outcome::RoundState::Infra) continue;
        if (!list.empty()) list += ",";
        list += std::to_string(r + 1);
    }
    return list;
}

}  // namespace

Json::Value BuildRavlinMonkeyBody(const RavlinMonkeyData& data) {
    Json::Value params(Json::objectValue);
    params["ravlin_install"] = std::to_string(data.ravlinInstall);
    params["ravlin_install_fail_log"] = "";
    params["test_times"] = std::to_string(data.testTimes);
    params["guid"] = data.guid;
    const bool ravlinStates = !data.ravlinRuns.empty(), monkeyStates = !data.monkeyRuns.empty();
    params["ravlin_run_OK"] =
        std::to_string(ravlinStates ? PassedCount(data.ravlinRuns) : PassedRoundCount(data.ravlinRunRet));
    params["ravlin_run_fail"] =
        ravlinStates ? FailedList(data.ravlinRuns) : FailedRoundList(data.ravlinRunRet);
    params["monkey_run_OK"] =
        std::to_string(monkeyStates ? PassedCount(data.monkeyRuns) : PassedRoundCount(data.monkeyRet));
    params["monkey_run_fail"] = monkeyStates ? FailedList(data.monkeyRuns) : FailedRoundList(data.monkeyRet);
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

// One member per failed round, keyed by the failure's ordinal; "" when none
// failed. A message leads with the round's cause line when the output lacks
// it (a crash's output is only "Starting: Intent …").
Json::Value FailedSteps(const std::vector<int>& results, const std::vector<std::string>& outputs,
                        const PackageRounds& rounds, int stage) {
    Json::Value steps(Json::objectValue);
    int ordinal = 0;
    for (std::size_t r = 0; r < results.size(); ++r) {
        if (results[r] == 0) continue;
        std::string message = r < outputs.size() ? outputs[r] : std::string();
        if (r < rounds.outcomes.size()) {
            const std::string& cause = rounds.outcomes[r][static_cast<std::size_t>(stage)].cause;
            if (!cause.empty() && message.find(cause) == std::string::npos)
                message = message.empty() ? cause : cause + "\n" + message;
        }
        steps[std::to_string(++ordinal)] = FailEntry(r, message);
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
    tordex["install"] = FailedSteps(rounds.installRet, rounds.installOut, rounds, outcome::kInstall);
    tordex["run"] = FailedSteps(rounds.runRet, rounds.runOut, rounds, outcome::kStart);
    tordex["uninstall"] = FailedSteps(rounds.uninstallRet, rounds.uninstallOut, rounds, outcome::kUninstall);

    Json::Value companion(Json::objectValue);
    companion["run"] = FailedSteps(rounds.ravlinRunRet, rounds.ravlinRunOut, rounds, outcome::kCompanion);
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
