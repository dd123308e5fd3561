// Failure evidence and app health parsed from phone outputs as Android 5 to 14
// print them, and the evidence folders kept per run.
#include "adaptation/evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/adb_command.h"
#include "bridge/evidence_parse.h"
#include "bridge/records.h"

using namespace evidence;

namespace {

// A Java crash whose root cause sits under "Caused by:", framework frames
// between the app's, in the threadtime format of "logcat -v threadtime".
const char kJavaThreadtime[] =
    "06-01 10:00:01.100   912   933 I ActivityManager: Start proc 4321:com.acme.shop/u0a120 for activity\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: FATAL EXCEPTION: main\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: Process: com.acme.shop, PID: 4321\n"
    "06-01 10:00:02.201  1200  1200 I chatty  : uid=1000 expire 3 lines\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: java.lang.RuntimeException: Unable to start activity "
    "ComponentInfo{com.acme.shop/com.acme.shop.MainActivity}: java.lang.IllegalStateException: cart 0x7f3a "
    "empty after 3 tries\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \tat "
    "android.app.ActivityThread.performLaunchActivity(ActivityThread.java:3270)\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \tat "
    "com.android.internal.os.ZygoteInit.main(ZygoteInit.java:930)\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: Caused by: java.lang.IllegalStateException: cart "
    "0x7f3a "
    "empty after 3 tries\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \tat com.acme.shop.Cart.load(Cart.java:87)\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \tat java.util.ArrayList.forEach(ArrayList.java:1259)\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \tat com.acme.shop.Cart$1.run(Cart.java:40)\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \tat "
    "com.acme.shop.MainActivity.onCreate(MainActivity.java:42)\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \tat "
    "com.acme.shop.MainActivity.extra(MainActivity.java:9)\n"
    "06-01 10:00:02.200  4321  4321 E AndroidRuntime: \t... 11 more\n"
    "06-01 10:00:02.300  4321  4321 I Process : Sending signal. PID: 4321 SIG: 9\n";

}  // namespace

// The same crash in every format a capture may hold, on a phone whose build
// numbers its lines differently: one signature.
TEST(EvidenceParse, JavaCrashSignatureAcrossFormatsAndBuilds) {
    // The outer RuntimeException merely wraps the real error, so cause, message and frames are all
    // taken from the "Caused by:" part further down.
    const Failure f = CutLogFailure(kJavaThreadtime, "com.acme.shop");
    ASSERT_EQ(f.kind, FailureKind::JavaCrash);
    EXPECT_EQ(f.cause, "java.lang.IllegalStateException");
    // The message keeps its raw numbers here. It cannot count towards a Java crash's signature,
    // because the brief capture below says just "cart empty" and must still give the same id.
    EXPECT_EQ(f.message, "cart 0x7f3a empty after 3 tries");
    // Four app frames follow the cause, with ArrayList.forEach among them. Framework frames are
    // skipped and the list stops at three, so MainActivity.extra is left out.
    ASSERT_EQ(f.frames.size(), 3u);
    EXPECT_EQ(f.frames[0], "com.acme.shop.Cart.load");
    EXPECT_EQ(f.frames[1], "com.acme.shop.Cart$1.run");
    EXPECT_EQ(f.frames[2], "com.acme.shop.MainActivity.onCreate");
    EXPECT_NE(f.excerpt.find("FATAL EXCEPTION"), std::string::npos);
    // The chatty line has pid 1200 and stands between the crash's own lines, so the excerpt cannot
    // be one unbroken slice of the log; lines have to be picked by process.
    EXPECT_EQ(f.excerpt.find("chatty"), std::string::npos);  // another process's line
    EXPECT_EQ(f.excerpt.find("SIG: 9"), std::string::npos);  // after the block
    // With a package name given, a crash of some other package counts as no failure at all.
    EXPECT_EQ(CutLogFailure(kJavaThreadtime, "com.other").kind, FailureKind::None);

    // "logcat -v thread" (the step capture's format: no tag), another build's line numbers and pid.
    const std::string thread =
        "I(  912:  933) Start proc 5555:com.acme.shop/u0a120 for activity\n"
        "E( 5555: 5555) FATAL EXCEPTION: main\n"
        "E( 5555: 5555) Process: com.acme.shop, PID: 5555\n"
        "E( 5555: 5555) java.lang.IllegalStateException: cart 0x11 empty after 4 tries\n"
        "E( 5555: 5555) \tat com.acme.shop.Cart.load(Cart.java:91)\n"
        "E( 5555: 5555) \tat com.acme.shop.Cart$1.run(Cart.java:44)\n"
        "E( 5555: 5555) \tat com.acme.shop.MainActivity.onCreate(MainActivity.java:50)\n"
        "I( 5555: 5555) Sending signal. PID: 5555 SIG: 9\n";
    // Lines end in CR LF here, one frame has "Unknown Source" for its place, another lacks its
    // line number, and there is no "Caused by:", so the cause comes from the first exception line.
    // None of this may reach the signature.
    const std::string brief =
        "E/AndroidRuntime( 7777): FATAL EXCEPTION: main\r\n"
        "E/AndroidRuntime( 7777): Process: com.acme.shop, PID: 7777\r\n"
        "E/AndroidRuntime( 7777): java.lang.IllegalStateException: cart empty\r\n"
        "E/AndroidRuntime( 7777): \tat com.acme.shop.Cart.load(Unknown Source)\r\n"
        "E/AndroidRuntime( 7777): \tat com.acme.shop.Cart$1.run(Cart.java)\r\n"
        "E/AndroidRuntime( 7777): \tat com.acme.shop.MainActivity.onCreate(MainActivity.java:1)\r\n";
    // The three captures agree in cause and frames but differ in pid, message, line numbers and
    // line ends. If one of those differences entered the id, a single crash would fall into
    // several groups.
    const std::string id = MakeSignature(f).id;
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(MakeSignature(CutLogFailure(thread, "com.acme.shop")).id, id);
    EXPECT_EQ(MakeSignature(CutLogFailure(brief, "com.acme.shop")).id, id);
    // An empty package name switches the filter off, so the crash is found without knowing whose
    // it is.
    EXPECT_EQ(MakeSignature(CutLogFailure(thread, "")).id, id);  // any process
}

