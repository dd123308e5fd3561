#pragma once
// A control's rectangle as the layout functions compute it: left, top, right,
// bottom in its parent's coordinates. Plain data, without Qt, so the window's
// logic and its tests use it too.
namespace layout {

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

}  // namespace layout
