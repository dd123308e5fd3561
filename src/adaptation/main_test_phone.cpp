/*
 * Tests a queue of packages on one phone slot and reports what came of it. InitData must come
 * first, as it creates the adb tools and result store that Working uses; RunRavlinApp calls it
 * itself and prepares the companion app. Working takes one package per pass, local plan before
 * network tasks, runs its rounds through RunRound, then sends counts, logs and reports. The rounds
 * share m_rounds, which RunRound fills by round index and the reports read later, and m_guid,
 * which names the package's files. Progress leaves as events through Post, and a stop request is
 * checked between the steps.
 */
#include "adaptation/main_test_phone.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "adaptation/evidence.h"
#include "adaptation/ravlin_report.h"
#include "adaptation/result_journal.h"
#include "adaptation/test_results.h"
#include "bridge/adb_command.h"
#include "bridge/companion_app.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "foundation/zip_archive.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace {

// A fixed char field that may lack its NUL.
std::string FieldText(const char* field, std::size_t size) {
    // A field filled to its last byte has no NUL; strnlen then gives size, so the copy ends at the
    // field's edge.
    return std::string(field, strnlen(field, size));
}
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    // N comes from the array's type, so a caller cannot pass a wrong length; a plain pointer does
    // not match this overload.
    return FieldText(field, N);
}

// Ties a code to what its message shows. Codes may have gaps: 19 and 45 have no row, and
// LookupStateCode answers false for them.
struct CodeRow {
    int code;
    StateCodeInfo info;
};

// msgType, column and text of every code a worker posts.
constexpr CodeRow kCodes[] = {
    {10, {0, 2, "执行中"}},
    {11, {0, 2, "执行完毕"}},
    {12, {1, 0, ""}},
    {13, {1, 5, ""}},
    {14, {1, 6, ""}},
    {15, {1, 7, "执行中"}},
    {16, {1, 7, "安装成功"}},
    {17, {1, 7, "安装失败"}},
    {18, {1, 8, "执行中"}},
    {20, {1, 8, "运行成功"}},
    {21, {1, 8, "运行失败"}},
    {22, {1, 9, "执行中"}},
    {23, {1, 9, "卸载成功"}},
    {24, {1, 9, "卸载失败"}},
    {25, {1, 10, "整理测试数据"}},
    {26, {1, 10, "统计测试数据"}},
    {27, {1, 10, "统计成功"}},
    {28, {1, 10, "统计失败"}},
    {29, {2, 0, "全部测试完毕"}},
    {30, {3, 0, ""}},
    {31, {4, 5, ""}},
    {32, {1, 7, "Ravlin安装执行中"}},
    {33, {1, 7, "安装失败"}},
    {34, {1, 7, "安装成功"}},
    {35, {1, 8, "Ravlin启动中"}},
    {36, {1, 8, "Ravlin启动成功"}},
    {37, {1, 8, "Ravlin启动失败"}},
    {38, {2, 0, ""}},
    {39, {1, 8, "monkey启动中"}},
    {40, {1, 8, "monkey启动成功"}},
    {41, {1, 8, "monkey启动失败"}},
    {42, {1, 10, "整理测试数据"}},
    {43, {1, 10, "整理测试数据"}},
    {44, {1, 10, "统计测试数据"}},
    {46, {1, 10, "统计完毕"}},
    {47, {5, 5, "此设备无任务"}},
    {48, {6, 5, "领取任务失败"}},
};

// Keeps the low eight bits: 255 stays 255, 256 becomes 0. Slots, rows and rounds therefore stay
// distinct in a record only from 0 to 255.
std::uint8_t Byte(int value) {
    return static_cast<std::uint8_t>(value);
}

}  // namespace

