#include "ui/velmora_layout.h"

namespace adaptlayout {

Layout Compute(int w, int h) {
    Layout l;
    auto& r = l.rects;
    r[kEmblem] = {40, 12, 74, 46};
    r[kGroupBox] = {40, 51, w - 380, 191};
    r[kTreeTitle] = {w - 358, 5, w - 40, 25};
    r[kTab] = {w - 358, 28, w - 223, 48};
    r[kApkTree] = {w - 360, 53, w - 40, 191};
    r[kNetTree] = r[kApkTree];
    const int t = r[kApkTree].left;
    r[kStop] = {t - 110, 22, t - 30, 47};
    r[kStart] = {t - 210, 22, t - 130, 47};

    // The parameters inside the group frame (whose line runs 15 below its top).
    const Rect g = r[kGroupBox];
    r[kGroupTitle] = {g.left + 12, g.top + 6, g.left + 92, g.top + 24};
    r[kRoundsLabel] = {g.left + 20, g.top + 40, g.left + 120, g.top + 64};
    r[kRounds] = {g.left + 125, g.top + 40, g.left + 175, g.top + 64};
    r[kFolderLabel] = {g.left + 20, g.top + 84, g.left + 120, g.top + 108};
    r[kChoose] = {g.right - 90, g.top + 83, g.right - 20, g.top + 109};
    r[kFolder] = {g.left + 125, g.top + 84, g.right - 100, g.top + 108};

    r[kTaskLabel] = {88, 206, 168, 226};
    r[kTaskIcon] = {40, 200, 76, 226};
    const Rect task = {40, 236, w - 40, 236 + (h - 236 - 170) / 2 - 12};
    r[kTaskList] = task;
    const Rect devLabel = {88, task.bottom + 20, 168, task.bottom + 40};
    r[kDeviceLabel] = devLabel;
    r[kRefresh] = {devLabel.left + 100, devLabel.top - 3, devLabel.left + 180, devLabel.bottom + 3};
    r[kDeviceIcon] = {40, devLabel.top - 6, 76, devLabel.bottom};
    r[kDeviceList] = {40, r[kDeviceIcon].bottom + 10, w - 40, h - 145};

    const int b = h - 145;
    r[kBottom] = {0, b, w, h};
    r[kMakerName] = {40, b + 8, 250, b + 28};
    r[kVersion] = {270, b + 8, 470, b + 28};
    r[kMakerLink] = {492, b + 8, 767, b + 29};

    l.taskColumns[0] = 75;
    for (int c = 1; c < 4; ++c) l.taskColumns[c] = (w - 160) / 3 - 8;
    l.deviceColumns[0] = 75;
    for (int c = 1; c < 11; ++c) l.deviceColumns[c] = (w - 185) / 10;
    l.deviceColumns[6] += 25;
    return l;
}

}  // namespace adaptlayout
