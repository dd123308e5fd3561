#pragma once
// The two settings locations, in the order they are tried.
#include <string>
#include <vector>

namespace plat {

// QUORVEL_DATA_DIRS ("first:second") when set; otherwise /var/lib/quorvel/data,
// then ${XDG_DATA_HOME:-$HOME/.local/share}/quorvel/data. Read on every call.
std::vector<std::string> SettingsDirs();

// ${XDG_DATA_HOME:-$HOME/.local/share}/quorvel/data, whatever QUORVEL_DATA_DIRS says.
std::string UserSettingsDir();

// ${XDG_CONFIG_HOME:-$HOME/.config}/quorvel: per-user private files.
std::string UserConfigDir();

// Makes dir and its missing parents, each new one private to the user (0700);
// folders already there keep their modes. True when dir is a folder after.
bool MakePrivateDirs(const std::string& dir);
// Takes group and other access away from a folder the user owns (earlier
// versions made the user's own settings folder 0755); anyone else's is left alone.
void MakeOwnDirPrivate(const std::string& dir);
// The mode a data file is written with: that of the file it replaces (an
// administrator's shared folder keeps its own), 0600 for a new one.
unsigned DataFileMode(const std::string& path);

}  // namespace plat
