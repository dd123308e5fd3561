#include "adaptation/main_test_phone.h"

#include "adaptation/test_results.h"
#include "bridge/adb_command.h"

std::string MakeGuidText() {
    return {};
}
bool LookupStateCode(int, StateCodeInfo&) {
    return false;
}

CMainTestPhone::CMainTestPhone(WorkerContext context) : m_context(std::move(context)) {}
CMainTestPhone::~CMainTestPhone() = default;
int CMainTestPhone::InitData(int slot, int runMode) {
    m_index = slot;
    m_runMode = runMode;
    return 0;
}
int CMainTestPhone::Working() {
    return 0;
}
int CMainTestPhone::RunRavlinApp(int) {
    return 0;
}
int CMainTestPhone::StartCheckNetTaskData() {
    return -1;
}
void CMainTestPhone::PostStateMsg(int) {}
void CMainTestPhone::PostRavlinStateMsg(int) {}
void CMainTestPhone::RavlinMonkeyReport() {}
int CMainTestPhone::FailLogAndCountResult() {
    return 0;
}
int CMainTestPhone::CountTestData(int, int, int, int) {
    return 0;
}
