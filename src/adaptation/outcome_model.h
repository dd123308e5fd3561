#pragma once
// The run's outcomes per phone × package × round × stage, fed by the workers'
// events on the page's owner thread: the state codes as they come (what is
// under way) and, after each package, the worker's classified rounds with
// their causes and evidence (what happened). The device list, its tooltips,
// the evidence view and every report read it.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adaptation/outcome.h"
#include "adaptation/page_messages.h"
#include "bridge/records.h"

struct PackageRounds;

class COutcomeModel {
  public:
    struct Package {
        std::string apk;  // file name
        std::string package, version;
        std::string imei{};  // a network task: the phone it is meant for ("" every phone)
        int rounds = 0;      // a network task: its own rounds (0: the run's)
    };

    // The kind of task the reports are of: 0 local packages (the default), 1 network tasks.
    void SetTaskKind(int taskKind);
    // Forgets every row (a new run).
    void Clear();
    // The run's packages (in task-row order) and rounds per package.
    void SetPlan(std::vector<Package> packages, int rounds);
    // A state code a worker posted (message 1128).
    void OnCode(int code, const ThreadMsg& msg);
    // A package's classified rounds as its worker kept them.
    void OnPackageRounds(int slot, int taskKind, int taskRow, const PackageRounds& rounds);
    // The phone was lost (its watchdog) or the run timed out on it.
    void OnPhoneEnded(int slot, outcome::EndedBy ended);
    // The device list was rebuilt: serialsBefore and serialsAfter by slot.
    // Rows follow their phone to its new slot; rows of phones no longer there go.
    void RemapSlots(const std::vector<std::string>& serialsBefore,
                    const std::vector<std::string>& serialsAfter);

    // The slot's package row and round of its latest round start; false before one.
    bool Current(int slot, int& taskRow, int& round) const;
    // True when a worker reported anything for the slot in this run.
    bool HasPhone(int slot) const;
    // Every row a worker started, with the phones' details; packages that never
    // started on a phone get a row of no rounds. stopped marks the rows still
    // going as stopped.
    outcome::MatrixResults Results(const std::vector<DEVICE_STRUCT>& devices, bool stopped) const;

    // ---- One phone, for the device list ----
    outcome::PhoneVerdict Phone(int slot) const;
    // Every round of every package on the phone: stage reached, cause line,
    // signature; "" before anything happened there.
    std::string PhoneTooltip(int slot) const;
    // The phone's packages with what was kept at their failures.
    struct PackageEvidenceView {
        std::string apk, package;
        outcome::Verdict verdict = outcome::Verdict::Incomplete;
        std::string folder;  // evidence folder, "" when none
        std::vector<outcome::FailureNote> failures;
        struct Problem {
            int round = 0;  // 1-based
            int stage = 0;
            outcome::StageOutcome outcome;
        };
        std::vector<Problem> problems;  // every stage that failed, the app's or the phone's
    };
    std::vector<PackageEvidenceView> PhoneEvidence(int slot) const;

  private:
    outcome::MatrixRow& Row(int slot, int taskRow);
    std::vector<const outcome::MatrixRow*> RowsOf(int slot) const;

    mutable std::mutex m_lock;
    std::vector<Package> m_packages;
    int m_rounds = 0;
    int m_taskKind = 0;
    std::map<std::pair<int, int>, outcome::MatrixRow> m_rows;  // (slot, task row)
    std::map<int, std::pair<int, int>> m_current;              // slot -> (task row, round)
    std::map<int, outcome::EndedBy> m_ended;                   // slot -> why it ended early
};
