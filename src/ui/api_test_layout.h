#pragma once
// The runner page's controls for the page's size: each control keeps its
// distances to the edges it is anchored to, as placed for 1024 x 570.
#include <map>

namespace apipage {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// The size the controls are placed for.
inline constexpr int kBaseWidth = 1024;
inline constexpr int kBaseHeight = 570;
// The tab strip above the pages.
inline constexpr int kTabStrip = 30;

// Control ids of the runner page.
enum Id {
    kStart = 2000,
    kStepUrl = 2001,
    kStepParam = 2002,
    kPrepare = 2003,
    kFlows = 2004,
    kPath = 2005,
    kSteps = 2007,
    kLoad = 2008,
    kKeyValues = 2009,
    kResults = 2010,
    kStatus = 2011,
    kResultLink = 2012,
    kStepHParam = 2013,
    kMaxThreads = 2014,
    kAutoTest = 2015,
    kChoose = 2036,
    kMaxThreadsLabel = 2037,
    kNoteList = 2038,
    kNoteThreads = 2039,
    kPathLabel = 1998,
    // The hidden edits' labels.
    kStepUrlLabel = 3001,
    kStepParamLabel = 3002,
    kStepHParamLabel = 3013,
};

// Every control's rectangle for a page of width x height (never smaller than the base size).
std::map<int, Rect> RunnerLayout(int width, int height);

}  // namespace apipage