// Gives a random version 4 GUID as 36 upper-case characters without braces. The engine is
// thread_local and seeded once per thread, so workers need no lock and do not share a sequence.
std::string MakeGuidText() {
    static thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uint8_t bytes[16];
    // Two 64-bit draws fill the 16 bytes, at offsets 0 and 8. The machine's byte order does not
    // matter, since the bytes are random anyway.
    for (int i = 0; i < 16; i += 8) {
        std::uint64_t word = engine();
        std::memcpy(bytes + i, &word, 8);
    }
    // The first fields are put together high byte first, so the text shows the bytes in array
    // order: 12 34 AB CD prints as 1234ABCD.
    const std::uint32_t data1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
                                static_cast<std::uint32_t>(bytes[1]) << 16 |
                                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
    const unsigned data2 = static_cast<unsigned>(bytes[4]) << 8 | bytes[5];
    // Version 4 in the third field, the RFC 4122 variant in the first byte of the fourth.
    const unsigned data3 = ((static_cast<unsigned>(bytes[6]) << 8 | bytes[7]) & 0x0FFFu) | 0x4000u;
    // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF, 0x00 becomes 0x80. The
    // fourth group thus starts with 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3Fu) | 0x80u);
    char text[64];
    std::snprintf(text, sizeof text, "%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1,
                  data2, data3, bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return text;
}

// Searches the table from the top. info is written only on a hit, so after false the caller still
// has the values it came with.
bool LookupStateCode(int code, StateCodeInfo& info) {
    for (const CodeRow& row : kCodes) {
        if (row.code == code) {
            info = row.info;
            return true;
        }
    }
    return false;
}

// The :: picks the global client, whose host the worker's own client is built on; without it the
// name would mean the member being constructed.
CMainTestPhone::CMainTestPhone(WorkerContext context)
    : m_context(std::move(context)), m_httpReq(::m_httpReq.ServiceHost()) {}

// Defined here, where the classes behind the members set by make_unique are fully declared, which
// deleting them needs.
CMainTestPhone::~CMainTestPhone() = default;

// Sleeps but ends early on a stop. Callers take false as the order to leave at once, so its result
// must not be dropped.
bool CMainTestPhone::Wait(std::int64_t ms) const {
    return plat::SleepMs(ms, m_context.stop);
}

// Builds the slot's tools from the worker context. A slot outside the device list is no error
// here: the device record keeps its initial state and the result is still 0.
int CMainTestPhone::InitData(int slot, int runMode) {
    m_index = slot;
    m_runMode = runMode;
    m_pAdb = std::make_unique<AdbCommand>();
    m_pAdb->SetStopToken(m_context.stop);
    const DeviceList& list = TheDeviceList();
    if (slot >= 0 && static_cast<std::size_t>(slot) < list.devices.size())
        m_pAdb->device = list.devices[static_cast<std::size_t>(slot)];
    // Slots count from 0, device numbers from 1: slot 0 is device 1.
    m_pAdb->deviceNo = slot + 1;

    m_testTimes = m_context.settings.testTimes;
    m_spaceTime = m_context.settings.spaceTime;
    m_runTime = m_context.settings.runTime;
    m_pAdb->installWaitSeconds = m_context.settings.waitInstall;

    m_results = std::make_unique<CTestResults>(slot, m_httpReq);
    m_results->SetStopToken(m_context.stop);
    // A null m_evidence is how the rest of the class knows that evidence is off. The keeper holds
    // a reference to *m_pAdb, so it is made after it and must not be used once that object is
    // gone.
    if (m_context.evidence) {
        m_evidence = std::make_unique<CEvidenceKeeper>(*m_pAdb, m_context.stop);
        m_pAdb->startWait = true;
    }
    DebugLog("init MainTestPhone data OK!   %d", slot);
    return 0;
}

// ---------------------------------------------------------------- posting

void CMainTestPhone::Post(int message, int code, const char* text) {
    // Builds the record from the code's table row and the worker's current slot, task kind, row
    // and round. Those members must be set before a code is posted, as the record takes them as
    // they are at that moment.
    StateCodeInfo info;
    LookupStateCode(code, info);
    auto record = std::make_unique<ThreadMsg>();
    std::memset(record.get(), 0, sizeof(ThreadMsg));
    record->slot = Byte(m_index);
    record->taskKind = Byte(m_taskKind);
    record->msgType = Byte(info.msgType);
    record->taskRow = Byte(m_taskRow);
    record->round = Byte(m_round);
    // Code 12 names the package of a network task. Its table row has neither a useful column nor a
    // text, so the column is the position in the task list and the text the product title.
    if (code == 12) {
        record->column = Byte(m_netNext);
        SetField(record->text, m_pkgTitle);  // already in the code page
    } else {
        record->column = Byte(info.column);
        // A text from the caller replaces the table's while the column stays: code 20 with "运行失败"
        // still goes to column 8. These texts are UTF-8 and need converting, unlike the title
        // above.
        SetField(record->text, Utf8ToAnsi(text != nullptr ? text : info.text));
    }
    DebugLog("%d: PostMessage :%d ", m_index, code);
    // Without a sink the record is simply freed; the log line above has been written by then.
    if (m_context.sink == nullptr) return;
    PageEvent event;
    event.message = message;
    event.wParam = code;
    event.threadMsg = std::move(record);
    event.generation = m_context.generation;
    m_context.sink->PostPageEvent(std::move(event));
}

void CMainTestPhone::PostStateMsg(int code) {
    Post(msg::kThreadState, code);
}
void CMainTestPhone::PostStateMsg(int code, const char* text) {
    Post(msg::kThreadState, code, text);
}
// Uses the same code table as PostStateMsg; only the message id differs, so a code has the same
// column and text on both ways.
void CMainTestPhone::PostRavlinStateMsg(int code) {
    Post(msg::kRavlinState, code);
}

// ---------------------------------------------------------------- the plan

int CMainTestPhone::StartCheckNetTaskData() {
    // Rebuilds the list of this phone's queue entries from nothing and answers 0 when there is at
    // least one, else -1. m_netNext is left alone, so a repeated call keeps the worker's place in
    // the list.
    DebugLog("%d----StartCheckNetTaskData()---start", m_index);
    m_deviceId.clear();
    m_netTaskNum = 0;
    m_netTaskIdx.clear();
    if (m_pAdb) m_deviceId = FieldText(m_pAdb->device.imei);
    // A phone without an id gets no tasks; otherwise it would match queue entries whose own device
    // id is empty.
    if (m_context.netQueue == nullptr || m_deviceId.empty()) return -1;
    for (const QueuedNetTask& entry : *m_context.netQueue) {
        if (entry.deviceId != m_deviceId) continue;
        // Keeps the entry's index value and not its place in the queue; FindQueued turns it back
        // into an entry when its turn comes.
        m_netTaskIdx.push_back(entry.index);
        ++m_netTaskNum;
        DebugLog("%d----StartCheckNetTaskData()--找到对应的任务---", m_index);
    }
    return m_netTaskNum > 0 ? 0 : -1;
}

namespace {

// The pointer goes into the queue itself, so it holds only while the queue's entries stay where
// they are. Null means no queue or no entry with that index.
const QueuedNetTask* FindQueued(const NetTaskQueue* queue, int index) {
    if (queue == nullptr) return nullptr;
    for (const QueuedNetTask& entry : *queue) {
        if (entry.index == index) return &entry;
    }
    return nullptr;
}

}  // namespace

// Reads the task's own round count. "5" and "5x" give 5, since strtol stops at the first character
// that is no digit; "", "abc", "0" and "-3" give the fallback.
int NetTaskRounds(const NetTask& task, int fallback) {
    const std::string text = FieldText(task.runNumber);
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || value <= 0 || value > INT_MAX) return fallback;
    return static_cast<int>(value);
}

