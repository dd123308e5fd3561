#include "ui/html_brower.h"

#include <strings.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QVariant>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <cstdio>

#include "foundation/text.h"
#include "platform/clock.h"
#include "ui/message_box.h"

namespace {

// How long a form script may take before the forms count as unreadable.
constexpr int64_t kFormScriptMs = 5000;
// Longest URL handed to the hook, in bytes.
constexpr size_t kUrlMax = 4095;

QString FromSystem(const char* text) {
    return text == nullptr ? QString() : QString::fromStdU16String(AnsiToWide(text));
}

std::string ToSystem(const QString& text) {
    return WideToAnsi(text.toStdU16String());
}

// A JavaScript string literal of plain ASCII: everything but letters, digits
// and a few harmless marks is written as \uXXXX, so no value can end the
// literal, close a script element or run as code.
QString JsString(const QString& text) {
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' ||
            u == '_' || u == '-' || u == '.' || u == ',' || u == ':') {
            out += c;
        } else {
            out += QStringLiteral("\\u%1").arg(static_cast<unsigned>(u), 4, 16, QLatin1Char('0'));
        }
    }
    return out + QLatin1Char('"');
}

// The walk over every form's elements. mode "get" answers [0, value] for the
// first field called n that gives one; "set" applies v to the first match.
constexpr char kFormScript[] = R"JS(
(function (mode, n, v) {
  var d = document;
  if (!d) return -2;
  if (!(d instanceof HTMLDocument) || !d.documentElement ||
      d.documentElement.namespaceURI !== 'http://www.w3.org/1999/xhtml') return -3;
  var forms;
  try { forms = d.forms; } catch (e) { return -4; }
  if (!forms) return -4;
  if (forms.length === 0) return -5;
  var lv = mode === 'set' ? v.toLowerCase() : '';
  var noText = ['checkbox', 'radio', 'hidden', 'submit', 'reset', 'button', 'image', 'file'];
  for (var i = 0; i < forms.length; ++i) {
    var els = forms[i].elements;
    for (var j = 0; j < els.length; ++j) {
      var e = els[j];
      if (e.name !== n) continue;
      var tag = e.tagName.toLowerCase();
      if (tag === 'input') {
        var type = (e.type || '').toLowerCase();
        if (noText.indexOf(type) < 0) {
          if (mode === 'get') return [0, e.value];
          if (lv === 'disable') e.disabled = true;
          else if (lv === 'enable') e.disabled = false;
          else if (lv === 'readonly') e.readOnly = true;
          else if (lv === 'readwrite') e.readOnly = false;
          else e.value = v;
          return 0;
        }
        if (type === 'checkbox' || type === 'radio') {
          if (mode === 'get') { if (e.checked) return [0, e.value]; continue; }
          if (type === 'radio') e.checked = true;
          else if (lv === 'disable') e.disabled = true;
          else if (lv === 'enable') e.disabled = false;
          else if (lv === 'on') e.checked = true;
          else if (lv === 'off') e.checked = false;
          else e.value = v;
          return 0;
        }
        if (type !== 'hidden') continue;
      } else if (tag !== 'textarea' && tag !== 'select') {
        continue;
      }
      if (mode === 'get') return [0, e.value];
      e.value = v;
      return 0;
    }
  }
  return -100;
})(%1, %2, %3)
)JS";

class CAppSchemeHandler : public QWebEngineUrlSchemeHandler {
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    // "app:" links are acted on before navigating; nothing is ever served.
    void requestStarted(QWebEngineUrlRequestJob* job) override {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
    }
};

QWebEngineProfile* BrowserProfile() {
    QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
    if (profile->urlSchemeHandler("app") == nullptr)
        profile->installUrlSchemeHandler("app", new CAppSchemeHandler(profile));
    return profile;
}

void DebugOutput(const char* tag, const std::string& text) {
    std::fprintf(stderr, "%s - %s\n", tag, text.c_str());
}

}  // namespace

