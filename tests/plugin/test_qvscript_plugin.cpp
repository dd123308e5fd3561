// A minimal engine and manager behind the plug-in factories, to check how the
// runner chooses and releases them. Its engine answers GetMaxThread with 4242.
#include <atomic>

#include "apitest/qvscript_interfaces.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_live{0};

class PluginScript : public IQVScript {
  public:
    PluginScript() { ++g_live; }
    ~PluginScript() override { --g_live; }
    bool SetScriptFile(const char*) override { return false; }
    const char* GetScriptFile() override { return ""; }
    bool ResetScript() override { return true; }
    bool SetScript(const char*) override { return false; }
    void SetAuxFile(const char*) override {}
    const char* GetAuxFile() override { return ""; }
    void SetUserData(int32_t) override {}
    int32_t GetUserData() override { return 0; }
    void SetMaxThread(int32_t) override {}
    int32_t GetMaxThread() override { return 4242; }
    _STime GetStartTime() override { return {}; }
    void SetRunStateNotify(IRunStateNotify*) override {}
    void ShowScript() override {}
    void ShowFlow(int32_t) override {}
    const char* GetFlowDefaultKV(int32_t, const char*) override { return nullptr; }
    void TestControl(int32_t) override {}
    int32_t GetThreadCount() override { return 0; }
    bool RunFlow(int32_t, std::vector<_SUrlRet>&, int64_t&) override { return false; }
    void NotifyLog(int32_t, const char*) override {}
    void NotifyFlowEnd(int32_t, int32_t, int64_t) override {}
    void NotifyCallResult(int32_t, int32_t, const _SUrlRet&) override {}
    void PackAndReport(const char16_t*, const char*) override {}
    bool ReportResult(int32_t, const char*) override { return false; }
    bool UploadLog(const char*, const char*) override { return false; }
};

class PluginMan : public IQVScriptMan {
  public:
    PluginMan() { ++g_live; }
    ~PluginMan() override { --g_live; }
    void SetRunStateNotify(IRunStateNotify*) override {}
    bool FetchScript() override { return false; }
    void DescrambleText(char*, int32_t) override {}
    bool AddScript(const char*, const char*) override { return false; }
    void ResetState() override {}
    void Reserved() override {}
};

}  // namespace

PLUGIN_EXPORT IQVScript* CreateQVScript_Interface() {
    return new PluginScript;
}

#ifdef PLUGIN_WITH_MANAGER
PLUGIN_EXPORT IQVScriptMan* CreateQVScriptMan_Interface() {
#ifdef PLUGIN_MANAGER_NULL
    return nullptr;
#else
    return new PluginMan;
#endif
}
#endif

#ifdef PLUGIN_WITH_RELEASE
PLUGIN_EXPORT void ReleaseQVScript_Interface(IQVScript* p) {
    delete p;
}
PLUGIN_EXPORT void ReleaseQVScriptMan_Interface(IQVScriptMan* p) {
    delete p;
}
#endif

// Objects made and not yet released (for the tests).
PLUGIN_EXPORT int PluginLiveObjects() {
    return g_live;
}
