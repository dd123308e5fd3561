#pragma once
// The per-package bodies about the companion app and monkey: their statistics
// ("ravlin_monkey_data") and the command output of every failed step
// ("tordex_ravlin_fail"). Pure builders; the worker sends them.
#include <json/value.h>

#include <array>
#include <string>
#include <vector>

#include "adaptation/evidence.h"
#include "adaptation/outcome.h"
#include "adaptation/run_plan.h"

// A package's per-round results, one entry per round it ran (0 = success).
// Outputs are kept in the system code page as the bridge handed them back.
struct PackageRounds {
    std::vector<int> installRet, runRet, uninstallRet;
    std::vector<std::string> installOut, runOut, uninstallOut;
    std::vector<int> ravlinRunRet;
    std::vector<std::string> ravlinRunOut;
    std::vector<int> monkeyRet;
    // Per round and stage: what happened, with its cause line (kind None: not reached).
    std::vector<std::array<outcome::StageOutcome, outcome::kStages>> outcomes;
    // What was kept at the failures and the app's health (local only).
    PackageEvidence evidence;
    // Cleared and sized for a package of `rounds` rounds (negative counts as 0).
    void Reset(int rounds);
    int Rounds() const { return static_cast<int>(installRet.size()); }
};

// A package's rounds as its worker hands them to the page (message 1150).
struct PackageOutcomeMsg {
    int slot = 0;
    int taskKind = 0;
    int taskRow = 0;
    PackageRounds rounds;
};

// 1-based numbers of the rounds whose result is non-zero, joined by ",".
std::string FailedRoundList(const std::vector<int>& results);
// Number of rounds whose result is 0.
int PassedRoundCount(const std::vector<int>& results);

// "fail" when a round's CSV did not arrive and its pull answer says "Permission
// denied"; otherwise "OK". missing[r] is true when round r's CSV is absent.
std::string PermissionState(const std::vector<bool>& missing, const std::vector<std::string>& pullOut);

struct RavlinMonkeyData {
    int ravlinInstall = 0;  // installOK of the companion-install record
    int testTimes = 0;
    std::string guid;
    std::vector<int> ravlinRunRet;
    std::vector<int> monkeyRet;
    // Per round, what the companion and monkey runs came to. When given they
    // are counted instead of the results: a round that never got to them is
    // neither passed nor failed.
    std::vector<outcome::RoundState> ravlinRuns, monkeyRuns;
    std::string logFail;  // rounds whose CSV could not be fetched
    std::string permission = "OK";
};
// The stage's state per round of the package's classified rounds.
std::vector<outcome::RoundState> StageStates(const PackageRounds& rounds, int stage);
// {"type": "ravlin_monkey_data", "params": {...}}, every value a string.
Json::Value BuildRavlinMonkeyBody(const RavlinMonkeyData& data);

// {"type": "tordex_ravlin_fail", "params": {"guid", "data": {"tordex": T, "ravlin": R}}}.
Json::Value BuildFailReportBody(const std::string& guid, const PackageRounds& rounds,
                                const RavlinInstallRecord& ravlin);
