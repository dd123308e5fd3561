/*
 * Computes the main window's rectangles and the state behind maximising and dragging, without
 * touching a widget. The window passes in widths, the work area or pointer positions and applies
 * what comes back. CWindowState and CWindowDrag remember things between calls, so a window keeps
 * one of each.
 */
#include "app/main_layout.h"

#include <cstdlib>

namespace mainwnd {

// Controls on the right hang on w: at w = 1024 kClose starts at 1001. kMaximise and kRestore share
// one rectangle, so the caller must show just one of them.
std::vector<Placed> BannerLayout(int w) {
    return {
        {kBanner, {0, 0, w, 70}},
        {kLogo, {0, 0, 235, 52}},
        {kClose, {w - 23, 2, w - 2, 23}},
        {kMaximise, {w - 54, 2, w - 33, 23}},
        {kRestore, {w - 54, 2, w - 33, 23}},
        {kMinimise, {w - 85, 2, w - 64, 23}},
        {kUserIcon, {w - 210, 28, w - 184, 54}},
        {kHelp, {w - 309, 28, w - 240, 54}},
        {kDataReport, {w - 398, 28, w - 329, 54}},
        {kUserName, {w - 179, 33, w - 10, 61}},
    };
}

std::vector<Placed> PageButtonLayout() {
    return {
        {kAdaptPageButton, {40, 74, 180, kPageTop}},
        {kApiPageButton, {184, 74, 324, kPageTop}},
    };
}

CWindowState::Change CWindowState::Toggle(int workWidth, int workHeight) {
    Change c;
    if (m_state == 1) {
        c.maximise = true;
        c.pages = {0, kPageTop, workWidth, workHeight};
        c.bannerWidth = workWidth;
        c.showRestore = true;
        m_state = 0;
    } else {
        c.pages = {0, kPageTop, kNormalWidth, kNormalHeight};
        c.bannerWidth = kNormalWidth;
        c.showMaximise = true;
        m_state = 1;
    }
    return c;
}

void CWindowDrag::Press(Point pointer, Point window) {
    m_pressed = true;
    m_moving = false;
    m_pressAt = pointer;
    m_offset = {pointer.x - window.x, pointer.y - window.y};
}

std::optional<CWindowDrag::Point> CWindowDrag::Move(Point pointer, bool held, int dragDistance) {
    if (!held) {
        Release();
        return std::nullopt;
    }
    if (!m_pressed) return std::nullopt;
    if (!m_moving) {
        const int dx = pointer.x - m_pressAt.x, dy = pointer.y - m_pressAt.y;
        // The distance is the sum of both axes: with dragDistance 10, a motion of 4 and 5 still
        // counts as a click, 6 and 5 starts the drag.
        if (std::abs(dx) + std::abs(dy) < dragDistance) return std::nullopt;
        m_moving = true;
    }
    return Point{pointer.x - m_offset.x, pointer.y - m_offset.y};
}

}  // namespace mainwnd
