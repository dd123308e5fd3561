#include "bridge/adbfile.h"

#include <sys/stat.h>

#include "foundation/files.h"
#include "platform/fs.h"

bool StageAdbFile(const std::string& programDir, const std::string& adbSource,
                  const std::string& aaptSource) {
    bool ok = CreateDirectories(programDir + "/adbfile/");
    for (const char* folder : {"run", "logfile", "monkeylog", "ravlinlog", "apktemp"}) {
        ok = CreateDirectories(programDir + "/" + folder + "/") && ok;
    }
    struct Copy {
        const std::string& source;
        const char* name;
    };
    for (const Copy& c : {Copy{adbSource, "adb"}, Copy{adbSource, "adb0"}, Copy{adbSource, "adb00"},
                          Copy{aaptSource, "aapt"}, Copy{aaptSource, "aapt_1"}}) {
        std::string target = programDir + "/adbfile/" + c.name;
        ok = plat::CopyFile(c.source, target) && ::chmod(target.c_str(), 0755) == 0 && ok;
    }
    return ok;
}