TEST(EvidenceParse, AnrAndNativeCrashBlocks) {
    const std::string anr =
        "06-01 10:00:05.000   912   960 E ActivityManager: ANR in com.acme.shop "
        "(com.acme.shop/.MainActivity)\n"
        "06-01 10:00:05.000   912   960 E ActivityManager: PID: 4321\n"
        "06-01 10:00:05.000   912   960 E ActivityManager: Reason: Input dispatching timed out (Waiting "
        "because no window has focus, 5001.2ms)\n"
        "06-01 10:00:05.000   912   960 E ActivityManager: Load: 7.52 / 7.21 / 7.04\n"
        "06-01 10:00:05.100   912   960 I ActivityManager: Killing 4321:com.acme.shop/u0a120 (adj 0): bg "
        "anr\n";
    // The reason is cut before its parenthesis, which holds details such as "5001.2ms" that vary
    // from one hang to the next. The log has no stack for an ANR, so the package name serves as
    // the single frame.
    const Failure a = CutLogFailure(anr, "com.acme.shop");
    ASSERT_EQ(a.kind, FailureKind::Anr);
    EXPECT_EQ(a.cause, "Input dispatching timed out");
    EXPECT_EQ(a.frames, std::vector<std::string>{"com.acme.shop"});
    EXPECT_NE(a.excerpt.find("Load:"), std::string::npos);
    // The "Killing" line has the same pid, thread and tag as the ANR block, so these alone do not
    // mark where the block ends.
    EXPECT_EQ(a.excerpt.find("Killing"), std::string::npos);

    const std::string native =
        "06-01 10:00:07.000  4321  4388 F libc    : Fatal signal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault "
        "addr 0x0 in tid 4388 (RenderThread), pid 4321 (com.acme.shop)\n"
        "06-01 10:00:07.100  4400  4400 F DEBUG   : *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
        "06-01 10:00:07.100  4400  4400 F DEBUG   : pid: 4321, tid: 4388, name: RenderThread  >>> "
        "com.acme.shop <<<\n"
        "06-01 10:00:07.100  4400  4400 F DEBUG   : backtrace:\n"
        "06-01 10:00:07.100  4400  4400 F DEBUG   :       #00 pc 000000000001a2b4  "
        "/data/app/com.acme.shop-Ab12==/lib/arm64/libshop.so (Render::draw(int)+20)\n"
        "06-01 10:00:07.100  4400  4400 F DEBUG   :       #01 pc 00000000000d1e30  "
        "/apex/com.android.runtime/lib64/bionic/libc.so (__pthread_start+40) (BuildId: 1a2b3c)\n"
        "06-01 10:00:07.100  4400  4400 F DEBUG   :       #02 pc 0000000000012f00  "
        "/data/app/com.acme.shop-Ab12==/lib/arm64/libshop.so (BuildId: 99ff)\n"
        "06-01 10:00:07.200   912   933 I ActivityManager: Process com.acme.shop (pid 4321) has died\n";
    // The result joins two processes: "SIGSEGV" appears only in the line of the crashed pid 4321,
    // while the backtrace is printed by pid 4400 under the tag DEBUG. A filter on the app's own
    // pid would lose the frames.
    const Failure n = CutLogFailure(native, "com.acme.shop");
    ASSERT_EQ(n.kind, FailureKind::NativeCrash);
    EXPECT_EQ(n.cause, "SIGSEGV");
    // A native frame is reduced to library name and function. The address, the install path with
    // its "Ab12==" part, the "+20" offset and the BuildId go, as they can change with a new build
    // or install. The libc.so frame is skipped like a Java framework frame, and the last frame
    // names no function, so just its library is left.
    EXPECT_EQ(n.frames, (std::vector<std::string>{"libshop.so (Render::draw(int))", "libshop.so"}));
    EXPECT_NE(n.excerpt.find("backtrace:"), std::string::npos);
    EXPECT_EQ(n.excerpt.find("has died"), std::string::npos);
    EXPECT_EQ(CutLogFailure(native, "com.other").kind, FailureKind::None);
}

