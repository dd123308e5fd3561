#pragma once
// CTableControlDlg: the main window. A frameless 1024 x 700 window with the
// banner on top, two page buttons and the two pages under them; on its way up
// it runs the start-up checks and, 500 ms after the pages exist, the login.
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <map>
#include <memory>

#include "app/login_core.h"
#include "app/login_dlg.h"
#include "app/main_layout.h"
#include "app/main_pages.h"
#include "app/startup.h"
class QLabel;

class CTableControlDlg : public QWidget {
    Q_OBJECT
  public:
    explicit CTableControlDlg(MainPageFactories pages = DefaultPageFactories(),
                              startup::Steps steps = startup::DefaultSteps(),
                              CLoginCore::Deps login = CLoginCore::DefaultDeps());
    ~CTableControlDlg() override;

    // The start-up order. False when the program must end (a second instance,
    // a staged installer): the message was shown and nothing was created.
    bool Init();

    // Commands of the window.
    void ShowAdaptPage();
    void ShowApiPage();
    void ToggleMaximise();
    void OpenDataReport();
    void OpenHelp();
    // Messages from the login window.
    void OnPrintLoginSucessMsg();
    void OnLoginCancelled();

    // For tests and the screenshots.
    QWidget* Control(int id) const;
    int WindowState() const { return m_state.State(); }
    QRect PageRect() const;
    CLoginDlg* LoginWindow() const { return m_login; }
    IAdaptPage* AdaptPage() const { return m_adapt.get(); }
    // The rectangle of the work area the window maximises to (screen coordinates).
    static QRect WorkArea(const QWidget* window);

  signals:
    void loginWindowOpened();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void CreatePages();
    void CreateBanner();
    void LayoutBanner(int width);
    void PlacePages(const mainwnd::Rect& rect);
    void OpenLogin();
    void DestroyPages();

    MainPageFactories m_factories;
    startup::Steps m_steps;
    CLoginCore::Deps m_loginDeps;
    std::unique_ptr<IAdaptPage> m_adapt;
    std::unique_ptr<IMainPage> m_api;
    bool m_apiShown = false;
    std::map<int, QWidget*> m_controls;
    QPushButton* m_adaptButton = nullptr;
    QPushButton* m_apiButton = nullptr;
    QLabel* m_userName = nullptr;
    mainwnd::CWindowState m_state;
    QRect m_normalGeometry;
    QPointer<CLoginDlg> m_login;
    mainwnd::CWindowDrag m_drag;
};
