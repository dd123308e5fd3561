#pragma once
// Builds the compatibility matrix of a local run from what the workers post
// (state codes with slot, package row and round) and, where a worker hands
// them over, the outputs it kept of failed steps. Workers call it from their
// own threads; the owner reads the result.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adaptation/page_messages.h"
#include "adaptation/run_plan.h"
#include "bridge/records.h"
#include "cli/adapt_report.h"

struct PackageRounds;

class CAdaptRecorder : public IPackageRoundsObserver {
  public:
    struct Package {
        std::string apk;  // file name
        std::string package, version;
        std::string imei{};  // a network task: the phone it is meant for ("" every phone)
        int rounds = 0;      // a network task: its own rounds (0: the run's)
    };

    // The kind of task the matrix is of: 0 local packages (the default), 1 network tasks.
    void SetTaskKind(int taskKind);
    // Forgets every row (a new run of the watching network mode).
    void Clear();

    // The run's packages (in task-row order) and rounds per package.
    void SetPlan(std::vector<Package> packages, int rounds);
    // Any thread: a state code a worker posted (message 1128).
    void OnCode(int code, const ThreadMsg& msg);
    // Any thread: a package's per-round results as its worker kept them.
    void OnPackageRounds(int slot, int taskKind, int taskRow, const PackageRounds& rounds) override;
    // The device list's result column: "测试异常" (phone lost) or "测试失败" (run timed out).
    void OnResultCell(int slot, const std::string& text);

    // The slot's package row and round of its latest round start; false before one.
    bool Current(int slot, int& taskRow, int& round) const;
    // Every row a worker started, with the phones' details; packages that
    // never started on a phone get a row of no rounds. stopped marks the rows
    // still going as stopped.
    adaptreport::MatrixResults Results(const std::vector<DEVICE_STRUCT>& devices, bool stopped) const;

  private:
    adaptreport::MatrixRow& Row(int slot, int taskRow);

    mutable std::mutex m_lock;
    std::vector<Package> m_packages;
    int m_rounds = 0;
    int m_taskKind = 0;
    std::map<std::pair<int, int>, adaptreport::MatrixRow> m_rows;  // (slot, task row)
    std::map<int, std::pair<int, int>> m_current;                  // slot -> (task row, round)
    std::map<int, adaptreport::EndedBy> m_ended;                   // slot -> why it ended early
};
