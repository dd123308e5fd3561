/*
 * Gathers the outcomes of a test run while it goes on and answers questions about them by phone or
 * for the whole run. Step codes settle single stages for the time being, then a package's
 * classified rounds overwrite them and bring the evidence along; how a phone ended is kept apart
 * from its rows. Verdicts and results join the rows with the plan on copies, so rounds added as
 * padding do not get into what was reported. m_lock guards all of it, and the row helpers Row and
 * RowsOf expect it to be held already. Rows are keyed by slot and taskRow, so a reordered device
 * list has to go through RemapSlots.
 */
#include "adaptation/outcome_model.h"

#include <algorithm>

#include "adaptation/ravlin_report.h"
#include "foundation/text.h"

using outcome::EndedBy;
using outcome::Kind;
using outcome::MatrixRow;
using outcome::RoundState;
using outcome::StageOutcome;

namespace {

// Outputs are kept whole up to this size; a page of a tool's answer says what went wrong.
constexpr std::size_t kOutputLimit = 8192;

struct CodeStage {
    int code;
    int stage;
    Kind kind;
};

// The worker's step codes and the stage each one settles for the time being;
// the package's classified rounds replace them. A start has succeeded once
// the companion run begins (35); 20 comes only after the dwell.
constexpr CodeStage kCodeStages[] = {
    {16, outcome::kInstall, Kind::Passed},   {17, outcome::kInstall, Kind::InstallRefused},
    {35, outcome::kStart, Kind::Passed},     {21, outcome::kStart, Kind::StartFailed},
    {36, outcome::kCompanion, Kind::Passed}, {37, outcome::kCompanion, Kind::CompanionFailed},
    {40, outcome::kMonkey, Kind::Passed},    {41, outcome::kMonkey, Kind::MonkeyAborted},
    {23, outcome::kUninstall, Kind::Passed}, {24, outcome::kUninstall, Kind::UninstallFailed},
};

// The device fields are fixed-size arrays that may be filled to the last byte without a
// terminator, so the scan stops at size as well as at the first NUL.
std::string Field(const char* text, std::size_t size) {
    std::size_t n = 0;
    while (n < size && text[n] != '\0') ++n;
    return AnsiToUtf8(std::string(text, n));
}

// Only grows, never shrinks, so rounds already recorded survive a smaller count. The three vectors
// of all five stages get at least this length together; that is why other code may take the length
// of stages[0].rounds for the whole row.
void Size(MatrixRow& row, std::size_t rounds) {
    for (auto& stage : row.stages) {
        if (stage.rounds.size() < rounds) stage.rounds.resize(rounds, RoundState::NotRun);
        if (stage.outputs.size() < rounds) stage.outputs.resize(rounds);
        if (stage.outcomes.size() < rounds) stage.outcomes.resize(rounds);
    }
}

// The round must already exist: callers run Size first, as nothing is checked here. State and
// outcome are written together so that the state always follows from the kind.
void SetStage(MatrixRow& row, int stage, std::size_t round, StageOutcome o) {
    auto& s = row.stages[static_cast<std::size_t>(stage)];
    s.rounds[round] = outcome::StateOf(o.kind);
    s.outcomes[round] = std::move(o);
}

// A text of exactly 8192 bytes stays whole; one of 8193 becomes its first 8192 bytes plus a
// newline and three dots, so the result can be 4 bytes over the limit.
std::string Clip(std::string text) {
    if (text.size() > kOutputLimit) text = text.substr(0, kOutputLimit) + "\n...";
    return text;
}

}  // namespace

// A package's taskRow is its index in this list, so the order must match the taskRow of the
// messages. The rounds given here serve packages whose own count is not above zero.
void COutcomeModel::SetPlan(std::vector<Package> packages, int rounds) {
    std::lock_guard lock(m_lock);
    m_packages = std::move(packages);
    m_rounds = rounds;
}

void COutcomeModel::SetTaskKind(int taskKind) {
    std::lock_guard lock(m_lock);
    m_taskKind = taskKind;
}

// The task kind and the default round count stay as they were; only SetTaskKind and SetPlan
// replace them.
void COutcomeModel::Clear() {
    std::lock_guard lock(m_lock);
    m_packages.clear();
    m_rows.clear();
    m_current.clear();
    m_ended.clear();
}

