/*
 * Gathers evidence when a package fails a stage on a phone, along with health figures for each
 * round. BeginPackage picks the folder and comes first; StageFailed and MonkeyChecked then derive
 * a failure from answers and logs and give it to Keep, which writes the screenshot and excerpt and
 * records them. StartAnswered and ReadMemory fill in the round's health. The keepers share one
 * CEvidenceBoard, which names the run, creates its folder and prunes older ones. The last
 * functions turn brand, model and package into a folder name.
 */
#include "adaptation/evidence.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "bridge/adb_command.h"
#include "bridge/companion_app.h"
#include "bridge/evidence_ops.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "foundation/text.h"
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
    // Indexed by the stage number, so the order must match the stage constants; the word also
    // becomes part of the evidence file names.
    static const char* const kNames[] = {"install", "start", "companion", "monkey"};
    return stage >= 0 && stage < 4 ? kNames[stage] : "";
}

void PackageEvidence::Reset(int rounds) {
    failures.clear();
    // With zero or fewer rounds the list is empty, and Health then answers null for every round.
    health.assign(rounds > 0 ? static_cast<std::size_t>(rounds) : 0, RoundHealth{});
}

void CEvidenceKeeper::BeginPackage(const std::string& guid, const std::string& package, int rounds) {
    m_package = package;
    m_guid = guid;
    m_evidence.Reset(rounds);
    const std::string run = TheEvidenceBoard().RunName();
    if (run != m_run) m_names.clear();
    m_run = run;
    const DEVICE_STRUCT& d = m_adb.device;
    auto field = [](const char* text, std::size_t size) {
        return AnsiToUtf8(std::string(text, strnlen(text, size)));
    };
    // deviceNo counts from 1 and EvidenceFolderName takes a slot from 0, so deviceNo 3 gives a
    // name starting with "03".
    const std::string base = EvidenceFolderName(m_adb.deviceNo - 1, field(d.brandName, sizeof d.brandName),
                                                field(d.deviceName, sizeof d.deviceName), package);
    // The same package twice on a phone in one run (two versions, two network
    // tasks): the later one gets a folder of its own.
    const std::string root = m_adb.WorkFile("evidence/" + m_run + "/");
    std::string name = base;
    std::error_code ec;
    // Both tests are needed. The folder is made only at the first failure, so a package that
    // passed is known through m_names alone, while the disk shows folders this keeper did not
    // name. A second use of a name gets "_2", a third "_3".
    for (int n = 2; m_names.count(name) != 0 || std::filesystem::exists(root + name, ec); ++n)
        name = base + "_" + std::to_string(n);
    m_names.insert(name);
    m_evidence.folder = root + name;
}

RoundHealth* CEvidenceKeeper::Health(int round) {
    if (round < 0 || static_cast<std::size_t>(round) >= m_evidence.health.size()) return nullptr;
    return &m_evidence.health[static_cast<std::size_t>(round)];
}

void CEvidenceKeeper::Keep(int round, int stage, evidence::Failure failure) {
    FailureEvidence kept;
    kept.round = round;
    kept.stage = stage;
    // Made from the whole failure, before the excerpt is cut, so the length limit cannot change
    // the signature.
    kept.signature = evidence::MakeSignature(failure);
    if (failure.excerpt.size() > kExcerptLimit) failure.excerpt.resize(kExcerptLimit);
    kept.failure = std::move(failure);
    // Done here rather than in BeginPackage, so a package without failures neither creates a
    // folder nor prunes old runs.
    TheEvidenceBoard().PrepareRunFolder(m_adb.WorkFile("evidence"), m_run, EvidenceRunsToKeep());
    if (m_evidence.failures.empty())  // the service's records name the package by its guid
        DebugLog("%d: 失败证据目录 %s (%s)", m_adb.deviceNo - 1, m_evidence.folder.c_str(), m_guid.c_str());
    CreateDirectories(m_evidence.folder + "/");
    // Rounds count from 0 in code and from 1 in file names: round 0 at stage 3 gives
    // "round1_monkey".
    const std::string base =
        m_evidence.folder + "/round" + std::to_string(round + 1) + "_" + EvidenceStageName(stage);
    const std::string png = evidence::CaptureScreen(m_adb, m_stop);
    const evidence::PngInfo info = evidence::ParsePng(png);
    // The paths are set only after a successful write. The failure is recorded either way, with an
    // empty path for a file that is not there.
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
    // The log is preferred because it can hold the crash itself; the start answer is used only if
    // no failure of this package was found in it.
    if (f.kind == evidence::FailureKind::None) f = evidence::StartFailure(answer);
    Keep(round, stage, std::move(f));
}