// ---------------------------------------------------------------- the main loop

int CMainTestPhone::Working() {
    DebugLog("CMainTestPhone::Working() start...... clear m_currentApkInfo list %d", m_index);
    m_currentApkInfo.clear();
    m_ravlinCur = RavlinInstallRecord{};
    // This path installs no companion app itself. The record handed in by the context is what both
    // final reports quote as the companion's install result.
    m_ravlinSaved = m_context.ravlinSaved;
    m_ravlinCur = m_ravlinSaved;
    const int result = WorkPasses();
    // A stopped worker returns only when nothing it started runs any more,
    // so no tool of the slot writes into the program folder after the stop.
    if (Stopped()) m_pAdb->EndTools();
    return result;
}

int CMainTestPhone::WorkPasses() {
    // The call stands first in the condition, so the task list is built in either mode. In mode 0
    // a phone without a network task ends here, before the local plan is looked at.
    if (StartCheckNetTaskData() == -1 && m_runMode == 0) {
        DebugLog("%d -----没有对应的网络任务 ，通知对应的设备后就可以结束线程", m_index);
        PostStateMsg(47);
        return 0;
    }
    // Each pass tests one package or skips one queue entry. The usual way out is the break once
    // both lists are used up; 128 passes is the upper limit.
    for (int pass = 0; pass < 128; ++pass) {
        if (Stopped()) return 0;
        // Mode 1 reads the queue again on each pass, so entries added since the last package are
        // found.
        if (m_runMode == 1) StartCheckNetTaskData();
        DebugLog("%d: start taskNumber:%d", pass + 1, m_index);
        m_netNum = m_netTaskNum;
        m_localNum = m_context.localPlan != nullptr ? static_cast<int>(m_context.localPlan->size()) : 0;
        m_taskCount = m_netNum + m_localNum;
        DebugLog("获取网络和本地任务：%d-----%d------%d", m_netNum, m_localNum, m_taskCount);

        const QueuedNetTask* netEntry = nullptr;
        // Local packages go first. With two local and three network tasks, passes 1 and 2 take the
        // local ones and passes 3 to 5 the network ones.
        if (m_localNum > 0 && m_localNext < m_localNum) {
            DebugLog("先执行本地任务--------start");
            const LocalTestPlan& plan = *m_context.localPlan;
            const auto i = static_cast<std::size_t>(m_localNext);
            m_pAdb->apkInfo = plan.apps[i];
            // The path and hash lists may be shorter than the list of apps; a missing entry
            // becomes an empty value instead of a read past the end.
            m_apkPath = i < plan.paths.size() ? plan.paths[i] : std::u16string();
            m_sha1 = i < plan.sha1.size() ? plan.sha1[i] : std::string();
            m_taskKind = 0;
            m_taskRow = m_localNext;
            m_taskId.clear();
            DebugLog("先执行本地任务--------end");
        } else if (m_netNum < 1 || m_netNext >= m_netNum) {
            DebugLog("本地和网络都执行完毕----break");
            break;
        } else {
            m_netCur = m_netTaskIdx[static_cast<std::size_t>(m_netNext)];
            DebugLog("后执行网络任务--------start");
            netEntry = FindQueued(m_context.netQueue, m_netCur);
            if (netEntry == nullptr) {  // the queue changed under us: nothing to test
                ++m_netNext;
                continue;
            }
            m_pAdb->apkInfo = netEntry->apkInfo;
            m_apkPath = netEntry->path;
            m_sha1 = netEntry->sha1;
            m_taskKind = 1;
            m_pkgTitle = FieldText(netEntry->task.product_title);
            DebugLog("线程 ：%d 测试包名：%s ", m_index, m_pkgTitle.c_str());
            // Read again for each task and not once per run, so the claim and the later submit use
            // the login data as it stands now.
            m_token = GetLoginData().token;
            m_taskId = FieldText(netEntry->task.task_id);
            m_taskRow = m_netCur;
            DebugLog("后执行网络任务--------end");
        }

        DebugLog("计算SHA1 :%s ", m_sha1.c_str());
        DebugLog("%d: get apk name", m_index);
        m_apkName = FieldText(m_pAdb->apkInfo.apkName);
        m_currentApkInfo.push_back(m_pAdb->apkInfo);
        PostStateMsg(10);

        // The service must accept the claim before anything is tested. If it does not, the row is
        // closed with 11 and 48, and the task is passed over without rounds, reports or a submit.
        if (m_taskKind == 1 && m_httpReq.ReceiveTask(m_token, m_taskId, m_deviceId) != 0) {
            PostStateMsg(11);
            PostStateMsg(48);
            ++m_netNext;
            continue;
        }
        if (Stopped()) return 0;

        // One GUID covers all rounds of a package. Files of a single round add "_" and the round
        // number from 1; both zips and both reports carry the GUID too.
        m_guid = MakeGuidText();
        DebugLog("生成guid操作---当前包的第一次测试 guid:   %s", m_guid.c_str());
        // A network task's round count wins over the setting: "5" with a setting of 3 gives five
        // rounds, an unreadable count gives 3. netEntry is null for local packages.
        m_testTimes = netEntry != nullptr ? NetTaskRounds(netEntry->task, m_context.settings.testTimes)
                                          : m_context.settings.testTimes;
        // RunRound writes to the per-round lists by index without a check, so they are set up for
        // m_testTimes rounds before the first one.
        m_rounds.Reset(m_testTimes);
        if (m_evidence) m_evidence->BeginPackage(m_guid, FieldText(m_pAdb->apkInfo.packageName), m_testTimes);
        int installOK = 0, runOK = 0, uninstallOK = 0;
        for (int r = 0; r < m_testTimes; ++r) {
            // False means the worker was stopped, not that a stage failed. The rounds so far are
            // still handed on, but counts and reports are left out.
            if (!RunRound(pass, r, installOK, runOK, uninstallOK)) {
                NotifyRounds();
                return 0;
            }
        }
        NotifyRounds();

        CountTestData(runOK, installOK, uninstallOK, pass);
        if (Stopped()) return 0;
        RavlinMonkeyReport();
        if (Stopped()) return 0;
        PostStateMsg(11);

        // The cursors move only once the package's tests and reports are through, so a stop before
        // this point does not count the package as done.
        if (m_taskKind == 0) {
            ++m_localNext;
        } else {
            DebugLog("上传任务---上传任务");
            // Only an accepted submit posts 31, but the cursor moves on either way, so a refused
            // submit does not start the same task again.
            if (m_httpReq.SubmitTask(m_token, m_taskId, m_deviceId) == 0) {
                PostStateMsg(31);
                DebugLog("NET_TASK_TEST_OK    OK");
            }
            ++m_netNext;
            DebugLog("上传任务---结束");
        }
    }
    if (Stopped()) return 0;
    DebugLog("测试完成---线程中 ");
    m_pAdb->DeleteOneAdbFile(m_index);
    PostStateMsg(29);
    PostStateMsg(30);
    DebugLog("测试完成---执行完毕--------------- ");
    return 0;
}

