#pragma once
// A package's results after its rounds: the combined step log, its zip, the
// "app_params" record, sending both and keeping what could not be sent; and
// the re-send of everything kept (search mode).
#include <ctime>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "adaptation/result_journal.h"
#include "bridge/records.h"

class CServiceRequest;

class CTestResults {
  public:
    // What the worker knows about the package it has just finished.
    struct PackageResult {
        int pass = 0;    // the worker's pass number, 0-based
        int rounds = 0;  // rounds run for the package (m_testTimes)
        std::string guid;
        APP_STRUCT app{};
        std::string sha1;
        DEVICE_STRUCT device{};
        std::string taskId = "0";  // "0" for a local APK
        int uid = 0;               // login uid
    };

    // slot: the worker's slot (0 for the start-up re-send). The request object
    // belongs to the caller and must outlive this object.
    CTestResults(int slot, const CServiceRequest& request);

    // A stopped worker ends its send retries early (what was not sent is kept).
    void SetStopToken(std::stop_token stop) { m_stop = std::move(stop); }

    // Combines the step logs, zips them, sends the record and the zip; posts
    // 25 at the start, 26 before sending, 27 when both were sent or 28.
    // 0 when both were sent (the record alone when there was no zip), else -1;
    // a combined log that could not be zipped stays and counts as not sent.
    int CountTestData(int runOK, int installOK, int uninstallOK, const PackageResult& pkg,
                      const std::function<void(int code)>& post);
    // Empty text: re-send every saved record (search mode, always 0).
    int TestResultReport(const std::string& text);
    // Keeps a record that could not be sent as a new .dat file in logfile/.
    int SaveTestResult(const std::string& text, int pass);
    // A record for the service: saved as a .dat file first (the journal), then
    // sent with send (up to tries times) and removed once the service has it.
    // 0 sent, -1 kept for the re-send.
    int SendRecord(const std::string& text, int pass, int tries,
                   const std::function<int(const std::string&)>& send);
    // Empty path: re-send every kept zip (search mode, always 0). A zip that
    // was never made is not sent: kNoZip.
    int LogZipfileReport(const std::string& zipPath);
    static constexpr int kNoZip = 1;
    // Packs a zip through pack (which writes the given .part name) and gives
    // it its name while this object holds it, so the re-send never takes it
    // before its own send. False when nothing was packed.
    bool MakeZip(const std::string& zipPath, const std::function<int(const std::string& partPath)>& pack);
    // Mode 0 collects saved records, mode 1 kept zips; -1 when no record was
    // found or a record file cannot be read.
    int GetTestResult(int mode);

    const std::vector<std::string>& ResultTexts() const { return m_vecResultText; }
    const std::vector<std::string>& ResultFiles() const { return m_vecResultFile; }
    const std::vector<std::string>& ZipFiles() const { return m_vecZipFile; }

    // --- pure helpers ---
    // The serialised "app_params" record of a package.
    static std::string BuildResultRecord(int runOK, int installOK, int uninstallOK, const PackageResult& pkg);
    // "<dir>/logfile/<slot+1>_<pass+1>_<round+1>_<step>.txt" (step 1 install, 2 run, 3 uninstall).
    static std::string StepLogPath(const std::string& programDir, int slot, int pass, int round, int step);
    static std::string CombinedLogPath(const std::string& programDir, const std::string& guid);
    static std::string CombinedZipPath(const std::string& programDir, const std::string& guid);
    // Appends the failed steps' logs of every round to logPath (deleting each
    // step log); true when anything was written.
    static bool WriteCombinedLog(const std::string& programDir, int slot, int pass, int rounds,
                                 const std::string& packageName, const std::string& logPath);
    // Upload type by the first working-folder text in the path: logfile 0,
    // monkeylog 1, ravlinlog 2; 0 when none.
    static int ZipUploadType(const std::string& zipPath);
    // "<slot>_<pass+1>_<y>-<m>-<d>-<h>-<min>-<s>.dat"; copy > 1 adds "_<copy>" before ".dat".
    static std::string SavedResultName(int slot, int pass, const std::tm& local, int copy = 1);

    // One upload of a zip, asked about by its type, name and size.
    journal::SendOps ZipOps(const std::string& zipPath, int type) const;

  private:
    std::string ProgramDir() const;
    // One record sent with send, asked about by its type and guid.
    journal::SendOps RecordOps(const std::string& text,
                               const std::function<int(const std::string&)>& send) const;
    journal::Known RecordKnown(const std::string& text) const;
    bool Stopped() const { return m_stop.stop_requested(); }

    int m_slot;
    const CServiceRequest& m_request;
    std::stop_token m_stop;
    std::vector<std::string> m_vecZipFile;
    std::vector<std::string> m_vecResultText;
    std::vector<std::string> m_vecResultFile;
    std::map<std::string, journal::CHeldFile> m_held;  // zips made here, not yet sent
};

using PackageResult = CTestResults::PackageResult;
