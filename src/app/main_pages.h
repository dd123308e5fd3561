#pragma once
// The main window's two page areas. The window creates each page through a
// factory, places it, shows one at a time and tells the adaptation page when
// the login succeeded; everything else is the page's own business.
#include <QWidget>
#include <functional>
#include <memory>

class IMainPage {
  public:
    virtual ~IMainPage() = default;
    virtual QWidget* Widget() = 0;
    // The page's controls for the window's size: 1024 x 700, or the work area
    // when maximised.
    virtual void LayoutFor(int /*width*/, int /*height*/, bool /*maximised*/) {}
    // Shown for the first time or again (heavy parts may start here).
    virtual void OnShown() {}
};

class IAdaptPage : public IMainPage {
  public:
    // Message 1125: the page's start-up after the login.
    virtual void OnPrintLoginSucessMsg() = 0;
};

struct MainPageFactories {
    std::function<std::unique_ptr<IAdaptPage>(QWidget* parent)> adapt;
    std::function<std::unique_ptr<IMainPage>(QWidget* parent)> api;
};
// The program's pages.
MainPageFactories DefaultPageFactories();