// Monkey's own report of the crash groups with the device log's.
TEST(EvidenceParse, MonkeyCrashAndAnr) {
    const std::string crash =
        ":Sending Touch (ACTION_DOWN): 0:(540.0,960.0)\n"
        "// CRASH: com.acme.shop (pid 4321)\n"
        "// Short Msg: java.lang.IllegalStateException\n"
        "// Long Msg: java.lang.IllegalStateException: cart empty\n"
        "// Build Label: Xiaomi/raphael/raphael:10/QKQ1.190825.002/V12.0.3.0:user/release-keys\n"
        "// Build Changelist: V12.0.3.0\n"
        "// Build Time: 1600000000000\n"
        "// java.lang.IllegalStateException: cart empty\n"
        "// \tat com.acme.shop.Cart.load(Cart.java:87)\n"
        "// \tat com.acme.shop.Cart$1.run(Cart.java:40)\n"
        "// \tat com.acme.shop.MainActivity.onCreate(MainActivity.java:42)\n"
        "// \tat android.app.Activity.performCreate(Activity.java:7802)\n"
        "// \n"
        "** Monkey aborted due to error.\n";
    // Monkey puts "// " before the lines of the trace. With that prefix off, the frames read like
    // those in the device log, and Activity.performCreate is skipped as framework code.
    const Failure m = CutMonkeyFailure(crash, "com.acme.shop");
    ASSERT_EQ(m.kind, FailureKind::JavaCrash);
    // The ids match although the log's message has numbers in it and Monkey's has none, and
    // although the log wraps the exception in another one.
    EXPECT_EQ(MakeSignature(m).id, MakeSignature(CutLogFailure(kJavaThreadtime, "com.acme.shop")).id);
    EXPECT_EQ(m.excerpt.find("Monkey aborted"), std::string::npos);

    const std::string anr =
        "// NOT RESPONDING: com.acme.shop (pid 4321)\n"
        "ANR in com.acme.shop (com.acme.shop/.MainActivity)\n"
        "PID: 4321\n"
        "Reason: Input dispatching timed out (Waiting to send key event)\n"
        "Load: 7.5 / 7.2 / 7.0\n"
        "// meminfo status was 0\n";
    // The parenthesis differs from the one in the log sample above ("Waiting to send key event"),
    // yet the cause comes out the same, so both ANRs read as one kind of hang.
    const Failure a = CutMonkeyFailure(anr, "com.acme.shop");
    ASSERT_EQ(a.kind, FailureKind::Anr);
    EXPECT_EQ(a.cause, "Input dispatching timed out");
    // The closing line starts with "//" like a crash report does, so that prefix alone must not be
    // taken for a failure.
    EXPECT_EQ(CutMonkeyFailure(":Monkey: seed=10 count=5000\n// Monkey finished\n", "").kind,
              FailureKind::None);
}