// Runs one round: remove the package, install, start, companion app, monkey, dwell, uninstall. A
// failed stage is recorded in m_rounds and still gives true, so the next round follows; false
// comes only from a stop or a wait cut short. The three counters belong to the caller and add up
// over the package's rounds.
bool CMainTestPhone::RunRound(int pass, int r, int& installOK, int& runOK, int& uninstallOK) {
    const auto i = static_cast<std::size_t>(r);
    PostStateMsg(m_taskKind == 1 ? 12 : 13);
    DebugLog("%d: start testTimes : %d ", m_index, r + 1);
    m_round = r;
    DebugLog("%d: 安装......", m_index);
    PostStateMsg(14);
    PostStateMsg(15);

    m_pAdb->SetTestIndex(m_index + 1, pass + 1, r + 1);
    std::string output;
    // With an empty path InstallApk uninstalls. This clears away a copy left on the phone, so the
    // round tests a fresh install; its answer is ignored, as the package need not be there.
    m_pAdb->InstallApk(u"", output);
    if (Stopped()) return false;
    // Step 1 starts after the clean-up, so its log covers the install alone. StartLog takes the
    // slot from 1, StopLog from 0.
    m_pAdb->StartLog(m_index + 1, pass + 1, r + 1, 1);
    m_rounds.installRet[i] = m_pAdb->InstallApk(m_apkPath, output);
    if (Stopped()) return false;
    auto& stages = m_rounds.outcomes[i];
    stages[outcome::kInstall] = outcome::ClassifyInstall(m_rounds.installRet[i], output);

    if (m_rounds.installRet[i] != 0) {
        DebugLog("%d: 安装失败", m_index);
        PostStateMsg(17);
        m_rounds.installOut[i] = output;
        // No step log is given, so the failure is cut from the installer's answer.
        if (m_evidence) m_evidence->StageFailed(r, kEvInstall, output, "");
        if (!Wait(1000)) return false;
        m_pAdb->StopLog(m_index, -1, 1);
        // Removes what a failed install may have left. The round ends here: start, monkey and the
        // counted uninstall are not reached.
        m_pAdb->InstallApk(u"", output);
        return Wait(2000);
    }

    PostStateMsg(16);
    m_pAdb->StopLog(m_index, 0, 1);
    ++installOK;
    DebugLog("%d: 第%d次安装", m_index, installOK);
    PostStateMsg(18);
    // Step 2 stays open over the start, the companion app, monkey and the dwell, which is why the
    // evidence of all three stages is cut from this one log.
    m_pAdb->StartLog(m_index + 1, pass + 1, r + 1, 2);
    m_rounds.runRet[i] = m_pAdb->StartApp2(output);
    if (Stopped()) return false;
    // Comes before the result is looked at, so the start's answer is kept for failed starts as
    // well.
    if (m_evidence) m_evidence->StartAnswered(r, m_pAdb->startAnswer);
    if (m_rounds.runRet[i] != 0) {
        DebugLog("%d : 启动失败", m_index);
        m_rounds.runOut[i] = output;
        // Must run before StartCrash, which looks for the failure this call has just kept.
        if (m_evidence) m_evidence->StageFailed(r, kEvStart, output, StepLogPath(pass, r, 2));
        const outcome::StageOutcome crash = StartCrash(r);
        stages[outcome::kStart] = outcome::ClassifyStart(m_rounds.runRet[i], output, crash.kind, crash.cause);
        PostStateMsg(21);
        if (!Wait(1000)) return false;
        // The flow goes on to the uninstall below, since the package is installed although it did
        // not start.
        m_pAdb->StopLog(m_index, -1, 2);
    } else {
        ++runOK;
        stages[outcome::kStart] = {outcome::Kind::Passed, ""};
        PostStateMsg(35);
        m_rounds.ravlinRunRet[i] = m_pAdb->StartRavlinWithData(r, output);
        m_rounds.ravlinRunOut[i] = output;
        if (Stopped()) return false;
        stages[outcome::kCompanion] = outcome::ClassifyCompanion(m_rounds.ravlinRunRet[i], output);
        // A companion failure is only recorded; monkey runs all the same.
        if (m_evidence && m_rounds.ravlinRunRet[i] != 0)
            m_evidence->StageFailed(r, kEvCompanion, output, StepLogPath(pass, r, 2));
        PostStateMsg(m_rounds.ravlinRunRet[i] != 0 ? 37 : 36);
        PostStateMsg(39);
        // This result tells only whether monkey got going. How the run went is read from its log
        // once it has ended.
        m_rounds.monkeyRet[i] = m_pAdb->StartMonkey(m_guid, r);
        if (Stopped()) return false;
        // Monkey's failure is taken when it comes: at its start, else after the dwell.
        if (m_evidence && m_rounds.monkeyRet[i] != 0)
            m_evidence->MonkeyChecked(r, m_rounds.monkeyRet[i], MonkeyLogPath(r), StepLogPath(pass, r, 2));
        PostStateMsg(m_rounds.monkeyRet[i] != 0 ? 41 : 40);
        // Sets column 8 back to "执行中" for the dwell, over the monkey start text shown in the same
        // column.
        PostStateMsg(18);
        DebugLog("%d : 第%d次运行", m_index, runOK);
        // m_runTime is in seconds: 60 gives 60000 ms. It is widened before the multiplication, so
        // a large setting does not overflow an int.
        if (!Wait(static_cast<std::int64_t>(m_runTime) * 1000)) return false;
        if (m_evidence && m_rounds.monkeyRet[i] == 0)
            m_evidence->MonkeyChecked(r, 0, MonkeyLogPath(r), StepLogPath(pass, r, 2));
        // "运行成功" only when monkey has met no crash, ANR or abort so far.
        const bool failed = outcome::StateOf(MonkeyOutcome(r).kind) == outcome::RoundState::Failed;
        // The code stays 20 in both cases; a failed run differs only in its text, and nullptr
        // takes "运行成功" from the table.
        PostStateMsg(20, failed ? "运行失败" : nullptr);
        m_pAdb->StopLog(m_index, 0, 2);
    }

    // Reached after a failed start too. It must come before the final reading of the monkey log
    // and before the uninstall.
    m_pAdb->StopMonkeyAndRavlin();
    if (Stopped()) return false;
    // Monkey is over now: its log says how the run went (its start check only saw it start).
    if (m_rounds.runRet[i] == 0) stages[outcome::kMonkey] = MonkeyOutcome(r);
    // Stands between the end of monkey and the uninstall, because the package's memory can only be
    // read while it is still on the phone.
    if (m_evidence && m_rounds.runRet[i] == 0) m_evidence->ReadMemory(r);
    PostStateMsg(22);
    m_pAdb->StartLog(m_index + 1, pass + 1, r + 1, 3);
    m_rounds.uninstallRet[i] = m_pAdb->InstallApk(u"", output);
    if (Stopped()) return false;
    stages[outcome::kUninstall] = outcome::ClassifyUninstall(m_rounds.uninstallRet[i], output);
    // Takes the whole round's outcomes, so it has to follow the last stage to be classified.
    outcome::PhoneGoneEarlier(stages);
    if (m_rounds.uninstallRet[i] != 0) {
        DebugLog("%d :卸载失败", m_index);
        m_rounds.uninstallOut[i] = output;
        PostStateMsg(24);
        if (!Wait(1000)) return false;
        m_pAdb->StopLog(m_index, -1, 3);
        // One more try, so the next round does not meet the old copy. Its answer is not recorded:
        // the round keeps the first uninstall's result and is not counted in uninstallOK.
        m_pAdb->InstallApk(u"", output);
        return Wait(2000);
    }
    PostStateMsg(23);
    if (!Wait(1000)) return false;
    m_pAdb->StopLog(m_index, 0, 3);
    ++uninstallOK;
    DebugLog("%d: 第%d次卸载", m_index, uninstallOK);
    // The pause between rounds, in seconds, applies after a clean uninstall; the failure paths
    // wait two seconds instead.
    return Wait(static_cast<std::int64_t>(m_spaceTime) * 1000);
}

