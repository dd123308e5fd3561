// libFuzzer target: a hostile start.conf read through the settings and profile
// readers, and a setting written into it and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/profile.h"
#include "foundation/settings.h"
#include "fuzz_support.h"

namespace {

class View : public ISettingView {
  public:
    void SetRoundsText(const std::string& text) override { m_rounds = text; }
    void SetFolderText(const std::string& text) override { m_folder = text; }
    void SetVersionText(const std::string&) override {}
    std::string RoundsText() const override { return m_rounds; }
    std::string FolderText() const override { return m_folder; }

  private:
    std::string m_rounds;
    std::string m_folder;
};

std::string g_path;

void WriteWhole(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietDebugLog();
    g_path = fuzz::WorkDir() + "/start.conf";
    SetSettingsFilePath(g_path);
    return 0;
}

// Every profile read costs a large zeroed buffer, so one input takes one path:
// the first byte chooses which.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    WriteWhole(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            // A value is cut to its buffer, never past it.
            const size_t chars = data[0] / 5;
            const std::string value = GetProfileText("default", "workPath", g_path, chars);
            if (value.size() > chars * 4) __builtin_trap();
            ProfileNumber(ReadSetting("testTimes"));
            break;
        }
        case 1:
            ReadLoginCredentials();
            break;
        case 2: {
            View view;
            InitSetting(view);
            break;
        }
        case 3:
            ServiceHost();
            UpdatePublicKey();
            break;
        default:
            // Whatever else the file holds, a written setting reads back.
            if (WriteSetting("workPath", "/data/apks v2") && ReadSetting("workPath") != "/data/apks v2")
                __builtin_trap();
            if (WriteProfileText("Fuzz Section", "Key", "line1\nline2", g_path) &&
                GetProfileText("fuzz section", "key", g_path) != "line1 line2")
                __builtin_trap();
            break;
    }
    return 0;
}