TEST(EvidenceParse, InstallAndStartRefusals) {
    // answer is the raw output of the command, cause the short text that a reader sees and by
    // which failures are told apart.
    struct Case {
        const char* answer;
        const char* cause;
    };
    const Case installs[] = {
        // Android 5/6 push install on a pty, Android 7+ streamed (reason on standard error).
        {"\tpkg: /data/local/tmp/a.apk\r\nFailure [INSTALL_FAILED_OLDER_SDK]\r\n",
         "INSTALL_FAILED_OLDER_SDK"},
        {"Performing Streamed Install\nadb: failed to install /x/a.apk: Failure "
         "[INSTALL_FAILED_UPDATE_INCOMPATIBLE: "
         "Package com.x signatures do not match previously installed version; ignoring!]\n",
         "INSTALL_FAILED_UPDATE_INCOMPATIBLE"},
        {"Performing Streamed Install\n", "no answer"},
        {"", "no answer"},
        {"adb: error: failed to read copy response: EOF\n", "adb: error: failed to read copy response: EOF"},
    };
    // A code in brackets wins and is cut at its colon, so "INSTALL_FAILED_UPDATE_INCOMPATIBLE:
    // Package com.x ..." loses the package text. The progress line "Performing Streamed Install"
    // says nothing about the result, so on its own it counts as "no answer", just like empty
    // output. Without a code, adb's own error line is taken whole.
    for (const Case& c : installs) EXPECT_EQ(InstallFailure(c.answer).cause, c.cause) << c.answer;

    const Case starts[] = {
        {"Starting: Intent { cmp=com.x/.Main }\nError type 3\nError: Activity class {com.x/com.x.Main} does "
         "not "
         "exist.\n",
         "Activity class {com.x/com.x.Main} does not exist."},
        {"Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nTotalTime: 300\nComplete\n",
         "process not running"},
        {"", "no answer"},
    };
    // The text after "Error: " is the cause, and the "Error type 3" line before it is passed over.
    // StartFailure is asked about a start that is already known to have failed, so an answer of
    // "Status: ok" can only mean that the process did not stay: "process not running".
    for (const Case& c : starts) EXPECT_EQ(StartFailure(c.answer).cause, c.cause) << c.answer;
    // A refused install and a failed start must not end up in the same group.
    EXPECT_NE(MakeSignature(InstallFailure(installs[0].answer)).id, MakeSignature(StartFailure("")).id);
}

TEST(EvidenceParse, MaskingAndFrames) {
    // Digits inside a word stay, so "Activity2" keeps its name, while a number with a unit is
    // masked on both sides of the point: "12.5ms" becomes "N.Nms". A long run of hex digits
    // without "0x" is masked as a whole, letters included.
    EXPECT_EQ(MaskNumbers("fault addr 0x7f3a in tid 4388 at 12.5ms, Activity2 0a1b2c3d4e"),
              "fault addr 0xN in tid N at N.Nms, Activity2 N");
    // The leading "at" and the file and line in parentheses go. The numbers after "$" stay, since
    // they belong to the class and method names.
    EXPECT_EQ(NormaliseFrame("\tat com.x.A$2.lambda$run$0(A.java:12)"), "com.x.A$2.lambda$run$0");
    // "kotlinx.coroutines" begins with the same letters as "kotlin", so the prefix has to be
    // compared with its dot; otherwise these frames would vanish from the signature along with
    // those of the standard library.
    EXPECT_TRUE(IsFrameworkFrame("at kotlinx.coroutines.X.run(X.kt:1)") == false);
    EXPECT_TRUE(IsFrameworkFrame("at kotlin.io.FilesKt.readText(FileReadWrite.kt:1)"));
    EXPECT_TRUE(IsFrameworkFrame("at dalvik.system.NativeStart.main(Native Method)"));
}

