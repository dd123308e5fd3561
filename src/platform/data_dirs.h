#pragma once
// The two settings locations, in the order they are tried.
#include <string>
#include <vector>

namespace plat {

// QUORVEL_DATA_DIRS ("first:second") when set; otherwise /var/lib/quorvel/data,
// then ${XDG_DATA_HOME:-$HOME/.local/share}/quorvel/data. Read on every call.
std::vector<std::string> SettingsDirs();

// ${XDG_CONFIG_HOME:-$HOME/.config}/quorvel: per-user private files.
std::string UserConfigDir();

}  // namespace plat