// Takes no lock, so the caller must hold m_lock. A new row gets its key copied into slot and
// taskRow because readers see rows without the map key. Adding further rows does not invalidate
// the reference, as map nodes stay in place.
MatrixRow& COutcomeModel::Row(int slot, int taskRow) {
    auto [it, added] = m_rows.try_emplace({slot, taskRow});
    if (added) {
        it->second.slot = slot;
        it->second.taskRow = taskRow;
    }
    return it->second;
}

void COutcomeModel::OnCode(int code, const ThreadMsg& msg) {
    // Local packages and network tasks have rows of their own; the reports are of one kind.
    std::lock_guard lock(m_lock);
    if (msg.taskKind != m_taskKind) return;
    const int slot = msg.slot;
    const int round = msg.round;
    // Only the position is noted here; 14 is not in the table below, so it creates no row.
    if (code == 14) m_current[slot] = {msg.taskRow, round};
    // These codes concern the package as a whole, so no round is sized. A row made by one of them
    // alone has no rounds until its results arrive.
    if (code == 11 || code == 27 || code == 28) {
        MatrixRow& row = Row(slot, msg.taskRow);
        if (code == 11) row.finished = true;
        if (code == 27) row.delivered = 1;
        if (code == 28) row.delivered = 0;
        return;
    }
    for (const CodeStage& cs : kCodeStages) {
        if (cs.code != code) continue;
        MatrixRow& row = Row(slot, msg.taskRow);
        // The round counts from 0: a code for round 2 makes three rounds, and those without a code
        // of their own stay NotRun.
        Size(row, static_cast<std::size_t>(round) + 1);
        SetStage(row, cs.stage, static_cast<std::size_t>(round), {cs.kind, ""});
        return;
    }
}