// "am start -W" as each Android version prints it.
TEST(EvidenceParse, ColdStartPerAndroidVersion) {
    // A time that the phone did not print is -1 and a missing launch state is empty. Zero is a
    // real reading and must stay distinct from -1, as the case with "ThisTime: 0" and no TotalTime
    // shows.
    struct Case {
        int android;
        const char* answer;
        const char* status;
        int total, thisTime;
        const char* launch;
    };
    // In these samples ThisTime is printed up to Android 9, and LaunchState takes its place from
    // 10 on. The first two answers end their lines in CR LF, which must not stick to the values. A
    // launch state is kept as printed, so "UNKNOWN (0)" stays whole.
    const Case cases[] = {
        {5,
         "Starting: Intent { cmp=com.x/.Main }\r\nStatus: ok\r\nActivity: com.x/.Main\r\nThisTime: 1210\r\n"
         "TotalTime: 1210\r\nWaitTime: 1260\r\nComplete\r\n",
         "ok", 1210, 1210, ""},
        {6,
         "Starting: Intent { cmp=com.x/.Main }\r\nStatus: ok\r\nActivity: com.x/.Main\r\nThisTime: 980\r\n"
         "TotalTime: 1005\r\nWaitTime: 1032\r\nComplete\r\n",
         "ok", 1005, 980, ""},
        {7,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nActivity: com.x/.Main\nThisTime: 812\n"
         "TotalTime: 812\nWaitTime: 830\nComplete\n",
         "ok", 812, 812, ""},
        {8,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nActivity: com.x/.Main\nThisTime: 640\n"
         "TotalTime: 640\nWaitTime: 661\nComplete\n",
         "ok", 640, 640, ""},
        {9,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nActivity: com.x/.Main\nThisTime: 530\n"
         "TotalTime: 551\nWaitTime: 570\nComplete\n",
         "ok", 551, 530, ""},
        {10,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nLaunchState: COLD\nActivity: com.x/.Main\n"
         "TotalTime: 488\nWaitTime: 502\nComplete\n",
         "ok", 488, -1, "COLD"},
        {11,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nLaunchState: COLD\nActivity: com.x/.Main\n"
         "TotalTime: 450\nWaitTime: 466\nComplete\n",
         "ok", 450, -1, "COLD"},
        {12,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nLaunchState: COLD\nActivity: com.x/.Main\n"
         "TotalTime: 402\nWaitTime: 419\nComplete\n",
         "ok", 402, -1, "COLD"},
        {13,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nLaunchState: WARM\nActivity: com.x/.Main\n"
         "TotalTime: 215\nWaitTime: 230\nComplete\n",
         "ok", 215, -1, "WARM"},
        {14,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nLaunchState: COLD\nActivity: com.x/.Main\n"
         "TotalTime: 377\nWaitTime: 391\nComplete\n",
         "ok", 377, -1, "COLD"},
        // A launch that did not finish in time, one whose time is unknown, one that only came forward.
        {12,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: timeout\nLaunchState: UNKNOWN (0)\n"
         "Activity: com.x/.Main\nWaitTime: 10012\nComplete\n",
         "timeout", -1, -1, "UNKNOWN (0)"},
        {9,
         "Starting: Intent { cmp=com.x/.Main }\nStatus: ok\nActivity: com.x/.Main\nThisTime: 0\n"
         "WaitTime: 12\nComplete\n",
         "ok", -1, 0, ""},
        {7, "Starting: Intent { cmp=com.x/.Main }\n", "", -1, -1, ""},
    };
    for (const Case& c : cases) {
        const ColdStart s = ParseAmStartWait(c.answer);
        EXPECT_EQ(s.status, c.status) << "Android " << c.android;
        EXPECT_EQ(s.totalMs, c.total) << "Android " << c.android;
        EXPECT_EQ(s.thisMs, c.thisTime) << "Android " << c.android;
        EXPECT_EQ(s.launchState, c.launch) << "Android " << c.android;
        // What the phone answers a plain "am start" is what is left.
        EXPECT_EQ(PlainStartAnswer(c.answer).rfind("Starting: Intent { cmp=com.x/.Main }", 0), 0u);
        // The lines that -W adds have to go, so that code reading a plain answer is not confused
        // by them. The "Starting:" line stays first even when it is the whole answer, as in the
        // last case.
        EXPECT_EQ(PlainStartAnswer(c.answer).find("Status"), std::string::npos);
    }
    // The status is "ok" and the times are 0 although nothing was launched. Only the warning tells
    // this apart from a real start, so broughtToFront has to be looked at before 0 ms is taken as
    // a start time.
    const std::string front =
        "Starting: Intent { cmp=com.x/.Main }\nWarning: Activity not started, its current task has been "
        "brought "
        "to the front\nStatus: ok\nActivity: com.x/.Main\nThisTime: 0\nTotalTime: 0\nWaitTime: 9\nComplete\n";
    EXPECT_TRUE(ParseAmStartWait(front).broughtToFront);
    // The warning is part of what a plain "am start" prints, so it survives while the status,
    // activity and time lines are removed.
    EXPECT_EQ(
        PlainStartAnswer(front),
        "Starting: Intent { cmp=com.x/.Main }\nWarning: Activity not started, its current task has been "
        "brought to the front\n");
}

