/*
 * Turns the outcome of a tested package into a JSON record and a zipped log, sends both, and keeps
 * on disk what the service did not take. CountTestData runs the normal path: step logs are joined,
 * zipped by MakeZip, then SendRecord and LogZipfileReport deliver through the journal.
 * TestResultReport and LogZipfileReport have a second mode, chosen by an empty argument, which
 * re-sends the files GetTestResult finds in the working folders. m_held carries the lock on a new
 * zip from MakeZip to its upload, so a re-send running meanwhile skips that zip.
 */
#include "adaptation/test_results.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/zip_archive.h"
#include "platform/fs.h"
#include "platform/program_dir.h"
#include "service/service_request.h"

namespace {

// Shared by sends, deletes and log copies of a running package; the search modes give each kept
// file a single try per pass.
constexpr int kTries = 3;
// The position in this list is the upload type ZipUploadType returns and the service receives, so
// reordering the folders changes what uploads are filed as.
const char* const kFolders[] = {"logfile", "monkeylog", "ravlinlog"};

// Retries a file operation without pauses; the last result counts.
template <class Op>
bool Retry(Op op) {
    for (int i = 0; i < kTries; ++i)
        if (op()) return true;
    return false;
}

// A file that is already missing counts as deleted, so a failed delete call is not the last word.
bool DeleteUntilGone(const std::string& path) {
    return Retry([&] { return DeleteFileByName(path) || !PathExists(path); });
}

// Appends text and a newline as a text-mode write on the service's side gives
// them: every LF becomes CR LF. The combined log travels to readers that
// expect those line ends.
bool AppendTextLine(const std::string& fileName, const std::string& text) {
    std::string line;
    line.reserve(text.size() + 8);
    // One newline is added to whatever the caller passes. Text that already ends in one therefore
    // leaves a blank line: "a=1\n" is written as "a=1\r\n\r\n".
    for (char c : text + "\n") {
        if (c == '\n') line += '\r';
        line += c;
    }
    std::FILE* f = std::fopen(fileName.c_str(), "ab");
    if (!f) {
        DebugLog("连接文件----打开文件失败，直接返回！");
        return false;
    }
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    // fclose comes first in the expression so the file is closed even after a short write, and its
    // result counts because buffered bytes may fail only at that point.
    return std::fclose(f) == 0 && ok;
}

struct FoundFile {
    std::string path;
    std::time_t when = 0;
};

// Files of folder whose names end in suffix, oldest first (then by name), so
// that kept records go out in the order they were kept.
std::vector<FoundFile> FindFiles(const std::string& folder, const std::string& suffix) {
    std::vector<FoundFile> found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return found;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // The end of the name must match and something must precede it, so "x.dat.tmp",
        // "x.dat.sending" and "x.zip.part" are not picked up, nor is a file named just ".dat".
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        FoundFile f{folder + "/" + name, 0};
        if (!plat::IsRegularFile(f.path)) continue;
        plat::LastWriteTime(f.path, f.when);
        found.push_back(std::move(f));
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const FoundFile& a, const FoundFile& b) {
        // The path settles equal times, which keeps the order the same from one scan to the next.
        return a.when != b.when ? a.when < b.when : a.path < b.path;
    });
    return found;
}

