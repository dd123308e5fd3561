/*
 * Gives phones a slot order that lasts across sessions, and tracks whether the phone of each slot
 * is still on adb's list. UseFile loads the remembered serials; Order sorts a discovery by them,
 * appends new ones and has Save rewrite the file when the list changed. Separately, SetSlots fixes
 * one serial per slot and ApplyListing updates the links from later adb answers. One mutex guards
 * both halves; Save does not take it and must be called with it held.
 */
#include "adaptation/device_roster.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "platform/fs.h"

namespace {

constexpr std::size_t kMaxRead = 256 * 1024;
constexpr std::size_t kMaxSerial = 127;  // a DEVICE_STRUCT's deviceId

// Control characters are refused because a serial is stored as one line: an LF inside it would
// read back as two.
bool LooksLikeSerial(std::string_view line) {
    if (line.empty() || line.size() > kMaxSerial) return false;
    return std::none_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace

namespace roster {

const char* LinkText(Link link) {
    switch (link) {
        case Link::kConnected:
            return "已连接";
        case Link::kOffline:
            return "离线";
        case Link::kUnauthorized:
            return "未授权";
        case Link::kGone:
            break;
    }
    return "已断开";
}

Link LinkOfState(std::string_view state) {
    if (state == "device") return Link::kConnected;
    if (state == "unauthorized") return Link::kUnauthorized;
    // Listed but not usable: offline, authorizing, connecting, no permissions, recovery, ...
    return Link::kOffline;
}

}  // namespace roster

std::string SlotOrderFilePath() {
    const std::string folder = SettingsFolder();
    return folder.empty() ? std::string() : folder + "slotorder.dat";
}

void CDeviceRoster::UseFile(const std::string& path) {
    std::lock_guard lock(m_lock);
    // A repeat call with the same path keeps what Order has added since the load. m_loaded lets
    // the first call through even for "", which equals the initial m_path.
    if (m_loaded && path == m_path) return;
    m_path = path;
    m_loaded = true;
    m_remembered.clear();
    std::string text;
    if (path.empty() || !plat::ReadFilePrefix(path, kMaxRead, text)) return;
    m_remembered = ParseFile(text);
    DebugLog("设备槽位顺序: %zu台 (%s)", m_remembered.size(), path.c_str());
}

void CDeviceRoster::Order(std::vector<DEVICE_STRUCT>& devices) {
    std::lock_guard lock(m_lock);
    std::map<std::string, std::size_t> rank;
    // Rank is the position in m_remembered. With A, B remembered and C, B, A discovered, C is
    // appended with rank 2 and the devices come out as A, B, C.
    for (std::size_t i = 0; i < m_remembered.size(); ++i) rank.emplace(m_remembered[i], i);
    bool changed = false;
    for (const DEVICE_STRUCT& d : devices) {
        const std::string serial(d.deviceId, strnlen(d.deviceId, sizeof d.deviceId));
        if (rank.count(serial) != 0 || !LooksLikeSerial(serial)) continue;
        rank.emplace(serial, m_remembered.size());
        m_remembered.push_back(serial);
        changed = true;
    }
    // A serial that cannot be written to the file sorts last, in adb's order.
    auto key = [&rank](const DEVICE_STRUCT& d) {
        auto it = rank.find(std::string(d.deviceId, strnlen(d.deviceId, sizeof d.deviceId)));
        // m_remembered holds no repeats, so rank.size() is one past the last rank, and stable_sort
        // keeps the order among devices sharing it.
        return it == rank.end() ? rank.size() : it->second;
    };
    std::stable_sort(devices.begin(), devices.end(),
                     [&key](const DEVICE_STRUCT& a, const DEVICE_STRUCT& b) { return key(a) < key(b); });
    if (m_remembered.size() > kMaxRemembered) {
        // The phones attached now keep their places; the oldest absent ones go.
        std::set<std::string> present;
        for (const DEVICE_STRUCT& d : devices)
            present.emplace(d.deviceId, strnlen(d.deviceId, sizeof d.deviceId));
        // Removal waits until after the sort because erasing shifts the positions rank refers to.
        // With 258 serials the excess is 2, so the first two absent ones go; if too few are
        // absent, the list stays above the limit.
        std::size_t excess = m_remembered.size() - kMaxRemembered;
        std::erase_if(m_remembered, [&](const std::string& s) {
            if (excess == 0 || present.count(s) != 0) return false;
            --excess;
            return true;
        });
        changed = true;
    }
    if (changed) Save();
}

void CDeviceRoster::Save() {
    if (m_path.empty()) return;
    if (!plat::ReplaceFile(m_path, FormatFile(m_remembered), 0600))
        DebugLog("保存设备槽位顺序失败: %s", m_path.c_str());
}

std::vector<std::string> CDeviceRoster::Remembered() const {
    std::lock_guard lock(m_lock);
    return m_remembered;
}

void CDeviceRoster::SetSlots(std::vector<std::string> serials) {
    std::lock_guard lock(m_lock);
    m_slots = std::move(serials);
    // m_links must keep the length of m_slots, since ApplyListing indexes both with the same slot.
    m_links.assign(m_slots.size(), roster::Link::kConnected);
}

std::vector<std::string> CDeviceRoster::Slots() const {
    std::lock_guard lock(m_lock);
    return m_slots;
}

std::vector<int> CDeviceRoster::ApplyListing(const DeviceListing& listing) {
    std::lock_guard lock(m_lock);
    std::vector<int> changed;
    if (!listing.header) return changed;
    for (std::size_t s = 0; s < m_slots.size(); ++s) {
        // Starting from kGone makes a slot without a matching line count as disconnected. If a
        // serial is listed twice, the later line decides.
        roster::Link link = roster::Link::kGone;
        for (const DeviceListing::Listed& l : listing.listed)
            if (l.serial == m_slots[s]) link = roster::LinkOfState(l.state);
        if (link == m_links[s]) continue;
        m_links[s] = link;
        changed.push_back(static_cast<int>(s));
    }
    return changed;
}

roster::Link CDeviceRoster::LinkOf(int slot) const {
    std::lock_guard lock(m_lock);
    if (slot < 0 || static_cast<std::size_t>(slot) >= m_links.size()) return roster::Link::kGone;
    return m_links[static_cast<std::size_t>(slot)];
}

std::vector<int> CDeviceRoster::PreviousSlots(const std::vector<std::string>& before,
                                              const std::vector<std::string>& after) {
    // Before A, B, C and after B, D gives 1, -1. An empty serial stays -1 even if before holds one
    // too.
    std::vector<int> from(after.size(), -1);
    for (std::size_t n = 0; n < after.size(); ++n) {
        auto it = std::find(before.begin(), before.end(), after[n]);
        if (it != before.end() && !after[n].empty()) from[n] = static_cast<int>(it - before.begin());
    }
    return from;
}

std::string CDeviceRoster::FormatFile(const std::vector<std::string>& serials) {
    std::string text;
    for (const std::string& s : serials) text += s + "\n";
    return text;
}

std::vector<std::string> CDeviceRoster::ParseFile(std::string_view text) {
    std::vector<std::string> serials;
    std::set<std::string_view> seen;
    // Every line is written with its line end: a last line without one was cut short.
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The set holds views into the caller's text, which outlives it; remove_prefix moves only
        // the local view. The first of repeated serials keeps its place.
        if (LooksLikeSerial(line) && seen.insert(line).second) serials.emplace_back(line);
    }
    return serials;
}