// "dumpsys meminfo PACKAGE" as each Android version prints it.
TEST(EvidenceParse, MemoryPerAndroidVersion) {
    // This layout has no App Summary, so the figure has to come from the TOTAL row of the table.
    // Its first column is the PSS, 45678; the numbers after it are other measures.
    const std::string table5 =
        "Applications Memory Usage (kB):\r\nUptime: 1234 Realtime: 1234\r\n\r\n"
        "** MEMINFO in pid 4321 [com.x] **\r\n"
        "                   Pss  Private  Private  Swapped     Heap     Heap     Heap\r\n"
        "                 Total    Dirty    Clean    Dirty     Size    Alloc     Free\r\n"
        "                ------   ------   ------   ------   ------   ------   ------\r\n"
        "  Native Heap     4321     4300        0        0    12288     8000     4288\r\n"
        "  Dalvik Heap     9000     8800        0        0    16000    12000     4000\r\n"
        "        TOTAL    45678    40000     2000        0    28288    20000     8288\r\n";
    // The total appears twice, as a table row and as "TOTAL:" in the summary, with the swap total
    // on the same line. The value has to end at the first number.
    const std::string summary6 =
        "** MEMINFO in pid 4321 [com.x] **\n        TOTAL    51000    45000     2000        0\n\n"
        " App Summary\n                       Pss(KB)\n                        ------\n"
        "           Java Heap:    12000\n"
        "               TOTAL:    51000      TOTAL SWAP (KB):        0\n";
    const std::string summary8 =
        "        TOTAL    56789    50000     1000       12\n\n App Summary\n"
        "               TOTAL:    56789       TOTAL SWAP PSS:       12\n";
    // The label is "TOTAL PSS:" here, and the same line goes on with TOTAL RSS and TOTAL SWAP PSS.
    // Taking the last number, or any label that starts with TOTAL, would report 98765 or 20
    // instead of 61234.
    const std::string summary10 =
        "        TOTAL PSS:    61234            TOTAL RSS:   98765       TOTAL SWAP PSS:       20\n"
        " App Summary\n                       Pss(KB)                        Rss(KB)\n"
        "           Java Heap:    13000                          30000\n";
    // Android 13/14 add TOTAL RSS to the table but keep the line.
    const std::string summary14 =
        "                   Pss      Pss   Shared  Private   Shared  Private     Swap      Rss\n"
        "        TOTAL    70001    60000     3000    50000     4000    40000        8    99999\n"
        "        TOTAL PSS:    70001            TOTAL RSS:    99999      TOTAL SWAP PSS:        8\n";
    // text points at one of the samples above, so Android versions that print the same layout
    // share one.
    struct Case {
        int android;
        const std::string* text;
        long pss;
    };
    const Case cases[] = {{5, &table5, 45678},     {6, &summary6, 51000},   {7, &summary6, 51000},
                          {8, &summary8, 56789},   {9, &summary8, 56789},   {10, &summary10, 61234},
                          {11, &summary10, 61234}, {12, &summary10, 61234}, {13, &summary14, 70001},
                          {14, &summary14, 70001}};
    for (const Case& c : cases) {
        const Memory m = ParseMeminfo(*c.text);
        EXPECT_EQ(m.pssKb, c.pss) << "Android " << c.android;
        EXPECT_FALSE(m.noProcess);
    }
    // A package that is not running sets noProcess and leaves the figure at -1, so it cannot be
    // mistaken for an app that uses 0 kB.
    const Memory gone = ParseMeminfo("No process found for: com.x\n");
    EXPECT_TRUE(gone.noProcess);
    EXPECT_EQ(gone.pssKb, -1);
}

// ParsePng looks at both ends of a capture. A terminal turns "\n" into "\r\n", so the signature's
// "\r\n\x1a\n" arrives as "\r\r\n\x1a\r\n"; that pattern is reported as mangled, which is a
// different finding from a picture cut short.
TEST(EvidenceParse, ScreencapPng) {
    // Signature (8 bytes) and IHDR chunk (25 bytes) make 33. The length must be given because the
    // data is full of zero bytes, at the first of which a plain literal would end.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x04\x38\0\0\x09\x24\x08\x02\0\0\0\0\0\0\0", 33);
    EXPECT_FALSE(ParsePng(png).valid);  // cut before its end
    // The closing IEND chunk: four bytes of length 0, the type and its fixed checksum, 12 in all.
    png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    // There is no image data between the header and the end, so valid means that the capture is
    // complete, not that the picture can be decoded. The size is read from IHDR as big-endian
    // numbers: 0x0438 is 1080 and 0x0924 is 2340.
    const PngInfo ok = ParsePng(png);
    EXPECT_TRUE(ok.valid);
    EXPECT_EQ(ok.width, 1080);
    EXPECT_EQ(ok.height, 2340);
    // "adb shell screencap -p" on a phone whose shell runs on a terminal.
    EXPECT_TRUE(ParsePng(std::string("\x89PNG\r\r\n\x1a\r\n", 10)).mangled);
    EXPECT_FALSE(ParsePng("").valid);
}