// Slot 0, pass 0, round 1, step 2 gives "logfile/1_1_2_2.txt". The numbers are the ones passed to
// StartLog, so a change to either must be made to both.
std::string CMainTestPhone::StepLogPath(int pass, int round, int step) const {
    char name[96];
    std::snprintf(name, sizeof name, "logfile/%d_%d_%d_%d.txt", m_index + 1, pass + 1, round + 1, step);
    return m_pAdb->WorkFile(name);
}

// Round 0 is "<guid>_1.log". RavlinMonkeyReport puts the same name together by itself when it
// collects the logs, so the two must agree.
std::string CMainTestPhone::MonkeyLogPath(int round) const {
    return m_pAdb->WorkFile("monkeylog/" + m_guid + "_" + std::to_string(round + 1) + ".log");
}

// The evidence is copied into m_rounds first, so the observer and the event both carry it. The
// observer is called directly on this thread; the event gets a record of its own, because m_rounds
// is reset for the next package. After a stop it holds the rounds reached so far.
void CMainTestPhone::NotifyRounds() {
    if (m_evidence) m_rounds.evidence = m_evidence->Evidence();
    if (m_context.roundsObserver != nullptr)
        m_context.roundsObserver->OnPackageRounds(m_index, m_taskKind, m_taskRow, m_rounds);
    if (m_context.sink == nullptr) return;
    auto record = std::make_shared<PackageOutcomeMsg>();
    record->slot = m_index;
    record->taskKind = m_taskKind;
    record->taskRow = m_taskRow;
    record->rounds = m_rounds;
    PageEvent event;
    event.message = msg::kPackageRounds;
    event.packageRounds = std::move(record);
    event.generation = m_context.generation;
    m_context.sink->PostPageEvent(std::move(event));
}

