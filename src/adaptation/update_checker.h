#pragma once
// The update check: at start-up a staged newer installer takes precedence
// over everything; after login a background thread (one at a time) brings the
// companion app's ravlin.apk up to date and stages a newer program installer
// for the next start.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "service/service_request.h"

namespace updatetimer {
inline constexpr std::int64_t kCheckMs = 1800000;  // timer 10, armed at the end of every program part
}

// The staged installer of this program's life: beside the settings file in use
// when it is one of the two settings locations, else empty. Set by
// CheckStagedInstall (or a test).
std::string StagedInstaller();
void SetStagedInstaller(const std::string& path);

// Start-up, after the settings file was located: 0 go on; -1 a newer installer
// with a valid signature is staged at `installer` (the caller runs it with
// RunStagedInstaller and closes). An equal, older or unsigned one is deleted
// with its signature; one without a version is left alone.
int CheckStagedInstall(std::string& installer);
// Runs the installer detached; its pid, or -1.
pid_t RunStagedInstaller(const std::string& installer);

class CUpdateChecker {
  public:
    struct Deps {
        const CServiceRequest* request = &m_httpReq;
        std::string programDir;  // default: the program folder (ravlin.apk, velmora)
        std::string staged;      // default: StagedInstaller()
    };
    // Run on the check thread; the page hands them to its owner thread.
    struct Hooks {
        // After the companion part: StartRavlinInstall while the first-fetch flag
        // is 1, then m_updateState 0.
        std::function<void()> companionDone;
        // After the program part: timer 10 killed and armed for 30 minutes.
        std::function<void()> programDone;
    };

    explicit CUpdateChecker(Deps deps);
    CUpdateChecker() : CUpdateChecker(Deps{}) {}
    // Asks a running check to stop and waits for it.
    ~CUpdateChecker();
    CUpdateChecker(const CUpdateChecker&) = delete;
    CUpdateChecker& operator=(const CUpdateChecker&) = delete;

    // Starts the check thread: companion part, then program part. False (and
    // nothing started) while a check runs.
    bool Start(Hooks hooks);
    bool Running() const;

    // The two parts on the calling thread. Companion: 0 when ravlin.apk is
    // current or was replaced, -1 when the version request or the download
    // failed. Program: 1 when an installer was staged, 0 nothing to do, -1 failure.
    int CompanionPart(std::stop_token stop = {});
    int ProgramPart(std::stop_token stop = {});

  private:
    std::string ProgramDir() const;
    std::string Staged() const;
    // Download to a name beside target, inspect, rename over target.
    int ReplaceRavlin(const std::string& url, const std::string& target, std::stop_token stop);

    Deps m_deps;
    std::jthread m_thread;
    std::shared_ptr<std::atomic<bool>> m_done;
};