// Evidence folders of old runs go, newest kept; the current run, files and
// links (and what they point to) stay.
TEST(EvidenceFolders, OldRunsArePrunedNewestKept) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(testing::TempDir()) / "evidence-prune";
    const fs::path outside = fs::path(testing::TempDir()) / "evidence-outside";
    struct Case {
        // The current run counts towards keep: 1 leaves none of r1 to r5, 3 leaves the two newest,
        // and 10 is more than there are, so nothing goes.
        int keep;
        std::vector<std::string> left;  // besides the current run, the file and the link
    };
    for (const Case& c :
         std::vector<Case>{{1, {}}, {3, {"r5", "r4"}}, {10, {"r1", "r2", "r3", "r4", "r5"}}}) {
        // Both folders are built afresh for each case, which also clears what an earlier aborted
        // test may have left.
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(outside / "keep-me");
        const auto now = fs::file_time_type::clock::now();
        for (int i = 1; i <= 5; ++i) {  // r1 oldest
            fs::create_directories(root / ("r" + std::to_string(i)) / "GUID");
            std::ofstream(root / ("r" + std::to_string(i)) / "GUID" / "r1_start.png") << "x";
            // Has to come after the content is made, because creating an entry in a folder sets
            // its time to now. r1 ends up 9 hours old and r5 5 hours.
            fs::last_write_time(root / ("r" + std::to_string(i)), now - std::chrono::hours(10 - i));
        }
        fs::create_directories(root / "current");
        fs::last_write_time(root / "current", now - std::chrono::hours(100));  // oldest, yet the current one
        std::ofstream(root / "notes.txt") << "x";
        // The link stands among the run folders and leads to a real folder, so pruning that
        // followed links would delete keep-me.
        fs::create_directory_symlink(outside, root / "link");

        // The return value is the number of runs removed: with keep at 3, r4 and r5 stay and the
        // answer is 3.
        EXPECT_EQ(PruneEvidenceRuns(root.string(), "current", c.keep), 5 - static_cast<int>(c.left.size()))
            << c.keep;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
        std::vector<std::string> expected = c.left;
        expected.insert(expected.end(), {"current", "notes.txt", "link"});
        // Directory iteration comes in no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected) << c.keep;
        EXPECT_TRUE(fs::exists(outside / "keep-me"));
    }
    // An evidence folder that does not exist yet is no error; there is just nothing to remove.
    EXPECT_EQ(PruneEvidenceRuns((root / "missing").string(), "current", 1), 0);
    fs::remove_all(root);
    fs::remove_all(outside);
}

// A run's name holds until the next run begins; its folder is made once, at
// its first failure, and only then are older runs pruned.
TEST(EvidenceFolders, BoardNamesARunAndPreparesItsFolderOnce) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(testing::TempDir()) / "evidence-board";
    fs::remove_all(root);
    CEvidenceBoard board;
    const std::string first = board.RunName();
    EXPECT_EQ(board.RunName(), first);
    // Asking for the name must not touch the disk, so a run without failures leaves no empty
    // folder.
    EXPECT_FALSE(fs::exists(root / first));  // no failure yet, no folder
    fs::create_directories(root / "older");
    fs::last_write_time(root / "older", fs::file_time_type::clock::now() - std::chrono::hours(1));
    // With keep at 1 the new run takes the only place, so "older" is removed in the same call that
    // makes the folder.
    board.PrepareRunFolder(root.string(), first, 1);
    EXPECT_TRUE(fs::is_directory(root / first));
    EXPECT_FALSE(fs::exists(root / "older"));

    board.Clear();
    const std::string second = board.RunName();
    // Both runs begin within moments of each other here, so the name has to be unique even for
    // runs that follow at once.
    EXPECT_NE(second, first);
    board.PrepareRunFolder(root.string(), second, 2);
    fs::create_directories(root / "later");  // made after the run's preparation: not pruned by it
    // keep is 1 now, which would cost "first" and "later" their place if pruning ran again. Both
    // survive because this run has already been prepared.
    board.PrepareRunFolder(root.string(), second, 1);
    EXPECT_TRUE(fs::is_directory(root / first));
    EXPECT_TRUE(fs::is_directory(root / "later"));
    fs::remove_all(root);
}

