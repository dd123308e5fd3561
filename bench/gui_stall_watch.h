#pragma once
// Shared by the window benches: with the environment variable named at the
// start set, a watcher prints the GUI thread's stack every 50 ms while one
// event delivery takes longer than that, to see what a stall waits for.
namespace benchgui {

// Call on the GUI thread; prefix starts the printed header.
void StartStackWatcher(const char* envName, const char* prefix);

// Marks an event delivery while it lasts; nested deliveries count as the outer one.
class DeliveryMark {
  public:
    DeliveryMark();
    ~DeliveryMark();
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

  private:
    bool m_outer;
};

}  // namespace benchgui