outcome::StageOutcome CMainTestPhone::MonkeyOutcome(int round) const {
    // A monkey log is some hundred kilobytes; its tail and crash blocks are what count.
    std::string log;
    // Reads at most 8 MiB (8 << 20 bytes). The result is not checked, so a log that gave no text
    // is classified as an empty one.
    plat::ReadFilePrefix(MonkeyLogPath(round), 8u << 20, log);
    outcome::StageOutcome o = outcome::ClassifyMonkey(outcome::ParseMonkeyLog(log), bridge::kMonkeyEvents);
    // Logs the last 160 bytes at most: 1000 bytes start at 840, 100 bytes at 0. The size test
    // keeps the unsigned subtraction from wrapping.
    if (o.kind != outcome::Kind::Passed)
        DebugLog("%d: monkey %s (%zu bytes, ends: %s)", m_index, outcome::KindName(o.kind), log.size(),
                 log.substr(log.size() > 160 ? log.size() - 160 : 0).c_str());
    return o;
}

// Looks through the kept failures from the newest back for this round's start failure. Without
// evidence, a match, a known crash kind or a cause it gives an empty outcome, and ClassifyStart
// has only the start's own answer to go by.
outcome::StageOutcome CMainTestPhone::StartCrash(int round) const {
    if (!m_evidence) return {};
    const auto& failures = m_evidence->Evidence().failures;
    for (auto it = failures.rbegin(); it != failures.rend(); ++it) {
        if (it->round != round || it->stage != kEvStart) continue;
        const evidence::Failure& f = it->failure;
        outcome::Kind kind = f.kind == evidence::FailureKind::JavaCrash     ? outcome::Kind::JavaCrash
                             : f.kind == evidence::FailureKind::Anr         ? outcome::Kind::Anr
                             : f.kind == evidence::FailureKind::NativeCrash ? outcome::Kind::NativeCrash
                                                                            : outcome::Kind::None;
        if (kind == outcome::Kind::None || f.cause.empty()) return {};
        // Joins the two as "cause: message", or gives the cause alone when there is no message.
        return {kind, f.message.empty() ? f.cause : f.cause + ": " + f.message};
    }
    return {};
}

// The order here is run, install, uninstall, while RunRound takes install, run, uninstall. All are
// ints, so the compiler would not notice a swap.
int CMainTestPhone::CountTestData(int runOK, int installOK, int uninstallOK, int pass) {
    PackageResult pkg;
    pkg.pass = pass;
    pkg.rounds = m_testTimes;
    pkg.guid = m_guid;
    if (pass >= 0 && static_cast<std::size_t>(pass) < m_currentApkInfo.size())
        pkg.app = m_currentApkInfo[static_cast<std::size_t>(pass)];
    pkg.sha1 = m_sha1;
    pkg.device = m_pAdb->device;
    // "0" is the task id of a local package.
    pkg.taskId = m_taskKind == 1 && !m_taskId.empty() ? m_taskId : "0";
    pkg.uid = GetLoginData().uid;
    // The callback lets the result store report its progress under this worker's slot, row and
    // round.
    return m_results->CountTestData(runOK, installOK, uninstallOK, pkg,
                                    [this](int code) { PostStateMsg(code); });
}

// ---------------------------------------------------------------- companion app and monkey

