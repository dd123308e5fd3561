/*
 * Collects what the worker threads report into one MatrixRow per pair of slot and task row, and on
 * request completes a copy of these rows for the report. OnCode sets the state of single rounds as
 * they happen, OnPackageRounds adds the outputs, failures and health of a package, and
 * OnResultCell notes why a phone ended early. Results then joins the rows with the plan and the
 * device list. One mutex guards all of it, and rounds are 0-based here except in the failure
 * notes.
 */
#include "cli/adapt_record.h"

#include <algorithm>

#include "adaptation/ravlin_report.h"
#include "foundation/text.h"

using adaptreport::EndedBy;
using adaptreport::MatrixRow;
using adaptreport::RoundState;

namespace {

// Outputs are kept whole up to this size; a page of a tool's answer says what went wrong.
constexpr std::size_t kOutputLimit = 8192;

// One entry of the table below: the posted code, the stage it decides and the state that the round
// gets there.
struct CodeStage {
    int code;
    int stage;
    RoundState state;
};

// The worker's step codes and the stage each one settles. A start has
// succeeded once the companion run begins (35); 20 comes only after the dwell.
constexpr CodeStage kCodeStages[] = {
    {16, adaptreport::kInstall, RoundState::Passed},   {17, adaptreport::kInstall, RoundState::Failed},
    {35, adaptreport::kStart, RoundState::Passed},     {21, adaptreport::kStart, RoundState::Failed},
    {36, adaptreport::kCompanion, RoundState::Passed}, {37, adaptreport::kCompanion, RoundState::Failed},
    {40, adaptreport::kMonkey, RoundState::Passed},    {41, adaptreport::kMonkey, RoundState::Failed},
    {23, adaptreport::kUninstall, RoundState::Passed}, {24, adaptreport::kUninstall, RoundState::Failed},
};

// Reads a fixed-size char array that may be filled to its last byte with no terminator, so the
// scan stops at size as well as at a zero.
std::string Field(const char* text, std::size_t size) {
    std::size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return AnsiToUtf8(std::string(text, n));
}

// Only ever grows the lists, so a smaller count coming later loses nothing. Both lists of all
// stages get the same length, which lets other code take one of them as the measure.
void Size(MatrixRow& row, std::size_t rounds) {
    for (auto& stage : row.stages) {
        if (stage.rounds.size() < rounds) stage.rounds.resize(rounds, RoundState::NotRun);
        if (stage.outputs.size() < rounds) stage.outputs.resize(rounds);
    }
}

}  // namespace

// Replaces the plan only; rows already collected stay until Clear.
void CAdaptRecorder::SetPlan(std::vector<Package> packages, int rounds) {
    std::lock_guard lock(m_lock);
    m_packages = std::move(packages);
    m_rounds = rounds;
}

void CAdaptRecorder::SetTaskKind(int taskKind) {
    std::lock_guard lock(m_lock);
    m_taskKind = taskKind;
}

// The task kind and the number of rounds survive, so a new run of the same kind need not set the
// kind again.
void CAdaptRecorder::Clear() {
    std::lock_guard lock(m_lock);
    m_packages.clear();
    m_rows.clear();
    m_current.clear();
    m_ended.clear();
}

// The caller must hold m_lock, which cannot be locked twice by one thread. The reference stays
// valid while other rows are added, as std::map does not move its elements.
MatrixRow& CAdaptRecorder::Row(int slot, int taskRow) {
    auto [it, added] = m_rows.try_emplace({slot, taskRow});
    if (added) {
        it->second.slot = slot;
        it->second.taskRow = taskRow;
    }
    return it->second;
}

