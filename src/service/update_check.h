#pragma once
// The pure parts of the update check: where the staged installer lies, what to
// do with it at start-up, whether its signature holds, and what the program
// and companion parts of the check decide.
#include <cstdint>
#include <stop_token>
#include <string>

// Beside the settings file when it is one of the two settings locations
// ("<dir>/start.conf" -> "<dir>/tordex.run"); empty otherwise.
std::string StagedInstallerPath(const std::string& settingsFile);
// Its detached signature: the installer's path + ".sig".
std::string SignaturePath(const std::string& installerPath);

// The start-up decision for a staged installer of version `staged` against the
// running program's `own`.
enum class StagedAction {
    kIgnore,  // no version (no file, a partial download): left in place
    kDelete,  // equal, older or of another shape
    kVerify,  // newer: runs if validly signed, else deleted
};
StagedAction DecideStagedInstaller(const std::string& staged, const std::string& own);

// True when signatureFile holds a 64-byte Ed25519 signature of the whole of
// file by the key in publicKeyText (32 bytes as Base64 or as 64 hex digits).
// No key, no signature or a bad one: false.
bool VerifyInstallerSignature(const std::string& file, const std::string& signatureFile,
                              const std::string& publicKeyText);

// Companion part: whether the service's version replaces the local ravlin.apk
// (versionName `local` when it could be inspected). An uninspectable file is
// always replaced; otherwise only by a different, newer version.
bool CompanionNeedsDownload(bool localInspected, const std::string& local, const std::string& service);

// Program part: fetch `service` when it is newer than the running `own` and
// not already staged (`staged` empty or older).
bool ProgramNeedsDownload(const std::string& service, const std::string& own, const std::string& staged);

// A small file (a signature) fetched with one plain HTTP GET into path; at most
// maxBytes, status 200 only. 0, or -1 (the file removed).
int FetchSmallFile(const std::string& url, const std::string& path, std::size_t maxBytes,
                   std::stop_token stop = {});

// Renames from over to; false (from left) when it fails.
bool ReplaceFile(const std::string& from, const std::string& to);
