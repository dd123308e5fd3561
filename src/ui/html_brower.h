#pragma once
// KHtmlBrower: the embedded web view of the API pages, a QWebEngineView with
// its own page placed in a host widget less four insets. Every navigation
// passes the owner's hook first; form fields are read and set by name.
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "apitest/qvscript_interfaces.h"

class QKeyEvent;
#include <QWebEngineView>
class KBrowserPage;

namespace ui {
// The "app:" scheme of the API-test site's links. Must run before the
// QApplication is made (once; later calls do nothing).
void RegisterAppScheme();
}  // namespace ui

// Form operations' results besides 0.
enum : int32_t {
    kFormNoControl = -1,
    kFormNoDocument = -2,
    kFormNotHtml = -3,
    kFormsUnreadable = -4,
    kFormNoForm = -5,
    kFormNoMatch = -100,
};
// GetFormValue gives at most this many bytes.
inline constexpr size_t kFormValueMax = 1023;

class IHtmlBrower {
  public:
    virtual ~IHtmlBrower() = default;
    // Drops the view; the host widget stays unless the view made it.
    virtual void DestroyBrowser() = 0;
    virtual void SetNotify(IHtmlBrowerNotify* notify) = 0;
    // Loads url (system code page) when it begins with "http://" or "file://"
    // (any case); anything else is refused. Always 0.
    virtual int32_t Navigate(const char* url) = 0;
    // Navigations no longer reach the hook nor the debug output.
    virtual void DetachEvents() = 0;
    // Runs events while the host exists, until the application quits.
    virtual void RunMessageLoop() = 0;
    // The value (system code page, at most kFormValueMax bytes) of the first
    // form field called name; 0 or a kForm* code.
    virtual int32_t GetFormValue(const char* name, std::string& value) = 0;
    // Sets the first form field called name to value, or applies one of the
    // commands "disable", "enable", "readonly", "readwrite", "on", "off"; 0 or a kForm* code.
    virtual int32_t SetFormValue(const char* name, const char* value) = 0;
    virtual QWidget* GetHostWindow() = 0;
    // Asks the host to close (queued).
    virtual void CloseHost() = 0;
    virtual void SetInsets(int32_t left, int32_t top, int32_t right, int32_t bottom) = 0;
    // Shown: the view fills the host less the insets; hidden: out of sight, page kept.
    virtual void Show(int32_t flag) = 0;
    // Tab gives the view the keyboard focus; the event is never consumed here.
    virtual bool TranslateAccelerator(QKeyEvent* event) = 0;
    virtual QWidget* GetWindowHandle() = 0;
};

// The view's host side: the host widget, the insets, the view and the hook.
class KIEWindow {
  public:
    // What a page asking for a new window gets: 0 refused, 2 or 3 opened in this view.
    enum : int32_t { kNewWindowRefuse = 0, kNewWindowInView = 2 };

    explicit KIEWindow(QWidget* host);
    virtual ~KIEWindow();
    KIEWindow(const KIEWindow&) = delete;
    KIEWindow& operator=(const KIEWindow&) = delete;

    // Before every navigation: address is the URL up to its first "?", query
    // what follows it; 1 lets it go on.
    virtual int32_t OnNavigate(const char* address, const char* query);

    // Called by the page.
    bool BeforeNavigate(const QUrl& url);
    void NewWindowRequested(const QUrl& url);
    void ShowPageMessage(const QString& text);

    QWebEngineView* View() const { return m_view; }

  protected:
    bool CreateInPlace();
    void ReleaseControl();
    bool Advise();
    void Unadvise();
    QRect InsetRect() const;

    QPointer<QWidget> m_host;
    int32_t m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;
    int32_t m_contextMenu = 1;  // 1: the view's own context menu
    bool m_advised = false;
    bool m_inPlaceActive = false;
    bool m_ownWindow = false;
    int32_t m_newWindowMode = kNewWindowInView;
    QPointer<QWebEngineView> m_view;
    QPointer<KBrowserPage> m_page;
    IHtmlBrowerNotify* m_notify = nullptr;
    QMetaObject::Connection m_loadConnection;
};

class KHtmlBrower : public KIEWindow, public IHtmlBrower {
  public:
    explicit KHtmlBrower(QWidget* host);
    ~KHtmlBrower() override;

    int32_t OnNavigate(const char* address, const char* query) override;

    void DestroyBrowser() override;
    void SetNotify(IHtmlBrowerNotify* notify) override { m_notify = notify; }
    int32_t Navigate(const char* url) override;
    void DetachEvents() override;
    void RunMessageLoop() override;
    int32_t GetFormValue(const char* name, std::string& value) override;
    int32_t SetFormValue(const char* name, const char* value) override;
    QWidget* GetHostWindow() override { return m_host; }
    void CloseHost() override;
    void SetInsets(int32_t left, int32_t top, int32_t right, int32_t bottom) override;
    void Show(int32_t flag) override;
    bool TranslateAccelerator(QKeyEvent* event) override;
    QWidget* GetWindowHandle() override { return m_host; }

    // Made in place with the insets; false without a host.
    bool Create(int32_t left, int32_t top, int32_t right, int32_t bottom);
    bool Shown() const { return m_shown != 0; }

  private:
    // Runs a form script; its numeric result, or kFormsUnreadable when none came.
    int32_t RunFormScript(const QString& script, QString* value);

    int32_t m_shown = 1;
};

// A view made in place in host and given the owner's hook.
std::unique_ptr<KHtmlBrower> CreateHtmlBrower(IHtmlBrowerNotify* notify, QWidget* host, int32_t left,
                                              int32_t top, int32_t right, int32_t bottom);

// The hook's plain form: shows the address with the query as caption, lets it go on.
class CHtmlBrowerNotify : public IHtmlBrowerNotify {
  public:
    int32_t OnBeforeNavigate(const char* address, const char* query) override;
};
