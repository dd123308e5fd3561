// resend: the start-up re-send alone. Records and zips a run could not send
// are kept in the program folder; this sends them as the program does after
// its login and tells which went through and which are still kept.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "adaptation/startup_cleanup.h"
#include "adaptation/test_results.h"
#include "cli/adapt_login.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/program_dir.h"
#include "service/service_request.h"

namespace {

struct Kept {
    std::vector<std::string> records;
    std::vector<std::string> zips;
};

Kept ListKept() {
    Kept kept;
    CTestResults scan(0, m_httpReq);
    if (scan.GetTestResult(0) == 0) kept.records = scan.ResultFiles();
    scan.GetTestResult(1);
    kept.zips = scan.ZipFiles();
    return kept;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The path below the program folder, as the folders are named.
std::string Relative(const std::string& path) {
    const std::string dir = plat::ProgramDir() + "/";
    return path.rfind(dir, 0) == 0 ? path.substr(dir.size()) : path;
}

}  // namespace

int RunResend(const ResendOptions& options, std::ostream& out, std::ostream& err) {
    LoadProgramSettings();
    ReportStartupCleanup(startup::StartupCleanup(), err);
    const Kept before = ListKept();
    if (before.records.empty() && before.zips.empty()) {
        if (options.json)
            WriteJson(out, Json::Value(Json::objectValue));
        else
            out << "nothing kept: every result was delivered\n";
        return kExitOk;
    }
    if (CliServiceLogin(options.user, options.service, "the re-send", err) == LoginResult::Failed)
        return kExitFailed;

    CTestResults resend(0, m_httpReq);
    resend.TestResultReport("");
    resend.LogZipfileReport("");
    const Kept after = ListKept();

    Json::Value doc(Json::objectValue);
    for (const char* key : {"delivered", "kept"}) {
        doc[key] = Json::Value(Json::objectValue);
        doc[key]["records"] = Json::Value(Json::arrayValue);
        doc[key]["zips"] = Json::Value(Json::arrayValue);
    }
    int keptCount = 0;
    std::string table;
    auto add = [&](const std::vector<std::string>& was, const std::vector<std::string>& still,
                   const char* kind, const char* key) {
        for (const std::string& file : was) {
            const bool kept = Contains(still, file);
            keptCount += kept;
            doc[kept ? "kept" : "delivered"][key].append(Relative(file));
            table += std::string(kept ? "kept       " : "delivered  ") + kind + "  " + Relative(file) + "\n";
        }
    };
    add(before.records, after.records, "record", "records");
    add(before.zips, after.zips, "zip   ", "zips");
    if (options.json)
        WriteJson(out, doc);
    else
        out << TerminalSafe(table, true);
    if (keptCount > 0) {
        err << "velmora-cli: " << keptCount << " file" << (keptCount == 1 ? " was" : "s were")
            << " not accepted and stay kept for the next start\n";
        return kExitNotReported;
    }
    return kExitOk;
}
