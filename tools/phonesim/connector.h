#pragma once
// Plugs the phones into the adb server: after every start of the server it
// sends host:connect for each phone, the way a USB plug-in makes a phone
// appear, and watches host:track-devices to notice the server going away.
#include <stop_token>
#include <vector>

namespace phonesim {

class Phone;

void RunConnector(const std::vector<Phone*>& phones, int serverPort, std::stop_token stop);

}  // namespace phonesim