void CMainTestPhone::RavlinMonkeyReport() {
    // Fetches the companion's logs, packs and uploads both kinds of log, then sends the two
    // reports. A stop between the steps leaves the rest undone, and code 46 is posted only at the
    // end.
    const std::string dir = GetWorkPath();
    const int rounds = m_rounds.Rounds();
    PostStateMsg(42);
    std::vector<bool> missing(static_cast<std::size_t>(rounds), false);
    std::vector<std::string> pullOut(static_cast<std::size_t>(rounds));
    std::string logFail;
    for (int r = 0; r < rounds; ++r) {
        const auto i = static_cast<std::size_t>(r);
        const std::string target = dir + "/ravlinlog/" + m_guid + "_" + std::to_string(r + 1) + ".csv";
        m_pAdb->PullRavlinLog(m_guid, r, pullOut[i]);
        if (!Wait(1000)) return;
        // The file on disk decides, not the pull's answer. With three rounds and the first and
        // last file absent, missing is {true, false, true} and logFail "1,3".
        if (!PathExists(target)) {
            missing[i] = true;
            if (!logFail.empty()) logFail += ",";
            logFail += std::to_string(r + 1);
        }
    }
    const std::string permission = PermissionState(missing, pullOut);
    DebugLog("Ravlin失败的信息：%s", logFail.c_str());
    DebugLog("权限问题：%s", permission.c_str());
    PostStateMsg(43);

    const std::string monkeyZip = dir + "/monkeylog/" + m_guid + ".zip";
    const std::string ravlinZip = dir + "/ravlinlog/" + m_guid + ".zip";
    std::vector<std::string> monkeyFiles, ravlinFiles;
    for (int r = 0; r < rounds; ++r) {
        const std::string suffix = m_guid + "_" + std::to_string(r + 1);
        const std::string monkeyLog = dir + "/monkeylog/" + suffix + ".log";
        const std::string csv = dir + "/ravlinlog/" + suffix + ".csv";
        // Rounds without a log are left out, for example those whose install failed; with no file
        // at all no archive is made.
        if (PathExists(monkeyLog)) monkeyFiles.push_back(monkeyLog);
        if (PathExists(csv)) ravlinFiles.push_back(csv);
    }
    if (!monkeyFiles.empty())
        m_results->MakeZip(monkeyZip,
                           [&](const std::string& part) { return ZipPathList(part, monkeyFiles); });
    if (!ravlinFiles.empty())
        m_results->MakeZip(ravlinZip,
                           [&](const std::string& part) { return ZipPathList(part, ravlinFiles); });
    // From here on MonkeyOutcome can no longer be asked about these rounds; the reports below rely
    // on the outcomes already stored in m_rounds.
    for (const auto* list : {&monkeyFiles, &ravlinFiles}) {
        for (const std::string& file : *list) {
            DeleteFileByName(file);
            if (PathExists(file)) DeleteFileByName(file);
        }
    }

    PostStateMsg(44);
    int sent = m_results->LogZipfileReport(monkeyZip);
    DebugLog("monkey日志上传结果：%d", sent);
    if (Stopped()) return;
    sent = m_results->LogZipfileReport(ravlinZip);
    DebugLog("Ravlin---日志上传结果：%d", sent);
    if (Stopped()) return;

    RavlinMonkeyData data;
    data.ravlinInstall = m_ravlinCur.installOK;
    data.testTimes = m_testTimes;
    data.guid = m_guid;
    data.ravlinRunRet = m_rounds.ravlinRunRet;
    data.monkeyRet = m_rounds.monkeyRet;
    // The raw results tell whether the companion and monkey started; these states add how each
    // stage was judged, for monkey from its finished log.
    data.ravlinRuns = StageStates(m_rounds, outcome::kCompanion);
    data.monkeyRuns = StageStates(m_rounds, outcome::kMonkey);
    data.logFail = logFail;
    data.permission = permission;
    const std::string body = StyledJson(BuildRavlinMonkeyBody(data));
    DebugLog("Ravlin运行的统计结果 ：%s", body.c_str());
    // The :: sends this through the global client, while FailLogAndCountResult uses the worker's
    // own client of the same name.
    sent = KeepAndSend(body, [](const std::string& text) { return ::m_httpReq.UpRavlinResult(text); });
    DebugLog("上传---Ravlin运行的统计结果 ：%d", sent);

    FailLogAndCountResult();
    PostStateMsg(46);
}

// Sends the package's failure details. The result is 0 whether or not the send worked; a report
// not taken stays kept through KeepAndSend.
int CMainTestPhone::FailLogAndCountResult() {
    const std::string body = StyledJson(BuildFailReportBody(m_guid, m_rounds, m_ravlinCur));
    DebugLog("测试Ravlin和apk 失败时的数据信息显示 ：\n %s", body.c_str());
    const int sent =
        KeepAndSend(body, [this](const std::string& text) { return m_httpReq.UpTestResult(text); });
    DebugLog("上传测试结果的 返回值和信息 ：%d", sent);
    return 0;
}

// A report is kept beside the result records before it is sent and removed
// once the service has it, so one the service did not take (or whose send a
// kill cut short) goes out with the re-send after the next login.
int CMainTestPhone::KeepAndSend(const std::string& body, const std::function<int(const std::string&)>& send) {
    // The package under test is the last in the list, so its index is the size less one; an empty
    // list gives 0 instead of -1.
    const int pass = static_cast<int>(m_currentApkInfo.size()) - 1;
    return m_results->SendRecord(body, pass < 0 ? 0 : pass, 1, send);
}