class KBrowserPage : public QWebEnginePage {
  public:
    KBrowserPage(QWebEngineProfile* profile, QObject* parent, KIEWindow* site)
        : QWebEnginePage(profile, parent), m_site(site) {
        connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
            if (m_site != nullptr) m_site->NewWindowRequested(request.requestedUrl());
        });
    }
    void Detach() { m_site = nullptr; }
    void Attach(KIEWindow* site) { m_site = site; }
    KIEWindow* Site() const { return m_site; }

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        return m_site == nullptr || m_site->BeforeNavigate(url);
    }
    // New windows arrive through newWindowRequested.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptAlert(const QUrl&, const QString& msg) override {
        if (m_site != nullptr) m_site->ShowPageMessage(msg);
    }

  private:
    KIEWindow* m_site;
};

namespace ui {

void RegisterAppScheme() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    QWebEngineUrlScheme scheme("app");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags({});
    QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace ui

KIEWindow::KIEWindow(QWidget* host) : m_host(host) {}

KIEWindow::~KIEWindow() {
    ReleaseControl();
}

int32_t KIEWindow::OnNavigate(const char*, const char*) {
    return 1;
}

QRect KIEWindow::InsetRect() const {
    if (!m_host) return {};
    return m_host->rect().adjusted(m_left, m_top, -m_right, -m_bottom);
}

bool KIEWindow::CreateInPlace() {
    if (!m_host) return false;
    auto* view = new QWebEngineView(m_host);
    auto* page = new KBrowserPage(BrowserProfile(), view, this);
    page->settings()->setAttribute(QWebEngineSettings::AutoLoadImages, true);
    page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    view->setPage(page);
    view->setContextMenuPolicy(m_contextMenu != 0 ? Qt::DefaultContextMenu : Qt::NoContextMenu);
    view->setGeometry(InsetRect());
    m_view = view;
    m_page = page;
    m_inPlaceActive = true;
    if (!Advise()) std::fputs("Failed to Advise\n", stderr);
    return true;
}

bool KIEWindow::Advise() {
    if (!m_page) return false;
    m_page->Attach(this);
    m_loadConnection = QObject::connect(m_page, &QWebEnginePage::loadFinished, m_page, [this](bool ok) {
        if (!ok || !m_page) return;
        DebugOutput("NavC2", ToSystem(m_page->url().toString(QUrl::FullyEncoded)));
        std::fputs("DISPID_DOCUMENTCOMPLETE\n", stderr);
    });
    m_advised = true;
    return true;
}

void KIEWindow::Unadvise() {
    if (!m_advised) {
        std::fputs("Failed to Unadvise\n", stderr);
        return;
    }
    QObject::disconnect(m_loadConnection);
    if (m_page) m_page->Detach();
    m_advised = false;
}

void KIEWindow::ReleaseControl() {
    if (m_advised) Unadvise();
    m_inPlaceActive = false;
    // The page is the view's child and goes with it; later in the event loop,
    // since this may run inside one of the page's own calls.
    if (m_view) m_view->deleteLater();
    m_view = nullptr;
    m_page = nullptr;
    if (m_ownWindow && m_host) m_host->deleteLater();
}

bool KIEWindow::BeforeNavigate(const QUrl& url) {
    std::string text = ToSystem(url.toString(QUrl::FullyEncoded));
    text = std::string(AnsiPrefix(text, kUrlMax));
    DebugOutput("Nav 2", text);
    const size_t mark = text.find('?');
    std::string address = text.substr(0, mark);
    std::string query = mark == std::string::npos ? std::string() : text.substr(mark + 1);
    if (url.scheme().compare(QLatin1String("app"), Qt::CaseInsensitive) == 0) {
        // Nothing is served behind "app:": the link is acted on, the page stays.
        // The hook may download and show message boxes, which must not run
        // inside the engine's navigation call.
        QPointer<KBrowserPage> page = m_page;
        QTimer::singleShot(0, page, [page, address, query] {
            if (page && page->Site() != nullptr) page->Site()->OnNavigate(address.c_str(), query.c_str());
        });
        return false;
    }
    return OnNavigate(address.c_str(), query.c_str()) == 1;
}

void KIEWindow::NewWindowRequested(const QUrl& url) {
    if (m_newWindowMode != 2 && m_newWindowMode != 3) return;
    // The page asked for a window of its own: it opens here and passes the hook like any other.
    if (m_page) m_page->load(url);
}

void KIEWindow::ShowPageMessage(const QString& text) {
    ui::ShowMessageBox(m_host, text, QStringLiteral("来自网页的消息"));
}

KHtmlBrower::KHtmlBrower(QWidget* host) : KIEWindow(host) {}

KHtmlBrower::~KHtmlBrower() {
    DestroyBrowser();
}

int32_t KHtmlBrower::OnNavigate(const char* address, const char* query) {
    return m_notify != nullptr ? m_notify->OnBeforeNavigate(address, query) : 1;
}

bool KHtmlBrower::Create(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    SetInsets(left, top, right, bottom);
    if (!CreateInPlace()) return false;
    Show(m_shown);
    return true;
}

void KHtmlBrower::DestroyBrowser() {
    ReleaseControl();
}

int32_t KHtmlBrower::Navigate(const char* url) {
    if (!m_view || url == nullptr) return 0;
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "file://", 7) != 0) return 0;
    m_view->load(QUrl(FromSystem(url)));
    return 0;
}

