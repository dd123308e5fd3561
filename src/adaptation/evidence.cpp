#include "adaptation/evidence.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "bridge/adb_command.h"
#include "bridge/companion_app.h"
#include "bridge/evidence_ops.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "platform/fs.h"

namespace {

// A step's capture holds the phone's whole log buffer from its start; the
// failure lies within it.
constexpr std::size_t kLogReadLimit = 16u << 20;
// An excerpt is the failure's block; a runaway one is cut here.
constexpr std::size_t kExcerptLimit = 64u << 10;

std::string ReadText(const std::string& path) {
    std::string text;
    if (!path.empty()) plat::ReadFilePrefix(path, kLogReadLimit, text);
    return text;
}

}  // namespace

const char* EvidenceStageName(int stage) {
    static const char* const kNames[] = {"install", "start", "companion", "monkey"};
    return stage >= 0 && stage < 4 ? kNames[stage] : "";
}

void PackageEvidence::Reset(int rounds) {
    failures.clear();
    health.assign(rounds > 0 ? static_cast<std::size_t>(rounds) : 0, RoundHealth{});
}

void CEvidenceKeeper::BeginPackage(const std::string& guid, const std::string& package, int rounds) {
    m_package = package;
    m_evidence.Reset(rounds);
    m_run = TheEvidenceBoard().RunName();
    m_evidence.folder = m_adb.WorkFile("evidence/" + m_run + "/" + guid);
}

RoundHealth* CEvidenceKeeper::Health(int round) {
    if (round < 0 || static_cast<std::size_t>(round) >= m_evidence.health.size()) return nullptr;
    return &m_evidence.health[static_cast<std::size_t>(round)];
}

void CEvidenceKeeper::Keep(int round, int stage, evidence::Failure failure) {
    FailureEvidence kept;
    kept.round = round;
    kept.stage = stage;
    kept.signature = evidence::MakeSignature(failure);
    if (failure.excerpt.size() > kExcerptLimit) failure.excerpt.resize(kExcerptLimit);
    kept.failure = std::move(failure);
    TheEvidenceBoard().PrepareRunFolder(m_adb.WorkFile("evidence"), m_run, EvidenceRunsToKeep());
    CreateDirectories(m_evidence.folder + "/");
    const std::string base =
        m_evidence.folder + "/r" + std::to_string(round + 1) + "_" + EvidenceStageName(stage);
    const std::string png = evidence::CaptureScreen(m_adb, m_stop);
    const evidence::PngInfo info = evidence::ParsePng(png);
    if (info.valid && plat::ReplaceFile(base + ".png", png)) kept.screenshot = base + ".png";
    if (!kept.failure.excerpt.empty() && plat::ReplaceFile(base + ".log", kept.failure.excerpt))
        kept.excerptFile = base + ".log";
    DebugLog("%d: 失败证据 round %d %s: %s %s [%s] png %dx%d", m_adb.deviceNo - 1, round + 1,
             EvidenceStageName(stage), evidence::KindName(kept.failure.kind), kept.failure.cause.c_str(),
             kept.signature.id.c_str(), info.width, info.height);
    m_evidence.failures.push_back(std::move(kept));
}

void CEvidenceKeeper::StageFailed(int round, int stage, const std::string& answer,
                                  const std::string& stepLog) {
    if (stage == kEvInstall) {
        Keep(round, stage, evidence::InstallFailure(answer));
        return;
    }
    const std::string package = stage == kEvCompanion ? std::string(bridge::kRavlinPackage) : m_package;
    evidence::Failure f = evidence::CutLogFailure(ReadText(stepLog), package);
    if (f.kind == evidence::FailureKind::None) f = evidence::StartFailure(answer);
    Keep(round, stage, std::move(f));
}

