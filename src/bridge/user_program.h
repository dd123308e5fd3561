#pragma once
// An installed program folder belongs to root and is read-only for the users
// who run it, but the program writes its working folders below its program
// folder. Each user then gets a program folder of their own, prepared from
// the installed one: the working folders, the settings template, the pictures
// and executables linked, the companion package copied (the update check
// replaces it), and adbfile staged with Debian's adb and aapt.
#include <string>

// Called first thing by velmora and velmora-cli. When the folder of the
// running executable is writable and not a packaged one (velmora.installed
// beside the executables) nothing changes; otherwise the user's
// folder (${XDG_DATA_HOME:-$HOME/.local/share}/velmora) is prepared and
// becomes the program folder. Returns the program folder in use; empty when
// the user's folder could not be prepared (the caller says so and ends).
std::string UseUserProgramFolder();

// The preparation itself: installed -> user folder. True when the user folder
// is ready. Existing files of the user (settings, results, logs) are kept.
bool PrepareUserProgramFolder(const std::string& installed, const std::string& user);
