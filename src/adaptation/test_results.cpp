#include "adaptation/test_results.h"

#include "service/service_request.h"

CTestResults::CTestResults(int slot, const CServiceRequest& request) : m_slot(slot), m_request(request) {}

int CTestResults::CountTestData(int, int, int, const PackageResult&, const std::function<void(int)>&) {
    return -1;
}
int CTestResults::TestResultReport(const std::string&) {
    return -1;
}
int CTestResults::SaveTestResult(const std::string&, int) {
    return -1;
}
int CTestResults::LogZipfileReport(const std::string&) {
    return -1;
}
int CTestResults::GetTestResult(int) {
    return -1;
}
std::string CTestResults::BuildResultRecord(int, int, int, const PackageResult&) {
    return {};
}
std::string CTestResults::StepLogPath(const std::string&, int, int, int, int) {
    return {};
}
std::string CTestResults::CombinedLogPath(const std::string&, const std::string&) {
    return {};
}
std::string CTestResults::CombinedZipPath(const std::string&, const std::string&) {
    return {};
}
bool CTestResults::WriteCombinedLog(const std::string&, int, int, int, const std::string&,
                                    const std::string&) {
    return false;
}
int CTestResults::ZipUploadType(const std::string&) {
    return 0;
}
std::string CTestResults::SavedResultName(int, int, const std::tm&, int) {
    return {};
}
std::string CTestResults::ProgramDir() const {
    return {};
}
