#pragma once
// The runner page's engine and manager: from the plug-in library
// libQVScriptM.so when it makes both, else the built-in classes.
//
// The interfaces have no release operation. A plug-in may export
// "ReleaseQVScript_Interface" and "ReleaseQVScriptMan_Interface" (each taking
// its object); when both are there, its objects are released through them and
// the library is unloaded when the engines are destroyed. Without them the
// objects and the library stay for the life of the process, since freeing
// memory the plug-in allocated, or unloading code its threads may still run,
// is not safe.
#include <memory>
#include <string>

#include "apitest/qvscript_interfaces.h"

class CReportingScript;
class CQVScriptMan;
class IRunnerMessages;

inline constexpr char kPluginLibrary[] = "libQVScriptM.so";

class CScriptEngines {
  public:
    // Loads the plug-in (the program folder first, then the usual search) or
    // makes the built-in classes; messages and host serve the built-in engine's
    // report (see CReportingScript).
    CScriptEngines(IRunnerMessages* messages, const std::string& reportHost);
    ~CScriptEngines();
    CScriptEngines(const CScriptEngines&) = delete;
    CScriptEngines& operator=(const CScriptEngines&) = delete;

    IQVScript* Engine() const { return m_engine; }
    IQVScriptMan* Manager() const { return m_manager; }
    bool FromPlugin() const { return m_library != nullptr; }
    // The built-in engine, or null when the plug-in's is used.
    CReportingScript* BuiltinEngine() const { return m_ownEngine.get(); }

  private:
    using ReleaseScript = void (*)(IQVScript*);
    using ReleaseMan = void (*)(IQVScriptMan*);

    bool TryPlugin();
    // Drops what a plug-in made and the library, or keeps both when they cannot be released.
    void ReleasePlugin(IQVScript* engine, IQVScriptMan* manager);

    void* m_library = nullptr;
    IQVScript* m_engine = nullptr;
    IQVScriptMan* m_manager = nullptr;
    ReleaseScript m_releaseScript = nullptr;
    ReleaseMan m_releaseMan = nullptr;
    std::unique_ptr<CReportingScript> m_ownEngine;
    std::unique_ptr<CQVScriptMan> m_ownManager;
};
