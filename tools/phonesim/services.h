#pragma once
// The services a host opens on a phone: shell (v1 and v2), exec and sync.
#include <string>

namespace phonesim {

class Phone;
class Stream;

bool IsKnownService(const std::string& service);
void RunService(Phone& phone, Stream& stream, const std::string& service);

}  // namespace phonesim
