#include <gtest/gtest.h>

#include <string>

#include "bridge/device_answers.h"

namespace {

// Recorded listings: Android 8+ toybox ps (CR LF from a pty) and Android 6 toolbox ps.
constexpr const char* kPsToybox =
    "USER           PID  PPID     VSZ    RSS WCHAN            ADDR S NAME                       \r\n"
    "root             1     0   65504   2300 SyS_epoll_wait      0 S init\r\n"
    "system        1022   590 4318164 169740 SyS_epoll_wait      0 S system_server\r\n"
    "u0_a123       4567   590 3910236 101232 SyS_epoll_wait      0 S com.example.game\r\n"
    "u0_a88        5120   590 3810452  88712 SyS_epoll_wait      0 S com.quorvel.qa.ravlin\r\n"
    "shell         6001  5990 1028700  40300 futex_wait_queue_me 0 S com.android.commands.monkey\r\n"
    "shell         6210  6200   10788   2988 0                   0 R ps";
constexpr const char* kPsToolbox =
    "USER     PID   PPID  VSZ    RSS   WCHAN    PC         NAME\n"
    "root      1     0     2216   1000  ffffffff 00000000 S /init\n"
    "u0_a57    2412  188   1532312 48016 ffffffff 00000000 S com.example.game\n";

}  // namespace

// ---------------------------------------------------------------- answers of the phone

TEST(GetProcessPid, ReadsThePidColumnOfTheFirstMatchingLine) {
    struct Case {
        const char* listing;
        const char* name;
        int pid;
    };
    const Case cases[] = {
        {kPsToybox, "com.example.game", 4567},
        {kPsToybox, "com.quorvel.qa.ravlin", 5120},
        {kPsToybox, "com.android.commands.monkey", 6001},  // CR LF line ends
        {kPsToybox, "system", 1022},                       // found after the user column
        {kPsToolbox, "com.example.game", 2412},
        {kPsToybox, "com.absent", -1},
        {"", "com.example.game", -1},
        // A name at the very start of a line is not taken; a later line is.
        {"com.example.game 77 1\nu0_a1 88 1 com.example.game", "com.example.game", 88},
        {"com.example.game 77 1", "com.example.game", -1},
        {"u0_a1 4567 1 0 0 0 0 S com.example.game", "com.example.game", 4567},  // no final newline
        {"u0_a1 PID 1 com.example.game\n", "com.example.game", -1},               // not a number
        {"u0_a1\n", "a1", -1},                                                    // no second column
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bridge::ParseProcessPid(c.listing, c.name), c.pid) << c.name << " in\n" << c.listing;
    }
}

TEST(DeviceAnswers, SuccessErrorAndTheCut) {
    EXPECT_TRUE(bridge::IsSuccessAnswer("Performing Push Install\r\nSuccess\r\n"));
    EXPECT_FALSE(bridge::IsSuccessAnswer("Failure [INSTALL_FAILED_INVALID_APK]"));
    EXPECT_FALSE(bridge::IsSuccessAnswer(""));
    EXPECT_TRUE(bridge::IsErrorAnswer("Error: Activity class {a/b} does not exist."));
    EXPECT_TRUE(bridge::IsErrorAnswer("error: device offline"));
    EXPECT_FALSE(bridge::IsErrorAnswer("Starting: Intent { cmp=a/b }"));

    EXPECT_EQ(bridge::CutAnswer(std::string(1023, 'x')).size(), 1023u);
    EXPECT_EQ(bridge::CutAnswer(std::string(5000, 'x')), std::string(1023, 'x'));
    // A three-byte character across the limit is dropped whole.
    std::string text = std::string(1021, 'x') + "\xE5\xAE\x89" + "tail";
    EXPECT_EQ(bridge::CutAnswer(text), std::string(1021, 'x'));
}
