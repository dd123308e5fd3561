#include "bridge/user_program.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "bridge/adbfile.h"
#include "platform/program_dir.h"

namespace fs = std::filesystem;

namespace {

// Points user/name at installed/name unless something is there already.
bool Link(const fs::path& installed, const fs::path& user, const char* name) {
    std::error_code ec;
    const fs::path target = installed / name;
    const fs::path link = user / name;
    if (!fs::exists(target, ec)) return true;  // nothing installed to link
    if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) return true;
    fs::create_symlink(target, link, ec);
    return !ec;
}

bool CopyIfMissing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::exists(to, ec) || !fs::exists(from, ec)) return true;
    fs::create_directories(to.parent_path(), ec);
    return fs::copy_file(from, to, ec) && !ec;
}

std::string UserFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/velmora";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::string(home) + "/.local/share/velmora";
}

}  // namespace

bool PrepareUserProgramFolder(const std::string& installed, const std::string& user) {
    const fs::path from(installed);
    const fs::path to(user);
    std::error_code ec;
    for (const char* dir : {"run", "logfile", "monkeylog", "ravlinlog", "apktemp", "appfile", "data", "tools",
                            "config", "result", "adbfile"}) {
        fs::create_directories(to / dir, ec);
        if (ec) return false;
    }
    // Executables are linked: the version the program reads of itself and the
    // program started for an update stay the installed ones.
    for (const char* name : {"velmora", "velmora-cli", "res"}) {
        if (!Link(from, to, name)) return false;
    }
    if (!CopyIfMissing(from / "data" / "start.conf", to / "data" / "start.conf")) return false;
    if (!CopyIfMissing(from / "ravlin.apk", to / "ravlin.apk")) return false;
    // The per-slot copies are made in adbfile at run time, so it is the
    // user's own, with its tools copied from Debian's.
    if (!fs::exists(to / "adbfile" / "adb", ec) || !fs::exists(to / "adbfile" / "aapt_1", ec)) {
        if (!StageAdbFile(user)) return false;
    }
    return true;
}

std::string UseUserProgramFolder() {
    const std::string installed = plat::ProgramDir();
    // A packaged folder is shared by every user, root included.
    const bool packaged = ::access((installed + "/velmora.installed").c_str(), F_OK) == 0;
    if (installed.empty() || (!packaged && ::access(installed.c_str(), W_OK) == 0)) return installed;
    const std::string user = UserFolder();
    if (user.empty() || !PrepareUserProgramFolder(installed, user)) return {};
    plat::OverrideProgramDir(user);
    return user;
}