void CAdaptRecorder::OnCode(int code, const ThreadMsg& msg) {
    // Local packages and network tasks have rows of their own; the matrix is of one kind.
    std::lock_guard lock(m_lock);
    if (msg.taskKind != m_taskKind) return;
    const int slot = msg.slot;
    const int round = msg.round;
    // A round start only moves the slot's position; it makes no row, since 14 is not in the table
    // of stages.
    if (code == 14) m_current[slot] = {msg.taskRow, round};
    if (code == 11 || code == 27 || code == 28) {
        MatrixRow& row = Row(slot, msg.taskRow);
        if (code == 11) row.finished = true;
        if (code == 27) row.delivered = 1;
        if (code == 28) row.delivered = 0;
        return;
    }
    // Code 17 in round 1, for example, grows the row to two rounds and sets install of the second
    // to Failed. A later code for the same stage and round replaces the state, and a code not in
    // the table changes nothing.
    for (const CodeStage& cs : kCodeStages) {
        if (cs.code != code) continue;
        MatrixRow& row = Row(slot, msg.taskRow);
        Size(row, static_cast<std::size_t>(round) + 1);
        row.stages[static_cast<std::size_t>(cs.stage)].rounds[static_cast<std::size_t>(round)] = cs.state;
        return;
    }
}

void CAdaptRecorder::OnPackageRounds(int slot, int taskKind, int taskRow, const PackageRounds& rounds) {
    std::lock_guard lock(m_lock);
    if (taskKind != m_taskKind) return;
    MatrixRow& row = Row(slot, taskRow);
    Size(row, static_cast<std::size_t>(rounds.Rounds()));
    // Stops at the shorter of the two lists. An output over the limit is stored as its first 8192
    // bytes and a line of three dots.
    auto keep = [&row](int stage, const std::vector<std::string>& outputs) {
        auto& s = row.stages[static_cast<std::size_t>(stage)];
        for (std::size_t r = 0; r < outputs.size() && r < s.outputs.size(); ++r) {
            std::string text = AnsiToUtf8(outputs[r]);
            if (text.size() > kOutputLimit) text = text.substr(0, kOutputLimit) + "\n...";
            s.outputs[r] = std::move(text);
        }
    };
    keep(adaptreport::kInstall, rounds.installOut);
    keep(adaptreport::kStart, rounds.runOut);
    keep(adaptreport::kCompanion, rounds.ravlinRunOut);
    keep(adaptreport::kUninstall, rounds.uninstallOut);

    const PackageEvidence& ev = rounds.evidence;
    // The lists are rebuilt from the evidence, so a second report of the same package replaces its
    // notes instead of doubling them.
    row.failures.clear();
    for (const FailureEvidence& f : ev.failures) {
        adaptreport::FailureNote note;
        note.round = f.round + 1;
        // The number is passed on unchanged and the report compares it with its own stage indexes,
        // so the two numberings must agree.
        note.stage = f.stage;
        note.kind = evidence::KindName(f.failure.kind);
        note.cause = AnsiToUtf8(f.failure.cause);
        note.message = AnsiToUtf8(f.failure.message);
        for (const std::string& frame : f.failure.frames) note.frames.push_back(AnsiToUtf8(frame));
        note.signatureId = f.signature.id;
        note.signatureText = AnsiToUtf8(f.signature.text);
        note.excerpt = AnsiToUtf8(f.failure.excerpt);
        note.screenshot = f.screenshot;
        // A crash monkey met after its start fails the round's monkey stage here too.
        auto& monkey = row.stages[adaptreport::kMonkey];
        const auto r = static_cast<std::size_t>(f.round);
        if (f.stage == kEvMonkey && r < monkey.rounds.size()) {
            monkey.rounds[r] = RoundState::Failed;
            // An output already there is kept; the note only fills a gap. This reads the note, so
            // it has to come before the move below.
            if (monkey.outputs[r].empty())
                monkey.outputs[r] = note.kind + " " + note.cause + "\n" + note.excerpt;
        }
        row.failures.push_back(std::move(note));
    }
    row.health.clear();
    for (const RoundHealth& h : ev.health) {
        adaptreport::HealthNote note;
        note.started = h.started;
        note.coldMs = h.cold.totalMs;
        note.status = h.cold.status;
        note.launchState = h.cold.launchState;
        note.memoryRead = h.memoryRead;
        note.noProcess = h.memory.noProcess;
        note.pssKb = h.memory.pssKb;
        row.health.push_back(std::move(note));
    }
}

