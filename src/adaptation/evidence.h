#pragma once
// Evidence kept at every failed stage of a round (a screenshot, the log lines
// of the failure, the crash signature) and the app's health per round (cold
// start, memory after the monkey run). Files stay local, below
// evidence/<guid>/ of the program folder; nothing of it goes to the service.
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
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
    std::string folder;  // evidence/<run>/<guid> of the program folder, "" when off
    std::vector<FailureEvidence> failures;
    std::vector<RoundHealth> health;  // one per round
    void Reset(int rounds);
};

// The worker's side: takes what a phone shows at a failure and after a run.
// Off (the default of a worker without it): nothing is asked of the phone.
class CEvidenceKeeper {
  public:
    CEvidenceKeeper(AdbCommand& adb, std::stop_token stop) : m_adb(adb), m_stop(std::move(stop)) {}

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
    std::string m_package;
    std::string m_run;  // the run folder the package's evidence goes to
    PackageEvidence m_evidence;
};

// The latest failure signature and evidence folder of each slot, for the
// window's device list (its result tooltip, "open the evidence folder").
// Workers write, the page reads; any thread.
class CEvidenceBoard {
  public:
    struct Entry {
        std::string signatureId;
        std::string tooltip;  // "start: java-crash java.lang.X\n  at frame\n..." (UTF-8)
        std::string folder;   // absolute path
    };
    void Set(int slot, Entry entry);
    // A run begins: the entries go, and its evidence gets a folder of its own.
    void Clear();
    bool Get(int slot, Entry& entry) const;

    // The current run's folder name under evidence/, made at its first use
    // after Clear() ("20261215-223712-<pid>-<n>").
    std::string RunName();
    // Makes root/run at the run's first failure and then removes the oldest run
    // folders of root beyond keep (the current one counted).
    void PrepareRunFolder(const std::string& root, const std::string& run, int keep);

  private:
    mutable std::mutex m_lock;
    std::map<int, Entry> m_entries;
    std::string m_run, m_prepared;
};
CEvidenceBoard& TheEvidenceBoard();

// How many runs' evidence folders stay: the setting evidenceRuns, else 10.
constexpr int kEvidenceRunsDefault = 10;
int EvidenceRunsToKeep();
// Removes the oldest folders (by modification time) of root beyond keep, never
// current; files and links there are left alone. Returns how many went.
int PruneEvidenceRuns(const std::string& root, const std::string& current, int keep);

// The tooltip text of a package's failures: one line per failure (round,
// stage, kind, cause, signature id) and the first failure's frames.
std::string EvidenceTooltip(const PackageEvidence& evidence);