void CEvidenceKeeper::MonkeyChecked(int round, int monkeyRet, const std::string& monkeyLog,
                                    const std::string& stepLog) {
    const std::string monkeyText = ReadText(monkeyLog);
    evidence::Failure f = evidence::CutMonkeyFailure(monkeyText, m_package);
    // A zero return alone is not enough to pass: a failure found in monkey's own output is still
    // kept.
    if (monkeyRet == 0 && f.kind == evidence::FailureKind::None) return;
    // The device log's block is the whole report; monkey's copy is the fallback.
    evidence::Failure logged = evidence::CutLogFailure(ReadText(stepLog), m_package);
    if (logged.kind != evidence::FailureKind::None) f = std::move(logged);
    if (f.kind == evidence::FailureKind::None) {
        f.kind = evidence::FailureKind::StartFailure;
        f.cause = "monkey not running";
        // Keeps the last 2048 bytes: a text of 5000 is taken from offset 2952, a shorter one
        // whole.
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
    // Leaving memoryRead false separates a round that was not measured from one with real figures.
    if (text.empty()) return;
    h->memoryRead = true;
    h->memory = evidence::ParseMeminfo(text);
}

void CEvidenceBoard::Clear() {
    std::lock_guard lock(m_lock);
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
        // The process id and the counter keep names distinct when two runs start within the same
        // second, in two processes or in one.
        m_run = std::string(stamp) + "-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    }
    return m_run;
}

void CEvidenceBoard::PrepareRunFolder(const std::string& root, const std::string& run, int keep) {
    std::lock_guard lock(m_lock);
    // Each failure of each phone comes through here, but only the first of a run does the work.
    // The lock is held throughout, so other phones wait until the folder has been set up.
    if (run.empty() || run == m_prepared) return;
    CreateDirectories(root + "/" + run + "/");
    const int removed = PruneEvidenceRuns(root, run, keep);
    if (removed > 0) DebugLog("失败证据: %d 个旧的运行目录已删除 (保留 %d)", removed, keep);
    m_prepared = run;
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
        // is_directory follows links, so the separate symlink test is what keeps linked folders
        // off the removal list. The current run is left out by name, whatever its age.
        if (!it->is_directory(ec) || it->is_symlink(ec) || it->path().filename() == current) continue;
        runs.push_back({it->path(), it->last_write_time(ec)});
    }
    // Newest first; the current run takes one of the places.
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.at != b.at ? a.at > b.at : a.path.filename() > b.path.filename();
    });
    // With keep 5, four other runs stay and removal starts at runs[4]; with keep 1 or less all the
    // others go.
    const std::size_t others = keep > 1 ? static_cast<std::size_t>(keep - 1) : 0;
    int removed = 0;
    for (std::size_t i = others; i < runs.size(); ++i)
        if (fs::remove_all(runs[i].path, ec) != static_cast<std::uintmax_t>(-1) && !ec) ++removed;
    return removed;
}

namespace {

// The character at text[i] as its code point and length; length 0 when the
// bytes there are no valid UTF-8 (overlong, surrogate, cut short).
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = b(i);
    cp = lead;
    if (lead < 0x80) return 1;
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    // The length check comes before the continuation bytes are read, so a character cut short at
    // the end does not read past the text.
    if (len == 0 || lead >= 0xF8 || i + len > text.size()) return 0;
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    const char32_t min = kMin[len];
    // Strips the length bits from the lead byte. For E4 B8 AD, len is 3, the mask 0x0F leaves 4,
    // and the loop builds 0x138 and then 0x4E2D.
    cp = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum for the length rejects overlong forms: C0 AF decodes to 0x2F, a slash, which is
    // below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Characters a name shows as they are. Beyond ASCII everything but controls,
// invisible format characters and the ones that turn a line's direction.
bool KeptInName(char32_t cp) {
    // Slashes, spaces and quotes fail here and are replaced by "_". An underscore fails too, which
    // lets it merge with replaced neighbours.
    if (cp < 0x80)
        return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') ||
               cp == '.' || cp == '-' || cp == '+';
    if (cp < 0xA0 || cp == 0xAD) return false;  // C1 controls, soft hyphen
    if (cp >= 0x2000 && cp <= 0x206F)
        return cp >= 0x2010 && cp <= 0x2027;  // spaces, marks, bidi: dashes and quotes kept
    if (cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFF)) return false;
    // Masking the lowest bit catches the last two code points of every plane, such as 0x1FFFE and
    // 0x1FFFF.
    return (cp & 0xFFFE) != 0xFFFE;  // no noncharacters
}

}  // namespace

std::string EvidenceNamePart(std::string_view text, std::size_t maxBytes) {
    std::string out;
    // "Mi  10 (Pro)" becomes "Mi_10_Pro_" in this loop, since runs of replaced characters collapse
    // into one "_", and the trim below drops the last one.
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = DecodeUtf8(text, i, cp);
        const bool kept = len != 0 && KeptInName(cp);
        // An invalid byte is skipped alone, so the loop always advances and can pick up the next
        // valid character.
        if (len == 0) len = 1;
        std::string_view piece = kept ? text.substr(i, len) : std::string_view("_");
        i += len;
        // Nothing at the start a file manager hides or a command takes for an option.
        if (out.empty() && (piece == "_" || piece == "." || piece == "-")) continue;
        // out.back() is valid here because the line above has already skipped "_" while out is
        // empty.
        if (piece == "_" && out.back() == '_') continue;
        // Stops before a character that would not fit whole, so the limit does not split a UTF-8
        // sequence.
        if (out.size() + piece.size() > maxBytes) break;
        out += piece;
    }
    while (!out.empty() && (out.back() == '_' || out.back() == '.')) out.pop_back();
    return out.empty() ? std::string("unknown") : out;
}

std::string EvidenceFolderName(int slot, std::string_view brand, std::string_view model,
                               std::string_view package) {
    char number[16];
    // Two digits keep folders in slot order when sorted by name. With a two-digit number the
    // longest name is 2 + 32 + 48 + 128 bytes and three underscores, 213 in all, leaving room for
    // BeginPackage's suffix.
    std::snprintf(number, sizeof number, "%02d", slot + 1);
    // Bounded so the name stays far below a file name's 255 bytes.
    return std::string(number) + "_" + EvidenceNamePart(brand, 32) + "_" + EvidenceNamePart(model, 48) + "_" +
           EvidenceNamePart(package, 128);
}
