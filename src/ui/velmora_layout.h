#pragma once
// Every rectangle of the adaptation page for its design area W x H (1024 x 700
// in the normal window, the work area when maximised), as plain data.
#include <array>
#include <map>

#include "ui/layout_rect.h"

namespace adaptlayout {

using Rect = layout::Rect;

// Control ids of the page.
enum Id {
    kStart = 1000,
    kStop = 1001,
    kRounds = 1002,
    kFolder = 1004,
    kRoundsLabel = 1008,
    kFolderLabel = 1010,
    kChoose = 1011,
    kGroupTitle = 1015,
    kDeviceList = 1017,
    kGroupBox = 1020,
    kTaskList = 1021,
    kApkTree = 1022,
    kTreeTitle = 1023,
    kNetTree = 1024,
    kRefresh = 1025,
    kTaskLabel = 1028,
    kDeviceLabel = 1029,
    kTab = 1032,
    kMakerLink = 10007,
    kEmblem = 10102,
    kBottom = 10104,
    kMakerName = 10105,
    kVersion = 10106,
    kTaskIcon = 10112,
    kDeviceIcon = 10113,
};

struct Layout {
    std::map<int, Rect> rects;
    std::array<int, 4> taskColumns{};
    std::array<int, 11> deviceColumns{};
};

Layout Compute(int width, int height);

}  // namespace adaptlayout