void KHtmlBrower::DetachEvents() {
    Unadvise();
}

void KHtmlBrower::RunMessageLoop() {
    if (!m_host) return;
    QEventLoop loop;
    QObject::connect(m_host, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

void KHtmlBrower::CloseHost() {
    if (m_host) QMetaObject::invokeMethod(m_host, &QWidget::close, Qt::QueuedConnection);
}

void KHtmlBrower::SetInsets(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    m_left = left;
    m_top = top;
    m_right = right;
    m_bottom = bottom;
}

void KHtmlBrower::Show(int32_t flag) {
    m_shown = flag;
    if (!m_view) return;
    if (flag != 0) {
        m_view->setGeometry(InsetRect());
        m_view->show();
    } else {
        m_view->hide();
    }
}

bool KHtmlBrower::TranslateAccelerator(QKeyEvent* event) {
    if (event != nullptr && m_view && event->key() == Qt::Key_Tab &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
        m_view->setFocus(Qt::TabFocusReason);
    return false;
}

int32_t KHtmlBrower::RunFormScript(const QString& script, QString* value) {
    if (!m_page) return kFormNoControl;
    if (m_page->url().isEmpty()) return kFormNoDocument;
    struct Outcome {
        bool done = false;
        QVariant result;
    };
    auto outcome = std::make_shared<Outcome>();
    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    m_page->runJavaScript(script, QWebEngineScript::ApplicationWorld, [outcome, waiting](const QVariant& r) {
        outcome->done = true;
        outcome->result = r;
        if (waiting) waiting->quit();
    });
    if (!outcome->done) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(plat::Scaled(kFormScriptMs));
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!outcome->done) return kFormsUnreadable;
    const QVariant& r = outcome->result;
    if (r.typeId() == QMetaType::QVariantList) {
        const QVariantList list = r.toList();
        if (list.size() == 2 && list[0].toInt() == 0) {
            if (value != nullptr) *value = list[1].toString();
            return 0;
        }
        return kFormsUnreadable;
    }
    bool ok = false;
    const int code = r.toInt(&ok);
    return ok ? code : kFormsUnreadable;
}

int32_t KHtmlBrower::GetFormValue(const char* name, std::string& value) {
    value.clear();
    QString text;
    const int32_t code = RunFormScript(
        QString::fromLatin1(kFormScript)
            .arg(JsString(QStringLiteral("get")), JsString(FromSystem(name)), JsString(QString())),
        &text);
    if (code == 0) value = std::string(AnsiPrefix(ToSystem(text), kFormValueMax));
    return code;
}

int32_t KHtmlBrower::SetFormValue(const char* name, const char* value) {
    return RunFormScript(
        QString::fromLatin1(kFormScript)
            .arg(JsString(QStringLiteral("set")), JsString(FromSystem(name)), JsString(FromSystem(value))),
        nullptr);
}

std::unique_ptr<KHtmlBrower> CreateHtmlBrower(IHtmlBrowerNotify* notify, QWidget* host, int32_t left,
                                              int32_t top, int32_t right, int32_t bottom) {
    auto view = std::make_unique<KHtmlBrower>(host);
    view->SetNotify(notify);
    view->Create(left, top, right, bottom);
    return view;
}

int32_t CHtmlBrowerNotify::OnBeforeNavigate(const char* address, const char* query) {
    ui::ShowMessageBox(nullptr, FromSystem(address), FromSystem(query));
    return 1;
}
