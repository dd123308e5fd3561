#pragma once
// The Tordex service's routes: the JSON endpoint, uploads, served files, the
// API-test site's pages and the API stress targets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "faults.h"
#include "http_server.h"
#include "journal.h"
#include "store.h"

namespace tordex {

struct ServiceConfig {
    std::string dir;        // the service's folder: files/, uploads/, tmp/
    std::string publicUrl;  // "http://127.0.0.1:PORT", base of every URL it hands out
    bool testMode = false;  // enables /test/dump and the /fault/ download paths
    std::size_t maxJsonBytes = 1 << 20;
    std::size_t maxBodyBytes = 256u << 20;  // every body, of any kind (--max-body)
};

// Folders below the service's folder; made when missing.
bool PrepareFolders(const std::string& dir);
std::string FilesDir(const std::string& dir);
std::string UploadsDir(const std::string& dir);
std::string TmpDir(const std::string& dir);
// A fresh file name chosen by the service, keeping a short plain extension.
std::string StoredName(const std::string& prefix, const std::string& originalName);
// The last path segment of a client's file name (either separator).
std::string BaseName(const std::string& name);

void InstallRoutes(OneShotServer& server, Store& store, const ServiceConfig& config);
void InstallPages(OneShotServer& server, Store& store, const ServiceConfig& config);
// A script for the API stress test calling the targets below on baseUrl.
std::string ScriptTemplate(const std::string& baseUrl, const std::string& user, const std::string& password);
void InstallApiTargets(OneShotServer& server, Store& store);
// Test mode: faults on demand (/test/faults) and the request record (/test/requests).
void InstallTestAids(OneShotServer& server, Journal& journal, FaultTable& faults);

}  // namespace tordex
