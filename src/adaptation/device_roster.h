#pragma once
// CDeviceRoster: which phone gets which slot, and whether the phone of each
// slot is still on adb's list. Phones are known by their adb serial. The
// serials in the order they were first seen are kept in a small file, and
// every discovery's list is put in that order, so the same phones get the same
// slots from session to session. Slots stay positions in the device list: with
// a phone missing, the phones after it move up. Safe to call from any thread.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/records.h"
#include "bridge/tool_output.h"

namespace roster {

// A slot's phone as adb lists it.
enum class Link { kConnected, kOffline, kUnauthorized, kGone };
// The device list's 连接状态 text of a link.
const char* LinkText(Link link);
// adb's state word ("device", "offline", ...) as a link.
Link LinkOfState(std::string_view state);

}  // namespace roster

// <settings folder>/slotorder.dat; empty while no settings file is in use.
std::string SlotOrderFilePath();

class CDeviceRoster {
  public:
    // Serials kept at most; beyond that the longest-known absent ones are forgotten.
    static constexpr std::size_t kMaxRemembered = 256;

    // The file of remembered serials ("" keeps them in memory only); read
    // again only when the path changes. A missing file is an empty list.
    void UseFile(const std::string& path);
    // Puts a discovery's phones in slot order: known serials in their
    // remembered order, then new ones in the order given, which are remembered
    // from now on (the file is rewritten when the list changed).
    void Order(std::vector<DEVICE_STRUCT>& devices);
    std::vector<std::string> Remembered() const;

    // The device list was rebuilt with these serials by slot, each connected.
    void SetSlots(std::vector<std::string> serials);
    std::vector<std::string> Slots() const;
    // An "adb devices" answer: the link of every slot's phone; returns the
    // slots whose link changed. An answer without adb's header (adb did not
    // answer) changes nothing.
    std::vector<int> ApplyListing(const DeviceListing& listing);
    // kGone for a slot beyond the list.
    roster::Link LinkOf(int slot) const;

    // For each slot of after, the slot its serial had in before (-1: new).
    static std::vector<int> PreviousSlots(const std::vector<std::string>& before,
                                          const std::vector<std::string>& after);

    // The file: one serial a line (each ended by LF), in slot order. Reading
    // drops lines that cannot be a serial (empty, too long, control
    // characters, a last line without its end) and repeats.
    static std::string FormatFile(const std::vector<std::string>& serials);
    static std::vector<std::string> ParseFile(std::string_view text);

  private:
    void Save();

    mutable std::mutex m_lock;
    std::string m_path;
    bool m_loaded = false;
    std::vector<std::string> m_remembered;
    std::vector<std::string> m_slots;
    std::vector<roster::Link> m_links;
};