// The mark is for the whole slot, not for one package. Other texts are ignored and leave an
// earlier mark in place.
void CAdaptRecorder::OnResultCell(int slot, const std::string& text) {
    std::lock_guard lock(m_lock);
    if (text == "测试异常")
        m_ended[slot] = EndedBy::Lost;
    else if (text == "测试失败")
        m_ended[slot] = EndedBy::TimedOut;
}

bool CAdaptRecorder::Current(int slot, int& taskRow, int& round) const {
    std::lock_guard lock(m_lock);
    auto it = m_current.find(slot);
    // The two outputs are left untouched when the slot has no round yet.
    if (it == m_current.end()) return false;
    taskRow = it->second.first;
    round = it->second.second;
    return true;
}

adaptreport::MatrixResults CAdaptRecorder::Results(const std::vector<DEVICE_STRUCT>& devices,
                                                   bool stopped) const {
    std::lock_guard lock(m_lock);
    adaptreport::MatrixResults results;
    results.stopped = stopped;
    // All additions go into a copy, so Results can be called during a run without turning packages
    // not yet started into collected rows.
    std::map<std::pair<int, int>, MatrixRow> rows = m_rows;
    // Every phone of the run gets a row per package meant for it, ran or not.
    for (std::size_t s = 0; s < devices.size(); ++s)
        for (std::size_t p = 0; p < m_packages.size(); ++p) {
            const std::string& imei = m_packages[p].imei;
            // A package with an imei gets a row only on the phone with that imei; an empty one
            // matches every phone.
            if (!imei.empty() && imei != Field(devices[s].imei, sizeof devices[s].imei)) continue;
            auto [it, added] = rows.try_emplace({static_cast<int>(s), static_cast<int>(p)});
            if (added) {
                it->second.slot = static_cast<int>(s);
                it->second.taskRow = static_cast<int>(p);
            }
        }
    // The map's order gives the report's order: by slot, then by task row.
    for (auto& [key, row] : rows) {
        const auto slot = static_cast<std::size_t>(key.first);
        const auto taskRow = static_cast<std::size_t>(key.second);
        if (slot < devices.size()) {
            const DEVICE_STRUCT& d = devices[slot];
            row.serial = Field(d.deviceId, sizeof d.deviceId);
            row.brand = Field(d.brandName, sizeof d.brandName);
            row.model = Field(d.deviceName, sizeof d.deviceName);
            row.android = Field(d.sysVersion, sizeof d.sysVersion);
        }
        if (taskRow < m_packages.size()) {
            row.apk = m_packages[taskRow].apk;
            row.package = m_packages[taskRow].package;
            row.version = m_packages[taskRow].version;
        }
        const int planned = taskRow < m_packages.size() && m_packages[taskRow].rounds > 0
                                ? m_packages[taskRow].rounds
                                : m_rounds;
        // Rounds seen beyond the plan still count: with 2 planned and 3 reported the row has 3.
        // The first stage stands for all, since Size grows them together.
        row.rounds = std::max<int>(planned, static_cast<int>(row.stages[0].rounds.size()));
        Size(row, static_cast<std::size_t>(row.rounds));
        // A finished package keeps its normal end even if its phone was lost later. For the
        // others, a lost phone or a timeout outranks the user's stop.
        if (!row.finished) {
            auto ended = m_ended.find(key.first);
            if (ended != m_ended.end())
                row.ended = ended->second;
            else if (stopped)
                row.ended = EndedBy::Stopped;
        }
        results.rows.push_back(std::move(row));
    }
    return results;
}
