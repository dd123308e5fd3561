#include "ui/api_test_layout.h"

#include <algorithm>

namespace apipage {
namespace {

// How a control follows the page: its left edge, its width, its top, its height.
enum Anchor { kFixed = 0, kWiden = 1, kRight = 2, kTall = 4, kBottom = 8 };

struct Placement {
    int id;
    Rect base;
    int anchor;
};

constexpr Placement kPlacements[] = {
    {kPathLabel, {10, 14, 70, 20}, kFixed},
    {kPath, {80, 12, 372, 24}, kWiden},
    {kChoose, {460, 12, 72, 24}, kRight},
    {kLoad, {538, 12, 66, 24}, kRight},
    {kAutoTest, {612, 12, 110, 24}, kRight},
    {kMaxThreadsLabel, {726, 14, 80, 20}, kRight},
    {kMaxThreads, {806, 12, 56, 24}, kRight},
    {kPrepare, {870, 12, 66, 24}, kRight},
    {kStart, {944, 12, 70, 24}, kRight},
    {kStatus, {10, 44, 600, 20}, kFixed},
    {kFlows, {10, 70, 300, 210}, kFixed},
    {kSteps, {318, 70, 386, 210}, kWiden},
    {kKeyValues, {712, 70, 302, 210}, kRight},
    {kStepUrlLabel, {712, 286, 60, 20}, kRight},
    {kStepUrl, {772, 286, 242, 20}, kRight},
    {kStepParamLabel, {712, 310, 60, 20}, kRight},
    {kStepParam, {772, 310, 242, 20}, kRight},
    {kStepHParamLabel, {712, 334, 60, 20}, kRight},
    {kStepHParam, {772, 334, 242, 20}, kRight},
    {kResults, {10, 290, 1004, 220}, kWiden | kTall},
    {kNoteList, {10, 518, 1004, 20}, kWiden | kBottom},
    {kNoteThreads, {10, 542, 1004, 20}, kWiden | kBottom},
    {kResultLink, {914, 542, 100, 20}, kRight | kBottom},
};

}  // namespace

std::map<int, Rect> RunnerLayout(int width, int height) {
    const int dx = std::max(width, kBaseWidth) - kBaseWidth;
    const int dy = std::max(height, kBaseHeight) - kBaseHeight;
    std::map<int, Rect> out;
    for (const Placement& p : kPlacements) {
        Rect r = p.base;
        if (p.anchor & kWiden) r.width += dx;
        if (p.anchor & kRight) r.x += dx;
        if (p.anchor & kTall) r.height += dy;
        if (p.anchor & kBottom) r.y += dy;
        out[p.id] = r;
    }
    return out;
}

}  // namespace apipage