bool ReadWhole(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 both at the end and on an error; ferror tells a complete text from a cut
    // one.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

CTestResults::CTestResults(int slot, const CServiceRequest& request) : m_slot(slot), m_request(request) {}

std::string CTestResults::ProgramDir() const {
    return plat::ProgramDir();
}

// Slot, pass and round count from 0 and are written from 1, while step is already 1, 2 or 3. Slot
// 0, pass 1, round 2, step 3 gives "1_2_3_3.txt". startup::IsLeftover recognises these names by
// pattern, so a new format has to be changed there as well.
std::string CTestResults::StepLogPath(const std::string& programDir, int slot, int pass, int round,
                                      int step) {
    char name[64];
    std::snprintf(name, sizeof name, "%d_%d_%d_%d.txt", slot + 1, pass + 1, round + 1, step);
    return programDir + "/logfile/" + name;
}

std::string CTestResults::CombinedLogPath(const std::string& programDir, const std::string& guid) {
    return programDir + "/logfile/" + guid + ".log";
}

// Differs from the combined log only in its ending. The start-up cleanup removes a leftover
// "<guid>.log" but leaves "<guid>.zip", which is still waiting for its upload.
std::string CTestResults::CombinedZipPath(const std::string& programDir, const std::string& guid) {
    return programDir + "/logfile/" + guid + ".zip";
}

// The slot is written as it is, the pass from 1. Slot 0, pass 0 at 07:08:09 on 5 March 2031 gives
// "0_1_2031-3-5-7-8-9.dat", and copy 2 ends in "-9_2.dat". Without padding the names do not sort
// by time, which is why FindFiles orders by modification time.
std::string CTestResults::SavedResultName(int slot, int pass, const std::tm& local, int copy) {
    char name[128];
    std::snprintf(name, sizeof name, "%d_%d_%d-%d-%d-%d-%d-%d", slot, pass + 1, local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string s = name;
    if (copy > 1) s += "_" + std::to_string(copy);
    return s + ".dat";
}

int CTestResults::ZipUploadType(const std::string& zipPath) {
    // The innermost working folder decides, so a program folder that happens
    // to sit below a folder of the same name does not change the type.
    int type = 0;
    std::size_t best = std::string::npos;
    for (int t = 0; t < 3; ++t) {
        std::size_t at = zipPath.rfind(std::string("/") + kFolders[t] + "/");
        // In "/opt/monkeylog/app/logfile/x.zip" the match for logfile starts at 18 and the one for
        // monkeylog at 4, so the type is 0. A path with none of the folders gives 0 too.
        if (at != std::string::npos && (best == std::string::npos || at > best)) {
            best = at;
            type = t;
        }
    }
    return type;
}

// Builds the text that is both sent and stored. RecordIdentity later reads "type" and
// "params"."guid" back from it to ask the service about a lost answer; with either renamed, the
// reply would always be that it cannot tell. Counts and flags go out as strings, not as JSON
// numbers.
std::string CTestResults::BuildResultRecord(int runOK, int installOK, int uninstallOK,
                                            const PackageResult& pkg) {
    std::string sysVersion = pkg.device.sysVersion;
    // The first seven characters become phoneSystem and the rest phoneVersion: nine characters
    // split into seven and two. With seven or fewer, phoneVersion stays empty.
    std::string phoneSystem = sysVersion.substr(0, std::min<std::size_t>(7, sysVersion.size()));
    std::string phoneVersion = sysVersion.size() > 7 ? sysVersion.substr(7) : std::string();

    Json::Value params(Json::objectValue);
    params["install"] = std::to_string(installOK);
    params["unload"] = std::to_string(uninstallOK);
    params["run"] = std::to_string(runOK);
    params["app_name"] = pkg.app.apkName;
    params["app_version"] = pkg.app.versionName;
    params["test_num"] = std::to_string(pkg.rounds);
    params["other"] = "";
    params["sha1"] = pkg.sha1;
    params["user_id"] = pkg.uid;
    params["phoneModel"] = std::string(pkg.device.brandName) + " " + pkg.device.deviceName;
    params["phoneSystem"] = phoneSystem;
    params["phoneVersion"] = phoneVersion;
    params["packageName"] = pkg.app.packageName;
    params["guid"] = pkg.guid;
    params["task_id"] = pkg.taskId.empty() ? std::string("0") : pkg.taskId;

    Json::Value root(Json::objectValue);
    root["type"] = "app_params";
    root["params"] = params;
    return StyledJson(root);
}

// Joins the step logs of all rounds into logPath and deletes each one it copied. The result says
// whether a step log was found, not whether the appends worked; CountTestData looks for the file
// itself instead.
bool CTestResults::WriteCombinedLog(const std::string& programDir, int slot, int pass, int rounds,
                                    const std::string& packageName, const std::string& logPath) {
    static const char* const kHeaders[] = {"install", "run", "uninstall"};
    bool wrote = false;
    for (int r = 0; r < rounds; ++r) {
        DebugLog(" 组合日志文件-----start");
        std::string step[3];
        bool exists[3];
        for (int k = 0; k < 3; ++k) {
            step[k] = StepLogPath(programDir, slot, pass, r, k + 1);
            exists[k] = PathExists(step[k]);
            DebugLog("%d: 检测文件是否存在 :%s ", slot, step[k].c_str());
        }
        if (exists[0] || exists[1] || exists[2]) {
            // Written before the first round that has a log, so a package without step logs gets
            // no combined log from here. Skipped rounds keep their number: if only the third has
            // logs, its index line says 3.
            if (!wrote) AppendTextLine(logPath, "##########PackageName=" + packageName + "\n");
            wrote = true;
            AppendTextLine(logPath, "The index of Tordex test result: " + std::to_string(r + 1) + "\n");
            for (int k = 0; k < 3; ++k) {
                // A failed install leaves the round without run and uninstall steps.
                if (k == 0 || !exists[0])
                    AppendTextLine(logPath, std::string("##########") + kHeaders[k] + "=" +
                                                std::to_string(exists[k] ? 1 : 0) + "\n");
                if (!exists[k]) continue;
                bool appended = false;
                for (int i = 0; i < kTries && !appended; ++i) {
                    appended = AppendFile(step[k], logPath) == 1;
                    if (!appended) DebugLog("复制文件------:%d", i);
                }
                // A step log that could not be copied stays rather than being lost.
                if (!appended) continue;
                for (int i = 0; i < kTries; ++i) {
                    // Copied and then deleted, so a later package with the same slot and pass does
                    // not pick up this text again.
                    if (DeleteFileByName(step[k]) || !PathExists(step[k])) break;
                    DebugLog("删除文件------:%d", i);
                }
            }
        }
        DebugLog(" 组合日志文件-----end------");
    }
    return wrote;
}

// Finishes a package and returns 0 only when both the record and the zip, if there is one, were
// delivered. Code 25 is posted on entry, 26 once the record is built, and last either 27 for
// success or 28 for failure. post may be empty.
int CTestResults::CountTestData(int runOK, int installOK, int uninstallOK, const PackageResult& pkg,
                                const std::function<void(int code)>& post) {
    auto postCode = [&post](int code) {
        if (post) post(code);
    };
    DebugLog("%d: CountTestData :index :%d", m_slot, pkg.pass);
    postCode(25);
    m_vecZipFile.clear();
    m_vecResultText.clear();

    const std::string dir = ProgramDir();
    const std::string logPath = CombinedLogPath(dir, pkg.guid);
    DebugLog("%d :dest log file name:%s ", m_slot, logPath.c_str());
    WriteCombinedLog(dir, m_slot, pkg.pass, pkg.rounds, pkg.app.packageName, logPath);

    bool zipMade = false;
    int zipResult = 0;
    const std::string zipPath = CombinedZipPath(dir, pkg.guid);
    // Without a combined log zipResult stays 0, so the record alone decides the outcome.
    if (PathExists(logPath)) {
        DebugLog("%d: zip file start...... srcFile:%s ,   destFile:%s", m_slot, logPath.c_str(),
                 zipPath.c_str());
        zipMade = MakeZip(zipPath, [&logPath](const std::string& part) { return ZipPath(logPath, part); });
        DebugLog("%d : zip file:%d", m_slot, zipMade ? 1 : 0);
        if (zipMade) {
            // The log goes only after the zip stands under its final name, so one of the two is on
            // disk at every moment.
            DeleteUntilGone(logPath);
        } else {
            // The combined log stays on disk; the package counts as not reported.
            zipResult = -1;
        }
    }

    DebugLog("%d: file process sucess!----up test result!", m_slot);
    const std::string record = BuildResultRecord(runOK, installOK, uninstallOK, pkg);
    postCode(26);
    DebugLog("%d: up value :%s ", m_slot, record.c_str());

    // The zip is sent afterwards whatever comes back here; a refused record does not hold up the
    // log.
    int upResult = SendRecord(record, pkg.pass, kTries,
                              [this](const std::string& text) { return m_request.UpTestResult(text); });
    DebugLog("%d : up result:%d ", m_slot, upResult);
    if (upResult == -1) DebugLog("%d: up result fail,so save result ", m_slot);
    if (zipMade) {
        DebugLog("%d: LogZipfileReport start ......", m_slot);
        zipResult = LogZipfileReport(zipPath);
        DebugLog("%d:LogZipfileReport end: %d", m_slot, zipResult);
    }
    if (upResult != 0 || zipResult != 0) {
        postCode(28);
        DebugLog("%d:UP fail", m_slot);
        return -1;
    }
    postCode(27);
    DebugLog("%d:UP OK ", m_slot);
    return 0;
}

// With text, sends that record up to three times and returns -1 if it was not delivered; nothing
// is written to disk. With empty text, goes through the kept .dat files, and returns 0 even if
// some of them stay behind.
int CTestResults::TestResultReport(const std::string& text) {
    DebugLog("%d:TestResultReport start", m_slot);
    if (!text.empty()) {
        DebugLog("%d:正常模式--TestResultReport", m_slot);
        // A stopped worker gives up after its first try; the caller keeps the record.
        const journal::SendOps ops =
            RecordOps(text, [this](const std::string& t) { return m_request.UpTestResult(t); });
        return journal::SendTries(kTries, ops) == journal::SendOutcome::kKept ? -1 : 0;
    }

    DebugLog("%d: 自动搜索--TestResultReport", m_slot);
    GetTestResult(0);
    DebugLog("%d : get result file data : %d ", m_slot, static_cast<int>(m_vecResultText.size()));
    for (std::size_t i = 0; i < m_vecResultFile.size() && !Stopped(); ++i) {
        // A record a worker is writing or sending is its own; it is not taken here.
        journal::CHeldFile held = journal::HoldFile(m_vecResultFile[i]);
        std::string kept;
        // Read again through the locked descriptor, because the file may have been sent or removed
        // since GetTestResult listed it. An empty one is skipped and left on disk.
        if (!held.Held() || !held.ReadAll(kept) || kept.empty()) {
            DebugLog("%d: 文件正在使用，跳过: %s", m_slot, m_vecResultFile[i].c_str());
            continue;
        }
        // Deleted only once the service has it; a failed one waits for the next start.
        journal::SendOutcome outcome = journal::SendHeld(
            held, 1, RecordOps(kept, [this](const std::string& t) { return m_request.UpTestResult(t); }));
        if (outcome != journal::SendOutcome::kKept)
            DebugLog("%d: delete file:%d ", m_slot, PathExists(m_vecResultFile[i]) ? 0 : 1);
    }
    return 0;
}

// Translates the service's reply: 1 is yes, 0 is no, and anything else, like a record without type
// or guid, is "cannot tell", after which the record is sent again.
journal::Known CTestResults::RecordKnown(const std::string& text) const {
    std::string type, guid;
    if (!journal::RecordIdentity(text, type, guid)) return journal::Known::kCannotTell;
    const int known = m_request.ResultKnown(type, guid);
    return known == 1 ? journal::Known::kYes : known == 0 ? journal::Known::kNo : journal::Known::kCannotTell;
}

journal::SendOps CTestResults::RecordOps(const std::string& text,
                                         const std::function<int(const std::string&)>& send) const {
    journal::SendOps ops;
    // Text and send are captured by value, since the returned functions outlive this call's
    // parameters. The object itself is captured by pointer and must live as long as they are used.
    ops.send = [this, text, send] {
        int result = send(text);
        DebugLog("%d: result = m_httpReq.UpTestResult(str)  ----- %d", m_slot, result);
        return result;
    };
    ops.known = [this, text] { return RecordKnown(text); };
    ops.stopped = [this] { return Stopped(); };
    return ops;
}

// Stores the record, sends it up to `tries` times and returns 0 once it is delivered. On -1 the
// stored file and its mark stay, and the lock ends with `held` on return, which frees the file for
// TestResultReport's search.
int CTestResults::SendRecord(const std::string& text, int pass, int tries,
                             const std::function<int(const std::string&)>& send) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string folder = ProgramDir() + "/logfile/";
    // On disk before the first send: a kill at any later moment leaves the
    // record for the re-send, and the sending mark tells whether to ask first.
    journal::CHeldFile held = journal::WriteHeldRecord(
        folder + SavedResultName(m_slot, pass, local) + ".tmp", text,
        [&](int copy) { return folder + SavedResultName(m_slot, pass, local, copy); });
    const journal::SendOps ops = RecordOps(text, send);
    if (!held.Held()) {
        // No journal possible (disk full, folder missing): still try to deliver it.
        DebugLog("%d : SaveTestResult  fail: %s ", m_slot, folder.c_str());
        return journal::SendTries(tries, ops) == journal::SendOutcome::kKept ? -1 : 0;
    }
    if (journal::SendHeld(held, tries, ops) != journal::SendOutcome::kKept) return 0;
    DebugLog("%d : SaveTestResult  end: path:%s ,value%s ", m_slot, held.Path().c_str(), text.c_str());
    return -1;
}

// Stores a record without sending it. No sending mark is made, so the later re-send goes out
// without asking the service first.
int CTestResults::SaveTestResult(const std::string& text, int pass) {
    DebugLog("%d: SaveTestResult  start......", m_slot);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string folder = ProgramDir() + "/logfile/";
    // Each record gets a file of its own: a file of two records would be
    // re-sent as one text the service cannot read.
    const std::string temp = folder + SavedResultName(m_slot, pass, local) + ".tmp";
    journal::CHeldFile held = journal::WriteHeldRecord(
        temp, text, [&](int copy) { return folder + SavedResultName(m_slot, pass, local, copy); });
    if (!held.Held()) {
        DebugLog("%d : SaveTestResult  fail: path:%s ", m_slot, temp.c_str());
        return -1;
    }
    DebugLog("%d : SaveTestResult  end: path:%s ,value%s ", m_slot, held.Path().c_str(), text.c_str());
    return 0;
}

// pack fills "<zip>.part" and must return 1 for success. The finished file is then renamed under
// lock, so no scan for ".zip" meets a half-written archive; a .part left by a kill is removed at
// start-up.
bool CTestResults::MakeZip(const std::string& zipPath,
                           const std::function<int(const std::string& partPath)>& pack) {
    const std::string part = zipPath + ".part";
    if (pack(part) != 1) {
        DeleteFileByName(part);
        return false;
    }
    journal::CHeldFile held = journal::PublishHeld(part, zipPath);
    if (!held.Held()) return false;
    // Keeps the lock until LogZipfileReport is called with the same path string, which is the key
    // it looks up.
    m_held[zipPath] = std::move(held);
    return true;
}

journal::SendOps CTestResults::ZipOps(const std::string& zipPath, int type) const {
    journal::SendOps ops;
    ops.send = [this, zipPath, type] {
        int result = m_request.UpZipFileRequest(zipPath, type);
        DebugLog("%d: result = m_httpReq.UpZipFileRequest(str)  %d----type:%d ", m_slot, result, type);
        return result;
    };
    ops.known = [this, zipPath, type] {
        struct stat st {};
        // The service is asked by type, bare file name and size, and the size has to come from the
        // file on disk. If that cannot be read there is no basis for the question, so the answer
        // is "cannot tell".
        if (::stat(zipPath.c_str(), &st) != 0) return journal::Known::kCannotTell;
        const long long size = st.st_size;
        const std::size_t slash = zipPath.rfind('/');
        const int known =
            m_request.UploadKnown(type, zipPath.substr(slash == std::string::npos ? 0 : slash + 1), size);
        return known == 1   ? journal::Known::kYes
               : known == 0 ? journal::Known::kNo
                            : journal::Known::kCannotTell;
    };
    ops.stopped = [this] { return Stopped(); };
    return ops;
}

// With a path, uploads that zip: 0 when delivered, kNoZip when no such file exists, -1 when it is
// in use elsewhere or was not accepted. With an empty path, tries the waiting zips of the three
// folders once each and returns 0 in any case.
int CTestResults::LogZipfileReport(const std::string& zipPath) {
    DebugLog("%d: LogZipfileReport : %s  ", m_slot, zipPath.c_str());
    if (!zipPath.empty()) {
        int type = ZipUploadType(zipPath);
        DebugLog("%d: LogZipfileReport : 正常模式 ", m_slot);
        journal::CHeldFile held;
        if (auto it = m_held.find(zipPath); it != m_held.end()) {
            // The lock moves over without being released, so no other process can take the zip in
            // between. After a failed upload it ends with this local object, and a later search
            // can pick the zip up.
            held = std::move(it->second);
            m_held.erase(it);
        } else if (!PathExists(zipPath)) {
            // Nothing was packed (no log of that kind): there is nothing to send.
            DebugLog("%d: 没有生成zip文件，不上传: %s", m_slot, zipPath.c_str());
            return kNoZip;
        } else {
            // A zip this object did not make, or whose lock it has already given up, must be
            // locked before it is sent.
            held = journal::HoldFile(zipPath);
            if (!held.Held()) return -1;
        }
        journal::SendOutcome outcome = journal::SendHeld(held, kTries, ZipOps(zipPath, type));
        if (outcome == journal::SendOutcome::kKept) return -1;
        DebugLog("%d : delete file:%d", m_slot, PathExists(zipPath) ? 0 : 1);
        return 0;
    }

    DebugLog("%d : LogZipfileReport : 搜索模式 ", m_slot);
    GetTestResult(1);
    DebugLog("%d : get zip data:%d ", m_slot, static_cast<int>(m_vecZipFile.size()));
    // A stop takes effect between two zips; those not reached stay on disk for the next search.
    for (std::size_t i = 0; i < m_vecZipFile.size() && !Stopped(); ++i) {
        const std::string& zip = m_vecZipFile[i];
        // A zip a worker is writing or uploading is its own.
        journal::CHeldFile held = journal::HoldFile(zip);
        if (!held.Held()) {
            DebugLog("%d: 文件正在使用，跳过: %s", m_slot, zip.c_str());
            continue;
        }
        journal::SendOutcome outcome = journal::SendHeld(held, 1, ZipOps(zip, ZipUploadType(zip)));
        if (outcome != journal::SendOutcome::kKept)
            DebugLog("%d : delete file:%d", m_slot, PathExists(zip) ? 0 : 1);
    }
    DebugLog("%d: up zip OK", m_slot);
    return 0;
}

// Fills the lists the search modes walk through: mode 1 the zips, mode 0 the records. All lists
// are emptied first, so a call for one kind drops the other. Mode 0 returns -1 when there are no
// records or one cannot be read; those listed before it stay in the lists.
int CTestResults::GetTestResult(int mode) {
    m_vecResultFile.clear();
    m_vecResultText.clear();
    m_vecZipFile.clear();
    DebugLog("%d : GetTestResult  start：%d", m_slot, mode);
    DebugLog("%d: mode:%d", m_slot, mode);
    const std::string dir = ProgramDir();

    if (mode == 1) {
        for (const char* folder : kFolders) {
            // Oldest first holds within a folder; the folders themselves follow the order of
            // kFolders.
            for (const FoundFile& f : FindFiles(dir + "/" + folder, ".zip")) {
                m_vecZipFile.push_back(f.path);
                DebugLog("%d:  zip filenae：%s", m_slot, f.path.c_str());
            }
        }
        DebugLog("%d:  读取完毕", m_slot);
    } else if (mode == 0) {
        std::vector<FoundFile> found = FindFiles(dir + "/logfile", ".dat");
        if (found.empty()) return -1;
        for (const FoundFile& f : found) {
            DebugLog("%d: filename:%s", m_slot, f.path.c_str());
            std::string text;
            // Read whole: a cut record would be refused at every start.
            if (!ReadWhole(f.path, text)) return -1;
            // Skipped before either list grows, so m_vecResultText and m_vecResultFile keep
            // matching indexes.
            if (text.empty()) continue;
            m_vecResultText.push_back(text);
            m_vecResultFile.push_back(f.path);
            DebugLog("%d: readbuf:%s", m_slot, text.c_str());
        }
        DebugLog("%d:  读取完毕", m_slot);
    }
    DebugLog("%d: GetTestResult  end", m_slot);
    return 0;
}