// Brand and model are what the phone says of itself: whatever they hold, each
// package's folder is one plain name right below the run's folder, telling
// the slot, the phone and the package.
TEST(EvidenceFolders, PackageFoldersAreNamedAfterThePhoneAndSafe) {
    namespace fs = std::filesystem;
    struct Case {
        std::string brand, model, package, name;
    };
    const std::string chinese = "华为";
    // Twenty characters of 3 bytes make 60 bytes, well over the bound on the brand part.
    std::string longBrand;
    for (int i = 0; i < 20; ++i) longBrand += "华";
    // Separators, spaces, control bytes and broken UTF-8 turn into "_", runs of which shrink to
    // one. Dots and dashes at the edges of a part go, dots inside it stay: ".com.x." becomes
    // "com.x". A part with nothing left, such as "..", becomes "unknown", so the name always has
    // its four parts.
    const Case cases[] = {
        {"HUAWEI", "P30", "com.x.alpha", "03_HUAWEI_P30_com.x.alpha"},
        {"Xiaomi", "Redmi Note 8", "com.x.alpha", "03_Xiaomi_Redmi_Note_8_com.x.alpha"},
        {"..", "../x", "com.x.alpha", "03_unknown_x_com.x.alpha"},
        {"a/b", "..\\..\\etc", "com.x.alpha", "03_a_b_etc_com.x.alpha"},
        {"\x01\x1b[31mred", "x\ny\tz\x7f", "com.x", "03_31mred_x_y_z_com.x"},
        {".hidden", "-rf", ".com.x.", "03_hidden_rf_com.x"},
        {chinese, "Mate 40 Pro", "com.x", "03_" + chinese + "_Mate_40_Pro_com.x"},
        // Bytes that are no UTF-8; a right-to-left override.
        {"\xff\xfe bad",
         "\xe2\x80\xae"
         "evil",
         "com.x", "03_bad_evil_com.x"},
        {"", "", "", "03_unknown_unknown_unknown"},
        // Cut to its bound on a character's edge (ten of 3 bytes in 32).
        {longBrand, std::string(300, 'M'), "com.x",
         "03_" + longBrand.substr(0, 30) + "_" + std::string(48, 'M') + "_com.x"},
    };
    const fs::path prog = fs::path(testing::TempDir()) / "evidence-names";
    fs::remove_all(prog);
    for (const Case& c : cases) {
        AdbCommand adb;
        adb.workPath = prog.string();
        adb.deviceNo = 3;
        SetField(adb.device.brandName, c.brand);
        SetField(adb.device.deviceName, c.model);
        CEvidenceKeeper keeper(adb, {});
        keeper.BeginPackage("GUID-1", c.package, 1);
        const fs::path folder = keeper.Evidence().folder;
        EXPECT_EQ(folder.filename().string(), c.name) << c.brand << " / " << c.model;
        // The parent must be exactly the folder of the run, so a model of "../x" has not led
        // anywhere else. The keeper takes the run's name from the shared board, which is why the
        // test asks the same board.
        EXPECT_EQ(folder.parent_path(), prog / "evidence" / TheEvidenceBoard().RunName()) << c.name;
        // 255 bytes is the usual limit for one file name on Linux, and it counts bytes, not
        // characters.
        EXPECT_LE(folder.filename().string().size(), 255u);
    }

    // The same package again on the phone in the run gets a folder of its own.
    AdbCommand adb;
    adb.workPath = prog.string();
    adb.deviceNo = 12;
    SetField(adb.device.brandName, "vivo");
    SetField(adb.device.deviceName, "X9");
    CEvidenceKeeper keeper(adb, {});
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        keeper.BeginPackage("GUID-" + std::to_string(i), "com.x", 1);
        // The folder is made before the next BeginPackage, so the plain name is already taken on
        // disk when the second one is chosen. The suffix starts at "_2", and the different GUIDs
        // do not show in the names.
        fs::create_directories(keeper.Evidence().folder);
        names.push_back(fs::path(keeper.Evidence().folder).filename().string());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"12_vivo_X9_com.x", "12_vivo_X9_com.x_2", "12_vivo_X9_com.x_3"}));
    fs::remove_all(prog);
}