// A separate entry beside Working that prepares the companion app. It resets the saved record and
// names the install log before RavlinPhase uses them.
int CMainTestPhone::RunRavlinApp(int slot) {
    DebugLog("RunRavlinApp..... clear m_currentApkInfo list %d", slot);
    m_currentApkInfo.clear();
    m_ravlinSaved = RavlinInstallRecord{};
    m_ravlinLogName = MakeGuidText();
    DebugLog("生成的名字-------:   %s", m_ravlinLogName.c_str());
    InitData(slot, 0);
    const int result = RavlinPhase(slot);
    if (Stopped()) m_pAdb->EndTools();
    return result;
}

// Replaces the companion app, starts it and reads the phone's number through it. The result is 0
// on each path; what happened shows in the posted codes and m_ravlinSaved.
int CMainTestPhone::RavlinPhase(int slot) {
    PostRavlinStateMsg(32);
    const std::string dir = GetWorkPath();
    const std::u16string apk = AnsiToWide(dir + "/" + bridge::kRavlinApkName);
    DebugLog("--------先安装Ravlin");
    m_pAdb->StartRavlinInstallLog(m_ravlinLogName, slot);
    std::string output;
    m_ravlinSaved.uninstallRet = m_pAdb->InstallRavlin(u"", bridge::kRavlinPackage, output, slot);
    // Removing a companion app that is not there yet (a new phone) is no failure.
    if (m_ravlinSaved.uninstallRet != 0 && outcome::NotInstalledAnswer(output)) {
        DebugLog("%d: Ravlin未安装,无需卸载", slot);
        m_ravlinSaved.uninstallRet = 0;
    }
    // Copied now, because the install below writes its answer into the same string.
    SetField(m_ravlinSaved.uninstallOut, output);
    if (Stopped()) return 0;
    if (m_pAdb->InstallRavlin(apk, bridge::kRavlinPackage, output, slot) != 0) {
        // Asked before the failure is posted, so an install broken off by a stop is not shown as a
        // failed one.
        if (Stopped()) return 0;
        PostRavlinStateMsg(33);
        m_ravlinSaved.installOK = 0;
        DebugLog("--------Ravlin安装失败");
    } else {
        m_ravlinSaved.installOK = 1;
        PostRavlinStateMsg(34);
        DebugLog("--------Ravlin安装成功");
    }
    SetField(m_ravlinSaved.installOut, output);
    // The capture has to end before FinishCompanionLog, which packs and deletes its file.
    m_pAdb->StopRavlinInstallLog(slot);
    if (Stopped()) return 0;
    FinishCompanionLog();
    if (Stopped()) return 0;

    PostRavlinStateMsg(35);
    // A failed install does not end the phase; the start and the device number are tried all the
    // same.
    m_pAdb->StartRavlin(slot);
    if (Stopped()) return 0;
    std::string info;
    m_pAdb->PullDeviceInfo(slot, info);
    if (Stopped()) return 0;

    auto record = std::make_unique<DeviceIdMsg>();
    std::memset(record.get(), 0, sizeof(DeviceIdMsg));
    record->slot = Byte(slot);
    SetField(record->serial, FieldText(m_pAdb->device.deviceId));
    std::int64_t wParam = 1;
    // The length is the only test of the answer. A match fills imei and sends wParam 0; otherwise
    // the message still goes out, with wParam 1 and an empty imei.
    if (info.size() == bridge::kImeiLength) {
        SetField(record->imei, info);
        DebugLog(" 更新设备 号：%s", info.c_str());
        wParam = 0;
    }
    m_pAdb->ForceStop(slot, bridge::kRavlinPackage);
    if (Stopped()) return 0;
    if (m_context.sink != nullptr) {
        PageEvent event;
        event.message = msg::kDeviceId;
        event.wParam = wParam;
        event.deviceIdMsg = std::move(record);
        event.generation = m_context.generation;
        m_context.sink->PostPageEvent(std::move(event));
    }
    PostRavlinStateMsg(38);
    return 0;
}

// The install log is only worth anything when the install failed: then it goes
// to the service as a companion failure log; otherwise it is deleted, so the
// folder does not grow with every start of the program.
void CMainTestPhone::FinishCompanionLog() {
    const std::string dir = GetWorkPath();
    const std::string log = dir + "/logfile/" + m_ravlinLogName + ".log";
    if (m_ravlinSaved.installOK != 1 && PathExists(log)) {
        const std::string zip = dir + "/logfile/" + m_ravlinLogName + "_ravlin.zip";
        // Held from its first moment under its name, so the re-send never files it as a test log.
        journal::CHeldFile held;
        // The archive is written under a ".part" name and gets its final one only when ZipPath
        // answers 1. If packing fails, held stays empty and nothing is sent.
        if (ZipPath(log, zip + ".part") == 1) held = journal::PublishHeld(zip + ".part", zip);
        if (held.Held()) {
            // A try whose answer was lost is asked about before the next, so the log is stored once.
            const int sent =
                journal::SendTries(3, m_results->ZipOps(zip, kZipRavlinFail)) != journal::SendOutcome::kKept
                    ? 0
                    : -1;
            // Here 0 means any outcome but kKept, and -1 that the archive was not taken. The value
            // is only logged.
            DebugLog("%d: Ravlin安装日志上传结果：%d", m_index, sent);
            // Not kept when unsent: the start-up re-send would file it as a test log.
            held.Remove();
        }
    }
    // Runs on both ways, after a good install and after a failed one, whether or not the upload
    // worked.
    DeleteFileByName(log);
}