// Replaces the provisional state of one package. Size comes first since the steps after it index
// by round, and the evidence comes last because it fills only monkey outputs that are still empty.
void COutcomeModel::OnPackageRounds(int slot, int taskKind, int taskRow, const PackageRounds& rounds) {
    std::lock_guard lock(m_lock);
    if (taskKind != m_taskKind) return;
    MatrixRow& row = Row(slot, taskRow);
    const auto n = static_cast<std::size_t>(rounds.Rounds());
    Size(row, n);
    auto keep = [&row](int stage, const std::vector<std::string>& outputs) {
        auto& s = row.stages[static_cast<std::size_t>(stage)];
        for (std::size_t r = 0; r < outputs.size() && r < s.outputs.size(); ++r)
            s.outputs[r] = Clip(AnsiToUtf8(outputs[r]));
    };
    keep(outcome::kInstall, rounds.installOut);
    keep(outcome::kStart, rounds.runOut);
    keep(outcome::kCompanion, rounds.ravlinRunOut);
    keep(outcome::kUninstall, rounds.uninstallOut);
    // The worker's classification is what happened; stages it never reached
    // (a stop in the round) keep what the codes said.
    for (std::size_t r = 0; r < n && r < rounds.outcomes.size(); ++r)
        for (int s = 0; s < outcome::kStages; ++s) {
            // A copy, because rounds is const and the cause has to be converted to UTF-8 before it
            // is stored.
            StageOutcome o = rounds.outcomes[r][static_cast<std::size_t>(s)];
            if (o.kind == Kind::None) continue;
            o.cause = AnsiToUtf8(o.cause);
            SetStage(row, s, r, std::move(o));
        }

    const PackageEvidence& ev = rounds.evidence;
    row.evidenceFolder = ev.folder;
    // The notes are rebuilt from scratch, so a second report for the same package replaces them
    // instead of doubling them.
    row.failures.clear();
    for (const FailureEvidence& f : ev.failures) {
        outcome::FailureNote note;
        // Evidence counts rounds from 0, the note from 1; PhoneTooltip relies on this when it
        // matches notes to rounds.
        note.round = f.round + 1;
        note.stage = f.stage;
        note.kind = evidence::KindName(f.failure.kind);
        note.cause = AnsiToUtf8(f.failure.cause);
        note.message = AnsiToUtf8(f.failure.message);
        for (const std::string& frame : f.failure.frames) note.frames.push_back(AnsiToUtf8(frame));
        note.signatureId = f.signature.id;
        note.signatureText = AnsiToUtf8(f.signature.text);
        note.excerpt = AnsiToUtf8(f.failure.excerpt);
        note.screenshot = f.screenshot;
        // Monkey has no answer among those kept above, so its output is put together from the
        // evidence. Once written it is no longer empty, so the first monkey failure of a round
        // wins. This has to happen before note is moved away below.
        auto& monkey = row.stages[outcome::kMonkey];
        const auto r = static_cast<std::size_t>(f.round);
        if (f.stage == kEvMonkey && r < monkey.outputs.size() && monkey.outputs[r].empty())
            monkey.outputs[r] = note.kind + " " + note.cause + "\n" + note.excerpt;
        row.failures.push_back(std::move(note));
    }
    row.health.clear();
    for (const RoundHealth& h : ev.health) {
        outcome::HealthNote note;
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

// Only recorded here; the rows take it over when they are read, and only those not finished. A
// later ending for the same slot replaces the earlier one.
void COutcomeModel::OnPhoneEnded(int slot, EndedBy ended) {
    std::lock_guard lock(m_lock);
    m_ended[slot] = ended;
}

void COutcomeModel::RemapSlots(const std::vector<std::string>& before,
                               const std::vector<std::string>& after) {
    // Slots are matched by their text in the two lists. With before {A, B, C} and after {C, A},
    // slot 0 becomes 1, slot 2 becomes 0, and everything kept for B is dropped. Empty texts match
    // nothing.
    std::lock_guard lock(m_lock);
    std::map<int, int> to;  // old slot -> new slot
    for (std::size_t o = 0; o < before.size(); ++o)
        for (std::size_t n = 0; n < after.size(); ++n)
            if (!before[o].empty() && before[o] == after[n]) to[static_cast<int>(o)] = static_cast<int>(n);
    auto moved = [&to](int slot, int& into) {
        auto it = to.find(slot);
        if (it == to.end()) return false;
        into = it->second;
        return true;
    };
    // New maps are filled rather than keys changed in place: when two phones swap slots, one would
    // otherwise land on the other's entry before that had moved.
    std::map<std::pair<int, int>, MatrixRow> rows;
    for (auto& [key, row] : m_rows) {
        int slot = 0;
        if (!moved(key.first, slot)) continue;
        // The slot is stored in the row as well as in the key, and Completed looks up the ending
        // by the row's copy, so both must change.
        row.slot = slot;
        rows.emplace(std::make_pair(slot, key.second), std::move(row));
    }
    m_rows = std::move(rows);
    std::map<int, std::pair<int, int>> current;
    for (auto& [slot, at] : m_current) {
        int to_slot = 0;
        if (moved(slot, to_slot)) current[to_slot] = at;
    }
    m_current = std::move(current);
    std::map<int, EndedBy> ended;
    for (auto& [slot, why] : m_ended) {
        int to_slot = 0;
        if (moved(slot, to_slot)) ended[to_slot] = why;
    }
    m_ended = std::move(ended);
}

// When nothing is known for the slot, false is returned and both arguments are left untouched.
// Code 11 does not erase the position, so a finished package can still be named here. The round
// counts from 0.
bool COutcomeModel::Current(int slot, int& taskRow, int& round) const {
    std::lock_guard lock(m_lock);
    auto it = m_current.find(slot);
    if (it == m_current.end()) return false;
    taskRow = it->second.first;
    round = it->second.second;
    return true;
}

bool COutcomeModel::HasPhone(int slot) const {
    std::lock_guard lock(m_lock);
    // With taskRow counting from 0, {slot, -1} sorts before every row of the slot, so this lands
    // on its first row, or on a later slot's when it has none.
    auto it = m_rows.lower_bound({slot, -1});
    return (it != m_rows.end() && it->first.first == slot) || m_ended.count(slot) != 0;
}

outcome::MatrixResults COutcomeModel::Results(const std::vector<DEVICE_STRUCT>& devices, bool stopped) const {
    std::lock_guard lock(m_lock);
    outcome::MatrixResults results;
    results.stopped = stopped;
    // Everything below works on this copy; names, padding and endings are filled in without
    // touching the live rows.
    std::map<std::pair<int, int>, MatrixRow> rows = m_rows;
    // Every phone of the run gets a row per package meant for it, ran or not.
    for (std::size_t s = 0; s < devices.size(); ++s)
        for (std::size_t p = 0; p < m_packages.size(); ++p) {
            // A package that names an imei belongs to that phone alone; an empty one means every
            // phone gets a row for it.
            const std::string& imei = m_packages[p].imei;
            if (!imei.empty() && imei != Field(devices[s].imei, sizeof devices[s].imei)) continue;
            auto [it, added] = rows.try_emplace({static_cast<int>(s), static_cast<int>(p)});
            if (added) {
                it->second.slot = static_cast<int>(s);
                it->second.taskRow = static_cast<int>(p);
            }
        }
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
        // Planned 5 with 2 reported gives 5, the last three NotRun; planned 3 with 5 reported
        // gives 5, so no reported round is cut off.
        row.rounds = std::max<int>(planned, static_cast<int>(row.stages[0].rounds.size()));
        Size(row, static_cast<std::size_t>(row.rounds));
        // A finished package keeps its Normal ending even if the phone was lost later. For the
        // others the phone's own ending goes before the general stop.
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

// Takes no lock, and the pointers lead into m_rows: the caller must hold m_lock for as long as it
// uses them, since Clear and RemapSlots destroy the rows.
std::vector<const MatrixRow*> COutcomeModel::RowsOf(int slot) const {
    std::vector<const MatrixRow*> rows;
    for (auto it = m_rows.lower_bound({slot, -1}); it != m_rows.end() && it->first.first == slot; ++it)
        rows.push_back(&it->second);
    return rows;
}

namespace {

// A row as the reports see it: planned rounds, and how it ended.
MatrixRow Completed(const MatrixRow& row, int planned, const std::map<int, EndedBy>& ended) {
    // A copy, so the padding does not reach the live row, whose length tells PhoneTooltip how many
    // rounds were reported.
    MatrixRow r = row;
    r.rounds = std::max<int>(planned, static_cast<int>(r.stages[0].rounds.size()));
    Size(r, static_cast<std::size_t>(r.rounds));
    auto it = ended.find(row.slot);
    if (!r.finished && it != ended.end()) r.ended = it->second;
    return r;
}

}  // namespace

outcome::PhoneVerdict COutcomeModel::Phone(int slot) const {
    std::lock_guard lock(m_lock);
    std::vector<MatrixRow> rows;
    for (const MatrixRow* row : RowsOf(slot)) {
        const auto p = static_cast<std::size_t>(row->taskRow);
        const int planned =
            p < m_packages.size() && m_packages[p].rounds > 0 ? m_packages[p].rounds : m_rounds;
        rows.push_back(Completed(*row, planned, m_ended));
    }
    // Pointers are taken only once rows is complete, because a push_back may move its elements and
    // leave earlier pointers dangling.
    std::vector<const MatrixRow*> refs;
    for (const MatrixRow& row : rows) refs.push_back(&row);
    outcome::PhoneVerdict v = outcome::PhoneVerdictOf(refs);
    auto ended = m_ended.find(slot);
    if (ended != m_ended.end() && (ended->second == EndedBy::Lost || ended->second == EndedBy::TimedOut))
        v.lost = true;
    // A phone lost before it reported anything has no rows and would count as Incomplete; its loss
    // makes that Infra. A Fail or Flaky verdict from the app stands.
    if (v.lost && v.verdict == outcome::Verdict::Incomplete) v.verdict = outcome::Verdict::Infra;
    return v;
}

std::string COutcomeModel::PhoneTooltip(int slot) const {
    // Phone takes m_lock itself, so it has to run before the lock below; the other way round one
    // thread would lock it twice.
    const outcome::PhoneVerdict verdict = Phone(slot);
    std::lock_guard lock(m_lock);
    if (RowsOf(slot).empty() && m_ended.count(slot) == 0) return "";
    // The verdict in words first: the cell may be too narrow for its count.
    std::string tip = std::string(outcome::VerdictText(verdict.verdict)) + ": " +
                      std::to_string(verdict.failedRounds) + " of " + std::to_string(verdict.rounds) +
                      " rounds failed by the app";
    if (verdict.infraRounds > 0) tip += ", " + std::to_string(verdict.infraRounds) + " by the phone";
    for (const MatrixRow* row : RowsOf(slot)) {
        const auto p = static_cast<std::size_t>(row->taskRow);
        // The package name is preferred, then the apk; a row outside the plan is numbered from 1,
        // so taskRow 2 reads "package 3".
        std::string name = p < m_packages.size()
                               ? (m_packages[p].package.empty() ? m_packages[p].apk : m_packages[p].package)
                               : "package " + std::to_string(p + 1);
        tip += "\n" + name + ":";
        // The reported rounds, not the planned ones: with 5 planned and 2 reported there are two
        // lines here, while the first line of the tip counts of 5.
        const std::size_t rounds = row->stages[0].rounds.size();
        for (std::size_t r = 0; r < rounds; ++r) {
            tip += "\n  round " + std::to_string(r + 1) + ": ";
            std::string line;
            // Ends as the last stage with any result, passed or not; -1 means the round has none.
            int reached = -1;
            for (int s = 0; s < outcome::kStages; ++s) {
                const auto& st = row->stages[static_cast<std::size_t>(s)];
                if (r >= st.rounds.size() || st.rounds[r] == RoundState::NotRun) continue;
                reached = s;
                if (st.rounds[r] == RoundState::Passed) continue;
                const StageOutcome& o = st.outcomes[r];
                if (!line.empty()) line += "; ";
                line += std::string(outcome::StageName(s)) + " " + outcome::KindName(o.kind);
                if (!o.cause.empty()) line += ": " + o.cause;
                // The first note of this round and stage that carries a signature supplies the id;
                // notes without one are passed over.
                for (const outcome::FailureNote& f : row->failures)
                    if (f.round == static_cast<int>(r) + 1 && f.stage == s && !f.signatureId.empty()) {
                        line += " [" + f.signatureId + "]";
                        break;
                    }
            }
            // An empty line means no stage failed. With install and start passed and nothing
            // further, it reads "under way (start)": the last stage settled, not the one now
            // running.
            if (line.empty())
                line = outcome::RoundOf(*row, static_cast<int>(r)) == RoundState::Passed
                           ? "passed"
                           : (reached < 0 ? std::string("not reached")
                                          : std::string("under way (") + outcome::StageName(reached) + ")");
            tip += line;
        }
        if (rounds == 0) tip += " not reached";
    }
    // A phone stopped by the user adds no line here; only a loss or a timeout does.
    auto ended = m_ended.find(slot);
    if (ended != m_ended.end() && ended->second == EndedBy::Lost)
        tip += "\nphone lost: no round started for 8 minutes";
    else if (ended != m_ended.end() && ended->second == EndedBy::TimedOut)
        tip += "\nrun ended: no progress for 10 minutes";
    return tip;
}

// The views hold copies, so the caller can go on using them after the lock is released.
std::vector<COutcomeModel::PackageEvidenceView> COutcomeModel::PhoneEvidence(int slot) const {
    std::lock_guard lock(m_lock);
    std::vector<PackageEvidenceView> views;
    for (const MatrixRow* row : RowsOf(slot)) {
        PackageEvidenceView v;
        const auto p = static_cast<std::size_t>(row->taskRow);
        if (p < m_packages.size()) {
            v.apk = m_packages[p].apk;
            v.package = m_packages[p].package;
        }
        const int planned =
            p < m_packages.size() && m_packages[p].rounds > 0 ? m_packages[p].rounds : m_rounds;
        // The verdict needs the padded copy: judged by the reported rounds alone, 2 passed of 5
        // planned could look like a Pass.
        v.verdict = outcome::VerdictOf(Completed(*row, planned, m_ended));
        v.folder = row->evidenceFolder;
        v.failures = row->failures;
        // Problems come from the stage states, by round and then by stage, so a failure for which
        // no evidence was kept is listed too.
        for (std::size_t r = 0; r < row->stages[0].rounds.size(); ++r)
            for (int s = 0; s < outcome::kStages; ++s) {
                const auto& st = row->stages[static_cast<std::size_t>(s)];
                if (r < st.rounds.size() &&
                    (st.rounds[r] == RoundState::Failed || st.rounds[r] == RoundState::Infra))
                    v.problems.push_back({static_cast<int>(r) + 1, s, st.outcomes[r]});
            }
        views.push_back(std::move(v));
    }
    return views;
}
