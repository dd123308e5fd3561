#pragma once
// The API test's pages: the tab host CApiTestDlg with the script editor (a
// page of the API-test site), the script manager CApiScriptManDlg (another
// page of it) and the runner CApiTestExDlg, a thin widget over CApiRunner.
// The web views start only when the host is first shown.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apitest/runner/api_runner.h"
#include "ui/html_brower.h"

// The window's side of the runner: work sent to the GUI thread runs there
// while the sender waits; bursts of "changed" become one refresh per 100 ms,
// which never waits for the run's threads.
class CQtRunnerHost : public QObject, public IRunnerHost {
    Q_OBJECT
  public:
    explicit CQtRunnerHost(QWidget* owner);
    ~CQtRunnerHost() override;

    // What the GUI thread runs with the changed bits; it returns the bits it
    // could not show yet, which are tried again a frame later.
    void SetRefresh(std::function<uint32_t(uint32_t)> refresh) { m_refresh = std::move(refresh); }

    void SendToOwner(int32_t message, const std::function<void()>& handler) override;
    void OnRunnerChanged(uint32_t what) override;
    void RunOwnerTasks() override;
    void ShowMessage(const std::string& text, const std::string& caption) override;

    // The longest time a refresh took on the GUI thread, in ms (for measurements).
    int64_t LongestRefreshMs() const { return m_longestRefresh; }
    // How many refreshes ran.
    int64_t Refreshes() const { return m_refreshes; }

  private:
    void ScheduleRefresh();
    void Refresh();

    struct Task {
        const std::function<void()>* handler;
        bool done = false;
    };
    QWidget* m_owner;
    std::thread::id m_guiThread;
    std::mutex m_lock;
    std::condition_variable m_done;
    std::deque<Task*> m_tasks;
    std::function<uint32_t(uint32_t)> m_refresh;
    std::atomic<uint32_t> m_pending{0};
    int64_t m_lastRefresh = 0;
    int64_t m_longestRefresh = 0;
    int64_t m_refreshes = 0;
};

class CApiTestExDlg : public QWidget {
    Q_OBJECT
  public:
    explicit CApiTestExDlg(QWidget* parent);
    ~CApiTestExDlg() override;

    CApiRunner& Runner() { return *m_runner; }
    CQtRunnerHost& Host() { return *m_host; }
    // A control by its id (apipage::Id).
    QWidget* Control(int id) const;
    QLineEdit* PathEdit() const { return m_path; }

    void OnChooseFile();
    void OnLoad();
    void OnPrepare();
    void OnStart();
    void OnAutoTest(bool on);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    uint32_t Refresh(uint32_t what);
    void FillFlows(const std::vector<apirun::FlowRow>& rows);
    void FillResults(const CApiRunner::View& view);
    void OnFlowRowChanged();
    void OnStepRowChanged();
    void TakeToken();
    std::string DefaultScript() const;
    // Where the choose-file dialog opens.
    QString ChooseStart() const;

    std::unique_ptr<CQtRunnerHost> m_host;
    std::unique_ptr<CApiRunner> m_runner;
    std::map<int, QWidget*> m_controls;
    QLabel* m_pathLabel = nullptr;
    QLineEdit* m_path = nullptr;
    QLineEdit* m_maxThreads = nullptr;
    QCheckBox* m_auto = nullptr;
    QPushButton* m_prepare = nullptr;
    QPushButton* m_start = nullptr;
    QLabel* m_status = nullptr;
    QTreeWidget* m_flows = nullptr;
    QTreeWidget* m_steps = nullptr;
    QTreeWidget* m_keyValues = nullptr;
    QTreeWidget* m_results = nullptr;
    QLineEdit* m_stepUrl = nullptr;
    QLineEdit* m_stepParam = nullptr;
    QLineEdit* m_stepHParam = nullptr;
    int m_lastStepRow = 0;
    // The results the list shows (CApiRunner::View).
    uint64_t m_resultsPushed = 0;
    uint64_t m_resultClears = 0;
};

class CApiTestDlg;

class CApiScriptManDlg : public QWidget, public IHtmlBrowerNotify {
    Q_OBJECT
  public:
    CApiScriptManDlg(QWidget* parent, CApiTestDlg* tabHost);
    // Makes the web view on the manager page (first call only).
    void EnsureWeb();
    KHtmlBrower* Web() const { return m_web.get(); }
    int32_t OnBeforeNavigate(const char* address, const char* query) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::unique_ptr<KHtmlBrower> m_web;
    CApiTestDlg* m_tabHost;
};

class CApiTestDlg : public QWidget, public IHtmlBrowerNotify {
    Q_OBJECT
  public:
    // Message 2024: a downloaded script's path for the runner.
    static constexpr int kMsgScriptDownloaded = 2024;

    explicit CApiTestDlg(QWidget* parent);
    ~CApiTestDlg() override;

    // Shown in the window: the web views start the first time.
    void OnShown();
    // Page 0 editor, 1 manager, 2 runner.
    void ShowPage(int page);
    // Message 2024.
    void OnScriptDownloaded(const std::string& path);

    int32_t OnBeforeNavigate(const char* address, const char* query) override;

    KHtmlBrower* EditorWeb() const { return m_editor.get(); }
    CApiScriptManDlg* ManagerPage() const { return m_manager; }
    CApiTestExDlg* RunnerPage() const { return m_runner; }
    QTabBar* Tabs() const { return m_tabs; }
    // The address and query of the editor's last navigation (labels 2032, 2033).
    QString LastAddress() const { return m_address->text(); }
    QString LastQuery() const { return m_query->text(); }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void PlacePages();

    std::unique_ptr<KHtmlBrower> m_editor;
    bool m_editorShown = true;
    CApiTestExDlg* m_runner = nullptr;
    CApiScriptManDlg* m_manager = nullptr;
    QTabBar* m_tabs = nullptr;
    QLabel* m_address = nullptr;
    QLabel* m_query = nullptr;
};

namespace ui {
// The cell's text is wider than the list draws it (cut with "…").
bool CellTextCut(const QAbstractItemView* view, const QModelIndex& index);
// An "app:" address of the API-test site: the script downloaded into config/,
// its path; none after showing why (owner of the message box: parent).
std::optional<std::string> DownloadAppLinkScript(QWidget* parent, const std::string& address);
// "http://<apiTestHost><path>".
std::string ApiSiteUrl(const std::string& path);
}  // namespace ui
