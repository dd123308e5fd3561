#pragma once
// The main window's geometry as plain data: the banner's rectangles for a
// width, the page area, and the normal/maximised switch. The window applies
// what these return; tests check them as tables.
#include <optional>
#include <vector>

#include "ui/layout_rect.h"

namespace mainwnd {

// Left, top, right, bottom in the window's client coordinates.
using Rect = layout::Rect;

inline constexpr int kNormalWidth = 1024;
inline constexpr int kNormalHeight = 700;
// The pages start below the page buttons.
inline constexpr int kPageTop = 100;

// Control ids of the window.
enum Id {
    kAdaptPageButton = 1000,
    kApiPageButton = 1001,
    kMinimise = 10000,
    kMaximise = 10001,
    kClose = 10002,
    kRestore = 10003,
    kDataReport = 10004,
    kHelp = 10006,
    kBanner = 10100,
    kUserIcon = 10102,
    kUserName = 10103,
    kLogo = 10108,
};

struct Placed {
    int id = 0;
    Rect rect;
};
// Every banner control for window width W.
std::vector<Placed> BannerLayout(int width);
// The two page buttons under the banner (their bottom is the pages' top).
std::vector<Placed> PageButtonLayout();

// The state flag and the maximise/restore switch.
class CWindowState {
  public:
    struct Change {
        bool maximise = false;  // true: maximise the window, false: restore it
        Rect pages;             // both pages' rectangle, client coordinates
        int bannerWidth = 0;
        bool showMaximise = false;
        bool showRestore = false;
    };
    // 1 normal, 0 maximised.
    int State() const { return m_state; }
    // Commands 10001/10003. workWidth/workHeight: the desktop's work area,
    // which the maximised window fills, so its client origin is the area's.
    Change Toggle(int workWidth, int workHeight);

  private:
    int m_state = 1;
};

// Dragging a frameless window by a free spot. Only a press followed by a
// motion past the drag distance with the button still held moves it; a move
// event without the button ends the drag, since its release may have gone to
// another window (a dialog that closed under the pointer, a grab elsewhere).
class CWindowDrag {
  public:
    struct Point {
        int x = 0, y = 0;
    };
    // The left button went down at pointer (screen) with the window's top-left at window.
    void Press(Point pointer, Point window);
    // The pointer moved; held: the left button is down. The window's new top-left when it is to move.
    std::optional<Point> Move(Point pointer, bool held, int dragDistance);
    void Release() { m_pressed = m_moving = false; }
    // Past the drag distance: the window follows the pointer.
    bool Moving() const { return m_moving; }

  private:
    bool m_pressed = false;
    bool m_moving = false;
    Point m_pressAt;
    Point m_offset;  // pointer minus the window's top-left at the press
};

}  // namespace mainwnd
