#pragma once
// Evidence kept at every failed stage of a round (a screenshot, the log lines
// of the failure, the crash signature) and the app's health per round (cold
// start, memory after the monkey run). Files stay local, below
// evidence/<run>/<slot>_<brand>_<model>_<package>/ of the program folder;
// nothing of it goes to the service.
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/evidence_parse.h"

class AdbCommand;

// The stages a failure is kept for (the matrix's numbering).
enum EvidenceStage : int { kEvInstall = 0, kEvStart = 1, kEvCompanion = 2, kEvMonkey = 3 };
const char* EvidenceStageName(int stage);  // "install", "start", "companion", "monkey"

struct FailureEvidence {
    int round = 0;  // 0-based
    int stage = 0;
    evidence::Failure failure;
    evidence::Signature signature;
    std::string screenshot;   // PNG path, "" when the phone gave none
    std::string excerptFile;  // the failure's log lines, "" when none were cut
};

struct RoundHealth {
    bool started = false;  // the start answered; cold is its times
    evidence::ColdStart cold;
    bool memoryRead = false;  // dumpsys answered after the monkey run
    evidence::Memory memory;
};

struct PackageEvidence {
    std::string folder;  // evidence/<run>/<EvidenceFolderName> of the program folder, "" when off
    std::vector<FailureEvidence> failures;
    std::vector<RoundHealth> health;  // one per round
    void Reset(int rounds);
};

// The worker's side: takes what a phone shows at a failure and after a run.
// Off (the default of a worker without it): nothing is asked of the phone.
class CEvidenceKeeper {
  public:
    CEvidenceKeeper(AdbCommand& adb, std::stop_token stop) : m_adb(adb), m_stop(std::move(stop)) {}

    // The package's folder is named after the phone (the device record of
    // m_adb) and the package, the same package again in the run gets "_2", ...
    void BeginPackage(const std::string& guid, const std::string& package, int rounds);
    // A failed install, start or companion run: the screenshot, the failure cut
    // from the step's capture (file given), else from answer.
    void StageFailed(int round, int stage, const std::string& answer, const std::string& stepLog);
    // After the dwell: monkey's failure (result non-zero or a crash in its log).
    void MonkeyChecked(int round, int monkeyRet, const std::string& monkeyLog, const std::string& stepLog);
    // The start's "am start -W" answer, and the memory once monkey is done.
    void StartAnswered(int round, const std::string& answer);
    void ReadMemory(int round);

    const PackageEvidence& Evidence() const { return m_evidence; }

  private:
    void Keep(int round, int stage, evidence::Failure failure);
    RoundHealth* Health(int round);

    AdbCommand& m_adb;
    std::stop_token m_stop;
    std::string m_package, m_guid;
    std::string m_run;              // the run folder the package's evidence goes to
    std::set<std::string> m_names;  // folders this phone's packages took in the run
    PackageEvidence m_evidence;
};

// The current run's evidence folder: named once per run, made at its first
// failure. Workers of every slot share it; any thread.
class CEvidenceBoard {
  public:
    // A run begins: its evidence gets a folder of its own.
    void Clear();

    // The current run's folder name under evidence/, made at its first use
    // after Clear() ("20261215-223712-<pid>-<n>").
    std::string RunName();
    // Makes root/run at the run's first failure and then removes the oldest run
    // folders of root beyond keep (the current one counted).
    void PrepareRunFolder(const std::string& root, const std::string& run, int keep);

  private:
    mutable std::mutex m_lock;
    std::string m_run, m_prepared;
};
CEvidenceBoard& TheEvidenceBoard();

// How many runs' evidence folders stay: the setting evidenceRuns, else 10.
constexpr int kEvidenceRunsDefault = 10;
int EvidenceRunsToKeep();
// Removes the oldest folders (by modification time) of root beyond keep, never
// current; files and links there are left alone. Returns how many went.
int PruneEvidenceRuns(const std::string& root, const std::string& current, int keep);

// One part of a file name from what a phone or an APK calls itself: letters
// and digits (UTF-8 kept), '.', '-', '+'; anything else (path separators,
// control and format characters, spaces, quotes, bytes that are no UTF-8) is
// '_', a run of them one; no leading '.', '-' or '_'; at most maxBytes bytes,
// never a cut character; "unknown" when nothing is left.
std::string EvidenceNamePart(std::string_view text, std::size_t maxBytes);
// A package's folder on one phone: "03_HUAWEI_P30_com.example.app" (slot
// 0-based, shown 1-based as on the device list); texts in UTF-8.
std::string EvidenceFolderName(int slot, std::string_view brand, std::string_view model,
                               std::string_view package);