void CEvidenceKeeper::MonkeyChecked(int round, int monkeyRet, const std::string& monkeyLog,
                                    const std::string& stepLog) {
    const std::string monkeyText = ReadText(monkeyLog);
    evidence::Failure f = evidence::CutMonkeyFailure(monkeyText, m_package);
    if (monkeyRet == 0 && f.kind == evidence::FailureKind::None) return;
    // The device log's block is the whole report; monkey's copy is the fallback.
    evidence::Failure logged = evidence::CutLogFailure(ReadText(stepLog), m_package);
    if (logged.kind != evidence::FailureKind::None) f = std::move(logged);
    if (f.kind == evidence::FailureKind::None) {
        f.kind = evidence::FailureKind::StartFailure;
        f.cause = "monkey not running";
        const std::size_t tail = monkeyText.size() > 2048 ? monkeyText.size() - 2048 : 0;
        f.excerpt = monkeyText.substr(tail);
    }
    Keep(round, kEvMonkey, std::move(f));
}

void CEvidenceKeeper::StartAnswered(int round, const std::string& answer) {
    RoundHealth* h = Health(round);
    if (h == nullptr || answer.empty()) return;
    h->started = true;
    h->cold = evidence::ParseAmStartWait(answer);
}

void CEvidenceKeeper::ReadMemory(int round) {
    RoundHealth* h = Health(round);
    if (h == nullptr) return;
    const std::string text = evidence::ReadMeminfo(m_adb, m_package, m_stop);
    if (text.empty()) return;
    h->memoryRead = true;
    h->memory = evidence::ParseMeminfo(text);
}

void CEvidenceBoard::Set(int slot, Entry entry) {
    std::lock_guard lock(m_lock);
    m_entries[slot] = std::move(entry);
}

void CEvidenceBoard::Clear() {
    std::lock_guard lock(m_lock);
    m_entries.clear();
    m_run.clear();
}

std::string CEvidenceBoard::RunName() {
    static std::atomic<int> made{0};
    std::lock_guard lock(m_lock);
    if (m_run.empty()) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        m_run = std::string(stamp) + "-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    }
    return m_run;
}

void CEvidenceBoard::PrepareRunFolder(const std::string& root, const std::string& run, int keep) {
    std::lock_guard lock(m_lock);
    if (run.empty() || run == m_prepared) return;
    CreateDirectories(root + "/" + run + "/");
    const int removed = PruneEvidenceRuns(root, run, keep);
    if (removed > 0) DebugLog("失败证据: %d 个旧的运行目录已删除 (保留 %d)", removed, keep);
    m_prepared = run;
}

bool CEvidenceBoard::Get(int slot, Entry& entry) const {
    std::lock_guard lock(m_lock);
    auto it = m_entries.find(slot);
    if (it == m_entries.end()) return false;
    entry = it->second;
    return true;
}

CEvidenceBoard& TheEvidenceBoard() {
    static CEvidenceBoard board;
    return board;
}

int EvidenceRunsToKeep() {
    const int keep = ReadSettingNumber("evidenceRuns");
    return keep > 0 ? keep : kEvidenceRunsDefault;
}

int PruneEvidenceRuns(const std::string& root, const std::string& current, int keep) {
    namespace fs = std::filesystem;
    struct Run {
        fs::path path;
        fs::file_time_type at;
    };
    std::vector<Run> runs;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec) || it->path().filename() == current) continue;
        runs.push_back({it->path(), it->last_write_time(ec)});
    }
    // Newest first; the current run takes one of the places.
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.at != b.at ? a.at > b.at : a.path.filename() > b.path.filename();
    });
    const std::size_t others = keep > 1 ? static_cast<std::size_t>(keep - 1) : 0;
    int removed = 0;
    for (std::size_t i = others; i < runs.size(); ++i)
        if (fs::remove_all(runs[i].path, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
    return removed;
}

std::string EvidenceTooltip(const PackageEvidence& evidence) {
    std::string text;
    for (const FailureEvidence& f : evidence.failures) {
        text += "round " + std::to_string(f.round + 1) + " " + EvidenceStageName(f.stage) + ": " +
                evidence::KindName(f.failure.kind) + " " + f.failure.cause + " [" + f.signature.id + "]\n";
    }
    if (!evidence.failures.empty())
        for (const std::string& frame : evidence.failures.front().failure.frames)
            text += "  at " + frame + "\n";
    if (!text.empty()) text.pop_back();
    return text;
}
