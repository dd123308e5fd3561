#include "apitest/runner/script_engines.h"

#include <dlfcn.h>

#include "apitest/runner/qvscript_man.h"
#include "apitest/runner/reporting_script.h"
#include "foundation/debug_log.h"
#include "platform/program_dir.h"

namespace {

using CreateScript = IQVScript* (*)();
using CreateMan = IQVScriptMan* (*)();

void* OpenPlugin() {
    std::string local = plat::ProgramDir() + "/" + kPluginLibrary;
    if (void* h = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    return dlopen(kPluginLibrary, RTLD_NOW | RTLD_LOCAL);
}

template <typename F>
F Symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

CScriptEngines::CScriptEngines(IRunnerMessages* messages, const std::string& reportHost) {
    if (TryPlugin()) return;
    m_ownEngine = std::make_unique<CReportingScript>(messages, reportHost);
    m_ownManager = std::make_unique<CQVScriptMan>();
    m_engine = m_ownEngine.get();
    m_manager = m_ownManager.get();
}

CScriptEngines::~CScriptEngines() {
    // The manager first: its scheduler calls into the engine's listener.
    if (m_library != nullptr) {
        ReleasePlugin(m_engine, m_manager);
    } else {
        m_ownManager.reset();
        m_ownEngine.reset();
    }
}

bool CScriptEngines::TryPlugin() {
    m_library = OpenPlugin();
    if (m_library == nullptr) return false;
    auto createScript = Symbol<CreateScript>(m_library, "CreateQVScript_Interface");
    auto createMan = Symbol<CreateMan>(m_library, "CreateQVScriptMan_Interface");
    m_releaseScript = Symbol<ReleaseScript>(m_library, "ReleaseQVScript_Interface");
    m_releaseMan = Symbol<ReleaseMan>(m_library, "ReleaseQVScriptMan_Interface");
    IQVScript* engine = nullptr;
    IQVScriptMan* manager = nullptr;
    if (createScript != nullptr && createMan != nullptr) {
        engine = createScript();
        manager = createMan();
    }
    if (engine != nullptr && manager != nullptr) {
        m_engine = engine;
        m_manager = manager;
        DebugLog("%s: engine and manager of the plug-in", kPluginLibrary);
        return true;
    }
    DebugLog("%s: incomplete, built-in engine used", kPluginLibrary);
    ReleasePlugin(engine, manager);
    return false;
}

void CScriptEngines::ReleasePlugin(IQVScript* engine, IQVScriptMan* manager) {
    bool made = engine != nullptr || manager != nullptr;
    bool releasable = m_releaseScript != nullptr && m_releaseMan != nullptr;
    if (made && !releasable) {
        // Left alive, with their code, for the life of the process.
        m_library = nullptr;
        return;
    }
    if (manager != nullptr) m_releaseMan(manager);
    if (engine != nullptr) m_releaseScript(engine);
    dlclose(m_library);
    m_library = nullptr;
}
