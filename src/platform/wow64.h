#pragma once

namespace plat {

// True when this process is 32-bit code on a 64-bit kernel.
bool IsWow64();

}  // namespace plat
