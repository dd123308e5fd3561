#include "app/main_layout.h"

namespace mainwnd {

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

}  // namespace mainwnd
