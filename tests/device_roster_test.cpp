/*
 * Drives CDeviceRoster through the calls a session makes: UseFile names the order file, Order
 * rearranges a listing in place and extends the remembered order, SetSlots and ApplyListing follow
 * connection states, and PreviousSlots maps one slot list onto another. The order tests feed in
 * made-up records, then compare results that must agree: the devices' new order, the roster's
 * memory and the text on disk. UseFile comes before Order wherever the file matters; the
 * connection test uses no file.
 */
#include "adaptation/device_roster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/tool_output.h"
#include "support/files.h"
#include "support/phone_fixture.h"

namespace {

namespace fs = std::filesystem;
using Serials = std::vector<std::string>;

// The name is derived from the serial, "A" giving "model of A", so SerialsOf can tell a record
// that moved whole from one whose fields got mixed with another's.
std::vector<DEVICE_STRUCT> Phones(const Serials& serials) {
    std::vector<DEVICE_STRUCT> devices;
    for (const std::string& s : serials) {
        DEVICE_STRUCT d = NewDevice();
        SetField(d.deviceId, s);
        SetField(d.deviceName, "model of " + s);
        devices.push_back(d);
    }
    return devices;
}

Serials SerialsOf(const std::vector<DEVICE_STRUCT>& devices) {
    Serials serials;
    for (const DEVICE_STRUCT& d : devices) {
        serials.emplace_back(d.deviceId);
        EXPECT_EQ(std::string(d.deviceName), "model of " + serials.back());  // whole records move
    }
    return serials;
}

// The last line gets its newline too: {"A", "B"} gives "A\nB\n". The roster takes a final line
// without one as cut short and drops it.
std::string Lines(const Serials& serials) {
    std::string text;
    for (const std::string& s : serials) text += s + "\n";
    return text;
}

// A file that cannot be examined yields 0, which never equals the expected 0600, so a missing file
// fails the test. The mask strips the file type bits.
unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

// What a session remembers and what adb lists now (adb sorts by serial).
TEST(DeviceRoster, KnownPhonesKeepTheirOrderAndNewOnesFollow) {
    struct Case {
        const char* what;
        // slots covers the listed phones, rememberedAfter also the absent ones: "X", "Y"
        // remembered and "Z", "Y" listed give slots "Y", "Z" but a memory of "X", "Y", "Z".
        Serials remembered, listed, slots, rememberedAfter;
    };
    const Case cases[] = {
        {"first session: adb's order", {}, {"C", "A", "B"}, {"C", "A", "B"}, {"C", "A", "B"}},
        {"a new phone sorting first goes last",
         {"B", "C"},
         {"A", "B", "C"},
         {"B", "C", "A"},
         {"B", "C", "A"}},
        {"a missing phone: the ones after it move up",
         {"B", "C", "A"},
         {"A", "C"},
         {"C", "A"},
         {"B", "C", "A"}},
        {"absent known phones stay remembered", {"X", "Y"}, {"Z", "Y"}, {"Y", "Z"}, {"X", "Y", "Z"}},
        {"no phone", {"A"}, {}, {}, {"A"}},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        const fs::path file = dir / "slotorder.dat";
        // With nothing remembered no file is created, so the first case also covers a roster whose
        // file does not exist yet.
        if (!c.remembered.empty()) testsupport::WriteFile(file, Lines(c.remembered));
        CDeviceRoster roster;
        roster.UseFile(file.string());
        auto devices = Phones(c.listed);
        roster.Order(devices);
        EXPECT_EQ(SerialsOf(devices), c.slots) << c.what;
        EXPECT_EQ(roster.Remembered(), c.rememberedAfter) << c.what;
        // Read while the roster is still alive: a changed order must be on disk by now, without
        // waiting for the destructor.
        EXPECT_EQ(testsupport::ReadFile(file), Lines(c.rememberedAfter)) << c.what;
    }
}

TEST(DeviceRoster, TheFileCarriesTheOrderToTheNextSessionAndIsPrivate) {
    testsupport::TempDir dir;
    const fs::path file = dir / "slotorder.dat";
    {
        CDeviceRoster first;
        first.UseFile(file.string());
        auto devices = Phones({"127.0.0.1:40002", "127.0.0.1:40001"});
        first.Order(devices);
    }
    EXPECT_EQ(testsupport::ReadFile(file), "127.0.0.1:40002\n127.0.0.1:40001\n");
    EXPECT_EQ(ModeOf(file), 0600u);

    CDeviceRoster next;
    next.UseFile(file.string());
    auto devices = Phones({"127.0.0.1:40000", "127.0.0.1:40001", "127.0.0.1:40002"});
    next.Order(devices);
    EXPECT_EQ(SerialsOf(devices), (Serials{"127.0.0.1:40002", "127.0.0.1:40001", "127.0.0.1:40000"}));
    EXPECT_EQ(testsupport::ReadFile(file), "127.0.0.1:40002\n127.0.0.1:40001\n127.0.0.1:40000\n");

    // Known phones only: the file is not written again (its CR LF ends stay).
    testsupport::WriteFile(file, "127.0.0.1:40001\r\n127.0.0.1:40002\r\n");
    // The serials match although their lines end in CR LF, so the CR is dropped on reading. The
    // listing runs against the file's order, which shows that the file was used.
    CDeviceRoster third;
    third.UseFile(file.string());
    devices = Phones({"127.0.0.1:40002", "127.0.0.1:40001"});
    third.Order(devices);
    EXPECT_EQ(SerialsOf(devices), (Serials{"127.0.0.1:40001", "127.0.0.1:40002"}));
    EXPECT_EQ(testsupport::ReadFile(file), "127.0.0.1:40001\r\n127.0.0.1:40002\r\n");
}

TEST(DeviceRoster, ADamagedFileKeepsWhatIsReadableAndIsWrittenCleanAgain) {
    testsupport::TempDir dir;
    const fs::path file = dir / "slotorder.dat";
    // Dropped here are the empty line, the lines holding control bytes or a NUL, the second "P",
    // the line of 200 characters and the last line, which has no newline. The length 11 is needed
    // because a plain literal would end at its NUL.
    const std::string damaged = std::string("P\n\n\x01\x02garbage\n") + std::string("NUL\0inside\n", 11) +
                                "Q\nP\n" + std::string(200, 'x') + "\nR-cut-short";
    EXPECT_EQ(CDeviceRoster::ParseFile(damaged), (Serials{"P", "Q"}));

    testsupport::WriteFile(file, damaged);
    CDeviceRoster roster;
    roster.UseFile(file.string());
    auto devices = Phones({"R", "Q", "P"});
    roster.Order(devices);
    EXPECT_EQ(SerialsOf(devices), (Serials{"P", "Q", "R"}));
    EXPECT_EQ(testsupport::ReadFile(file), "P\nQ\nR\n");

    // Pure noise, or a file that cannot be written: the session still orders its phones.
    testsupport::WriteFile(file, std::string("\xff\xfe\x00\x01\x7f", 5));
    CDeviceRoster noise;
    noise.UseFile(file.string());
    EXPECT_TRUE(noise.Remembered().empty());
    CDeviceRoster unwritable;
    // The parent folder does not exist, so nothing can be read or stored. The second Order call
    // shows that memory alone carries the order: "B", "A" stay ahead and "C" follows.
    unwritable.UseFile((dir / "no such folder" / "slotorder.dat").string());
    devices = Phones({"B", "A"});
    unwritable.Order(devices);
    devices = Phones({"A", "C", "B"});
    unwritable.Order(devices);
    EXPECT_EQ(SerialsOf(devices), (Serials{"B", "A", "C"}));
}

TEST(DeviceRoster, BeyondItsLimitTheOldestAbsentPhonesAreForgotten) {
    testsupport::TempDir dir;
    const fs::path file = dir / "slotorder.dat";
    Serials old;
    for (std::size_t i = 0; i < CDeviceRoster::kMaxRemembered; ++i) old.push_back("old" + std::to_string(i));
    testsupport::WriteFile(file, Lines(old));
    CDeviceRoster roster;
    roster.UseFile(file.string());
    // The file is full already, so "new" makes one serial too many and one has to go.
    auto devices = Phones({"new", "old0", "old5"});
    roster.Order(devices);
    EXPECT_EQ(SerialsOf(devices), (Serials{"old0", "old5", "new"}));
    const Serials kept = roster.Remembered();
    ASSERT_EQ(kept.size(), CDeviceRoster::kMaxRemembered);
    EXPECT_EQ(kept[0], "old0");
    EXPECT_EQ(kept[1], "old2");  // old1 went, old0 is attached
    EXPECT_EQ(kept.back(), "new");
}

// Recorded "adb devices" answers one after the other, as the run's poll sees them.
TEST(DeviceRoster, ConnectionStatesFollowAdbsListing) {
    CDeviceRoster roster;
    roster.SetSlots({"A", "B", "C", "D"});
    // Steps build on each other: changed holds, in rising order, the slots whose state differs
    // from the step before, whatever order adb listed them in.
    struct Step {
        const char* output;
        std::vector<int> changed;
        const char* texts[4];
    };
    const Step steps[] = {
        {"List of devices attached\nA\tdevice\nB\toffline\nC\tunauthorized\n\n",
         {1, 2, 3},
         {"已连接", "离线", "未授权", "已断开"}},
        // adb gave no answer (a server being restarted): nothing is known, nothing changes.
        {"", {}, {"已连接", "离线", "未授权", "已断开"}},
        {"* daemon not running; starting now at tcp:5037\n", {}, {"已连接", "离线", "未授权", "已断开"}},
        {"List of devices attached\nA\tdevice\nB\tdevice\nD\tno permissions (user in plugdev group; are your "
         "udev rules wrong?); see [http://developer.android.com/tools/device.html]\nC\tunauthorized\n\n",
         {1, 3},
         {"已连接", "已连接", "未授权", "离线"}},
        {"List of devices attached\nD\tdevice\nC\tdevice\nB\tdevice\nA\tdevice\n\n",
         {2, 3},
         {"已连接", "已连接", "已连接", "已连接"}},
        {"List of devices attached\n\n", {0, 1, 2, 3}, {"已断开", "已断开", "已断开", "已断开"}},
    };
    for (const Step& step : steps) {
        // The header line decides: with nothing below it all four slots are gone, while output
        // without it changes nothing. "no permissions" shows the same text as "offline".
        EXPECT_EQ(roster.ApplyListing(ParseAdbDevices(step.output, false)), step.changed) << step.output;
        for (int s = 0; s < 4; ++s)
            EXPECT_STREQ(roster::LinkText(roster.LinkOf(s)), step.texts[s]) << step.output;
    }
    // A rebuilt list starts connected.
    roster.SetSlots({"B", "E"});
    // "B" was gone after the last listing, yet starts connected in the new list. Slot 2 lies past
    // the end of the list and answers kGone.
    EXPECT_EQ(roster.LinkOf(0), roster::Link::kConnected);
    EXPECT_EQ(roster.LinkOf(1), roster::Link::kConnected);
    EXPECT_EQ(roster.LinkOf(2), roster::Link::kGone);
}

TEST(DeviceRoster, EachNewSlotNamesTheSlotItsPhoneHadBefore) {
    struct Case {
        Serials before, after;
        // One entry per slot in after: the phone's index in before, or -1 for a new phone. A phone
        // that dropped out has no entry.
        std::vector<int> from;
    };
    const Case cases[] = {
        {{"A", "B", "C"}, {"A", "B", "C"}, {0, 1, 2}},
        {{"A", "B", "C"}, {"A", "C"}, {0, 2}},
        {{"A", "B", "C"}, {"C", "A", "D"}, {2, 0, -1}},
        {{}, {"A", "B"}, {-1, -1}},
        {{"A", "B"}, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(CDeviceRoster::PreviousSlots(c.before, c.after), c.from);
}
