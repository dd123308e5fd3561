#pragma once
// The API stress test's interfaces. Operations are declared in slot order;
// objects made by a plug-in (libQVScriptM.so) are compiled against this header.
#include <cstdint>
#include <vector>

#include "apitest/qvscript_records.h"

class IRunStateNotify;

// The script engine.
class IQVScript {
  public:
    virtual bool SetScriptFile(const char* path) = 0;
    virtual const char* GetScriptFile() = 0;
    virtual bool ResetScript() = 0;
    virtual bool SetScript(const char* text) = 0;
    virtual void SetAuxFile(const char* path) = 0;
    virtual const char* GetAuxFile() = 0;
    virtual void SetUserData(int32_t data) = 0;
    virtual int32_t GetUserData() = 0;
    virtual void SetMaxThread(int32_t count) = 0;
    virtual int32_t GetMaxThread() = 0;
    virtual _STime GetStartTime() = 0;
    virtual void SetRunStateNotify(IRunStateNotify* notify) = 0;
    virtual void ShowScript() = 0;
    virtual void ShowFlow(int32_t flowId) = 0;
    // The value, or nullptr when the flow has no such default; valid while the script stays loaded.
    virtual const char* GetFlowDefaultKV(int32_t flowIndex, const char* key) = 0;
    virtual void TestControl(int32_t mode) = 0;
    virtual int32_t GetThreadCount() = 0;
    // Runs the flow's steps once; false when the index is not a loaded flow.
    // May throw when a value picked from an answer is not text (the thread counts as failed).
    virtual bool RunFlow(int32_t flowIndex, std::vector<_SUrlRet>& results, int64_t& totalMs) = 0;
    virtual void NotifyLog(int32_t flags, const char* text) = 0;
    virtual void NotifyFlowEnd(int32_t flowId, int32_t status, int64_t totalMs) = 0;
    virtual void NotifyCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) = 0;
    virtual void PackAndReport(const char16_t* resultFile, const char* token) = 0;
    virtual bool ReportResult(int32_t flowIndex, const char* token) = 0;
    virtual bool UploadLog(const char* token, const char* archivePath) = 0;
    virtual ~IQVScript() = default;
};

// The script manager: queues scripts and starts them at their start times.
class IQVScriptMan {
  public:
    virtual void SetRunStateNotify(IRunStateNotify* notify) = 0;
    virtual bool FetchScript() = 0;
    virtual void DescrambleText(char* text, int32_t length) = 0;
    virtual bool AddScript(const char* path, const char* text) = 0;
    virtual void ResetState() = 0;
    virtual void Reserved() = 0;
    virtual ~IQVScriptMan() = default;
};

// The runner page's listener. OnThreadEnd and OnCallResult arrive on worker threads, many at once.
class IRunStateNotify {
  public:
    virtual void OnLog(int32_t flags, const char* text) = 0;
    virtual void OnShowFlow(const _SFlow& flow) = 0;
    virtual void OnShowStep(const _SStep& step) = 0;
    virtual void OnShowKeyValue(const _SKeyValue& pair) = 0;
    virtual void OnThreadEnd(int32_t flowId, int32_t status, int64_t totalMs) = 0;
    virtual void OnCallResult(int32_t flowId, int32_t threadIndex, const _SUrlRet& result) = 0;
    virtual bool OnLoadScript(const char* path, const char* text) = 0;
    virtual bool OnTestControl(int32_t mode) = 0;
    virtual ~IRunStateNotify() = default;
};

// The embedded web view's listener.
class IHtmlBrowerNotify {
  public:
    virtual ~IHtmlBrowerNotify() = default;
    // 1 lets the navigation go on; anything else cancels it.
    virtual int32_t OnBeforeNavigate(const char* address, const char* query) = 0;
};

// OnLog flags.
enum : int32_t { kLogRunLog = 2, kLogStatusLine = 4 };
