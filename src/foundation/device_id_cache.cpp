#include "foundation/device_id_cache.h"

#include <mutex>

#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/data_dirs.h"
#include "platform/fs.h"

namespace {

constexpr size_t kMaxRead = 100 * 1024;
constexpr size_t kMaxPiece = 127;

std::mutex g_mutex;
std::vector<DEVICE_STRUCT2> g_cache;

std::string Piece(const std::string& text) {
    return std::string(AnsiPrefix(text, kMaxPiece));
}

}  // namespace

std::vector<DEVICE_STRUCT2> GetIMEIBuffer() {
    std::lock_guard lock(g_mutex);
    return g_cache;
}

bool FindCachedIMEI(const std::string& deviceId, std::string& imei) {
    std::lock_guard lock(g_mutex);
    for (const auto& p : g_cache) {
        if (p.deviceId == deviceId) {
            imei = p.imei;
            return true;
        }
    }
    return false;
}

bool AddIMEIPair(const std::string& deviceId, const std::string& imei) {
    std::lock_guard lock(g_mutex);
    for (const auto& p : g_cache) {
        if (p.deviceId == deviceId) return false;
    }
    g_cache.push_back({Piece(deviceId), Piece(imei)});
    return true;
}

void ClearIMEIBuffer() {
    std::lock_guard lock(g_mutex);
    g_cache.clear();
}

std::string IMEICachePath() {
    std::string folder = SettingsFolder();
    return folder.empty() ? std::string() : folder + "tempdata.dat";
}

int ReadIMEIBufferData() {
    ClearIMEIBuffer();
    std::string path = IMEICachePath();
    std::string data;
    if (path.empty() || !plat::ReadFilePrefix(path, kMaxRead + 1, data) || data.empty()) {
        DebugLog("读取设备缓存失败: %s", path.c_str());
        return -1;
    }
    if (data.size() > kMaxRead) {
        data.resize(kMaxRead);
        DebugLog("设备缓存文件超过100KB, 只读取前100KB: %s", path.c_str());
    }
    std::vector<std::string> lines, pieces;
    SplitString(data.c_str(), "\r\n", lines);
    std::vector<DEVICE_STRUCT2> pairs;
    for (const auto& line : lines) {
        SplitString(line.c_str(), ",", pieces);
        if (pieces.size() == 2) pairs.push_back({Piece(pieces[0]), Piece(pieces[1])});
    }
    if (pairs.size() != lines.size())
        DebugLog("设备缓存: 忽略%zu行 (不是两段): %s", lines.size() - pairs.size(), path.c_str());
    std::lock_guard lock(g_mutex);
    g_cache = std::move(pairs);
    return 0;
}

int SaveIMEIBufferData() {
    std::string content;
    for (const auto& p : GetIMEIBuffer()) content += p.deviceId + "," + p.imei + "\n";
    std::string path = IMEICachePath();
    if (path.empty() || !plat::ReplaceFile(path, content, plat::DataFileMode(path))) {
        DebugLog("保存设备缓存失败: %s", path.c_str());
        return -1;
    }
    return 0;
}
