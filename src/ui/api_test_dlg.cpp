#include "ui/api_test_dlg.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <ctime>

#include "apitest/runner/script_download.h"
#include "apitest/runner/text_edge.h"
#include "foundation/debug_log.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/clock.h"
#include "service/service_request.h"
#include "ui/api_test_layout.h"
#include "ui/message_box.h"
#include "ui/placement.h"

namespace {

// The lists are refreshed ten times a second at most: each refresh paints, and
// while thousands of run threads share the processors a paint takes long.
constexpr int64_t kFrameMs = 100;
// The path box holds at most this many characters.
constexpr int kPathMax = 259;
// Columns of the results list.
enum { kResultStart = 2, kResultEnd = 3, kResultUrl = 5 };

QString Q(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

QRect ToQRect(const apipage::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

void WhiteBackground(QWidget* w) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, Qt::white);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// Enter and Escape do nothing on the API pages.
bool SwallowedKey(QKeyEvent* event) {
    const int key = event->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

struct Column {
    const char* caption;
    int width;
};

// Shows a cell's whole text as its tooltip when the list draws it cut with "…".
class CElidedTipDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (event->type() != QEvent::ToolTip || !index.data(Qt::ToolTipRole).toString().isEmpty())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        if (ui::CellTextCut(view, index)) {
            QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view->viewport(),
                               option.rect);
        } else {
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
};

QTreeWidget* MakeList(QWidget* parent, std::initializer_list<Column> columns) {
    auto* list = new QTreeWidget(parent);
    list->setItemDelegate(new CElidedTipDelegate(list));
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setAllColumnsShowFocus(true);
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList captions;
    for (const Column& c : columns) captions << QString::fromUtf8(c.caption);
    list->setHeaderLabels(captions);
    int i = 0;
    for (const Column& c : columns) list->setColumnWidth(i++, c.width);
    list->header()->setStretchLastSection(false);
    return list;
}

// Makes the list hold exactly rows items, keeping those it has.
void ResizeList(QTreeWidget* list, int rows) {
    while (list->topLevelItemCount() > rows) delete list->takeTopLevelItem(list->topLevelItemCount() - 1);
    while (list->topLevelItemCount() < rows) list->addTopLevelItem(new QTreeWidgetItem(list));
}

void SetCell(QTreeWidget* list, int row, int column, const QString& text) {
    QTreeWidgetItem* item = list->topLevelItem(row);
    if (item != nullptr && item->text(column) != text) item->setText(column, text);
}

}  // namespace

// ---------------------------------------------------------------- host

CQtRunnerHost::CQtRunnerHost(QWidget* owner) : m_owner(owner), m_guiThread(std::this_thread::get_id()) {}

CQtRunnerHost::~CQtRunnerHost() {
    // Nobody may still wait: the runner has gone first and served what it sent.
    RunOwnerTasks();
}

void CQtRunnerHost::SendToOwner(int32_t, const std::function<void()>& handler) {
    if (std::this_thread::get_id() == m_guiThread) {
        handler();
        return;
    }
    Task task{&handler};
    std::unique_lock lock(m_lock);
    m_tasks.push_back(&task);
    QMetaObject::invokeMethod(this, &CQtRunnerHost::RunOwnerTasks, Qt::QueuedConnection);
    m_done.wait(lock, [&] { return task.done; });
}

void CQtRunnerHost::RunOwnerTasks() {
    std::unique_lock lock(m_lock);
    while (!m_tasks.empty()) {
        Task* task = m_tasks.front();
        m_tasks.pop_front();
        lock.unlock();
        try {
            (*task->handler)();
        } catch (const std::exception& e) {
            apirun::NoteFailure("runner page task failed", e.what());
        } catch (...) {
            apirun::NoteFailure("runner page task failed", "unknown exception");
        }
        lock.lock();
        task->done = true;
        m_done.notify_all();
    }
}

void CQtRunnerHost::ShowMessage(const std::string& text, const std::string& caption) {
    // Message boxes belong to the GUI thread; the caller waits for the click as before.
    SendToOwner(0, [&] { ui::ShowMessageBox(m_owner, text, caption); });
}

void CQtRunnerHost::OnRunnerChanged(uint32_t what) {
    // 4000 threads may call at once: only the first of a burst posts anything.
    if (m_pending.fetch_or(what) == 0)
        QMetaObject::invokeMethod(this, &CQtRunnerHost::ScheduleRefresh, Qt::QueuedConnection);
}

void CQtRunnerHost::ScheduleRefresh() {
    const int64_t since = plat::NowRealMs() - m_lastRefresh;
    if (since >= kFrameMs) {
        Refresh();
        return;
    }
    QTimer::singleShot(static_cast<int>(kFrameMs - since), this, &CQtRunnerHost::Refresh);
}

void CQtRunnerHost::Refresh() {
    const int64_t started = plat::NowRealMs();
    m_lastRefresh = started;
    const uint32_t what = m_pending.exchange(0);
    ++m_refreshes;
    const uint32_t left = what != 0 && m_refresh ? m_refresh(what) : 0;
    m_longestRefresh = std::max(m_longestRefresh, plat::NowRealMs() - started);
    // Not shown yet (the run's threads held the lists): again next frame, unless a
    // change posted since has already asked for a refresh.
    if (left != 0 && m_pending.fetch_or(left) == 0)
        QTimer::singleShot(kFrameMs, this, &CQtRunnerHost::Refresh);
}

// ---------------------------------------------------------------- runner page

CApiTestExDlg::CApiTestExDlg(QWidget* parent) : QWidget(parent) {
    using namespace apipage;
    WhiteBackground(this);
    auto add = [this](int id, QWidget* w) {
        m_controls[id] = w;
        return w;
    };
    m_pathLabel = new QLabel(QStringLiteral("脚本文件："), this);
    add(kPathLabel, m_pathLabel);
    m_path = new QLineEdit(this);
    m_path->setMaxLength(kPathMax);
    add(kPath, m_path);
    auto* choose = new QPushButton(QStringLiteral("选择文件"), this);
    add(kChoose, choose);
    auto* load = new QPushButton(QStringLiteral("加载"), this);
    add(kLoad, load);
    m_auto = new QCheckBox(QStringLiteral("开启自动测试"), this);
    add(kAutoTest, m_auto);
    add(kMaxThreadsLabel, new QLabel(QStringLiteral("最大线程数："), this));
    m_maxThreads = new QLineEdit(this);
    m_maxThreads->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), m_maxThreads));
    add(kMaxThreads, m_maxThreads);
    m_prepare = new QPushButton(QStringLiteral("准备"), this);
    add(kPrepare, m_prepare);
    m_start = new QPushButton(QStringLiteral("执行"), this);
    add(kStart, m_start);
    m_status = new QLabel(this);
    add(kStatus, m_status);
    m_flows = MakeList(this, {{"ID", 30}, {"名称", 80}, {"线程", 50}, {"时间", 50}, {"结束线程数", 80}});
    add(kFlows, m_flows);
    m_steps = MakeList(this, {{"URL", 200}, {"参数", 300}});
    add(kSteps, m_steps);
    m_keyValues = MakeList(this, {{"KEY", 100}, {"VALUE", 190}});
    add(kKeyValues, m_keyValues);
    m_results = MakeList(this, {{"任务ID", 50},
                                {"线程ID", 50},
                                {"开始时间", 150},
                                {"结束时间", 150},
                                {"用时", 50},
                                {"URL", 500},
                                {"结果", 50}});
    // The bar stays: its appearing at a run's first rows would lay the list out again.
    m_results->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The times are as wide as the font makes them; the URL takes what is left.
    const int margin =
        2 * (m_results->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_results) + 1);
    const int stamp =
        m_results->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00:000")) + margin + 4;
    for (int column : {kResultStart, kResultEnd})
        m_results->setColumnWidth(column, std::max(m_results->columnWidth(column), stamp));
    m_results->header()->setSectionResizeMode(kResultUrl, QHeaderView::Stretch);
    add(kResults, m_results);
    for (auto [id, labelId, text] :
         {std::tuple{kStepUrl, kStepUrlLabel, "URL："}, std::tuple{kStepParam, kStepParamLabel, "参数："},
          std::tuple{kStepHParam, kStepHParamLabel, "头参数："}}) {
        add(labelId, new QLabel(QString::fromUtf8(text), this))->hide();
        auto* edit = new QLineEdit(this);
        edit->hide();
        add(id, edit);
        (id == kStepUrl ? m_stepUrl : id == kStepParam ? m_stepParam : m_stepHParam) = edit;
    }
    add(kNoteList,
        new QLabel(QStringLiteral("注意：返回数据可能显示不全，是List控件导致的，目前测试程序不管这个，"
                                  "后续结果直接上报即可！"),
                   this));
    add(kNoteThreads,
        new QLabel(QStringLiteral("目前线程总数不建议超过5000，否则容易出现创建线程失败！"), this));
    add(kResultLink, new QLabel(QStringLiteral("<a href=\"#\">结果记录文件</a>"), this))->hide();

    m_host = std::make_unique<CQtRunnerHost>(this);
    m_host->SetRefresh([this](uint32_t what) { return Refresh(what); });
    m_runner = std::make_unique<CApiRunner>(*m_host);
    m_path->setText(Q(DefaultScript()));
    m_maxThreads->setText(QString::number(m_runner->Engine().GetMaxThread()));

    connect(choose, &QPushButton::clicked, this, &CApiTestExDlg::OnChooseFile);
    connect(load, &QPushButton::clicked, this, &CApiTestExDlg::OnLoad);
    connect(m_prepare, &QPushButton::clicked, this, &CApiTestExDlg::OnPrepare);
    connect(m_start, &QPushButton::clicked, this, &CApiTestExDlg::OnStart);
    connect(m_auto, &QCheckBox::toggled, this, &CApiTestExDlg::OnAutoTest);
    connect(m_flows, &QTreeWidget::currentItemChanged, this, &CApiTestExDlg::OnFlowRowChanged);
    connect(m_steps, &QTreeWidget::currentItemChanged, this, &CApiTestExDlg::OnStepRowChanged);
    resize(kBaseWidth, kBaseHeight);
}

CApiTestExDlg::~CApiTestExDlg() {
    // The engine's threads and the scheduler end before the host they call.
    m_runner.reset();
    m_host->SetRefresh(nullptr);
}

QWidget* CApiTestExDlg::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

std::string CApiTestExDlg::DefaultScript() const {
    return GetWorkPath() + "/config/test.xml";
}

void CApiTestExDlg::TakeToken() {
    m_runner->SetToken(GetLoginData().token);
}

void CApiTestExDlg::resizeEvent(QResizeEvent*) {
    for (const auto& [id, rect] : apipage::RunnerLayout(width(), height())) {
        if (QWidget* w = Control(id)) w->setGeometry(ToQRect(rect));
    }
}

void CApiTestExDlg::keyPressEvent(QKeyEvent* event) {
    if (SwallowedKey(event)) return event->accept();
    QWidget::keyPressEvent(event);
}

QString CApiTestExDlg::ChooseStart() const {
    // The script in the box (selected in its folder), its folder, else the scripts' folder.
    const QFileInfo box(m_path->text());
    if (box.isAbsolute() && box.exists()) return box.absoluteFilePath();
    if (box.isAbsolute() && box.absoluteDir().exists()) return box.absolutePath();
    const QString config = Q(GetWorkPath() + "/config");
    QDir().mkpath(config);
    return config;
}

void CApiTestExDlg::OnChooseFile() {
    const QString path = ui::ChooseOpenFile(this, QStringLiteral("选择脚本文件"), ChooseStart(),
                                            QStringLiteral("XML 文件 (*.xml *.XML);;所有文件 (*)"));
    if (!path.isEmpty()) m_path->setText(path);
}

void CApiTestExDlg::OnLoad() {
    TakeToken();
    const std::string path = m_path->text().left(kPathMax).toStdString();
    const int32_t max = m_maxThreads->text().toInt();
    if (m_auto->isChecked()) {
        m_runner->LoadAutoFolder(path, max);
    } else {
        m_runner->Load(path, max);
    }
}

void CApiTestExDlg::OnPrepare() {
    TakeToken();
    m_runner->PrepareInBackground();
}

void CApiTestExDlg::OnStart() {
    TakeToken();
    m_runner->Start();
}

void CApiTestExDlg::OnAutoTest(bool on) {
    m_prepare->setEnabled(!on);
    m_start->setEnabled(!on);
    m_path->setText(Q(on ? GetWorkPath() + "/config" : DefaultScript()));
    m_pathLabel->setText(on ? QStringLiteral("脚本目录：") : QStringLiteral("脚本文件："));
}

void CApiTestExDlg::OnFlowRowChanged() {
    QTreeWidgetItem* item = m_flows->currentItem();
    if (item == nullptr || item->text(0).isEmpty()) return;
    m_runner->SelectFlow(m_flows->indexOfTopLevelItem(item));
}

void CApiTestExDlg::OnStepRowChanged() {
    QTreeWidgetItem* item = m_steps->currentItem();
    if (item == nullptr) return;
    const int row = m_steps->indexOfTopLevelItem(item);
    if (row == m_lastStepRow) return;
    m_lastStepRow = row;
    m_stepUrl->setText(item->text(0));
    m_stepParam->setText(item->text(1));
}

void CApiTestExDlg::FillFlows(const std::vector<apirun::FlowRow>& rows) {
    QSignalBlocker block(m_flows);
    ResizeList(m_flows, static_cast<int>(rows.size()));
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const auto& r = rows[static_cast<size_t>(i)];
        SetCell(m_flows, i, 0, QString::number(r.id));
        SetCell(m_flows, i, 1, Q(r.name));
        SetCell(m_flows, i, 2, QString::number(r.threads));
        SetCell(m_flows, i, 3, QString::number(r.time));
        SetCell(m_flows, i, 4, QString::number(r.endedThreads));
    }
}

void CApiTestExDlg::FillResults(const CApiRunner::View& view) {
    auto fill = [](QTreeWidgetItem* item, const apirun::ResultRow& r) {
        int c = 0;
        for (const std::string* text :
             {&r.taskId, &r.threadId, &r.start, &r.end, &r.duration, &r.url, &r.status})
            item->setText(c++, Q(*text));
    };
    m_resultsPushed = view.resultsPushed;
    m_resultClears = view.resultClears;
    if (view.resultsCleared) {
        ResizeList(m_results, static_cast<int>(view.newResults.size()));
        for (int i = 0; i < static_cast<int>(view.newResults.size()); ++i)
            fill(m_results->topLevelItem(i), view.newResults[static_cast<size_t>(i)]);
        return;
    }
    // Only the calls that came since the last frame: new rows on top, the oldest go.
    if (view.newResults.empty()) return;
    QList<QTreeWidgetItem*> added;
    added.reserve(static_cast<qsizetype>(view.newResults.size()));
    for (const auto& r : view.newResults) {
        auto* item = new QTreeWidgetItem;
        fill(item, r);
        added.append(item);
    }
    m_results->insertTopLevelItems(0, added);
    while (m_results->topLevelItemCount() > static_cast<int>(view.resultCount))
        delete m_results->takeTopLevelItem(m_results->topLevelItemCount() - 1);
}

uint32_t CApiTestExDlg::Refresh(uint32_t what) {
    // A paint now would wait behind thousands of waking threads: shown a frame later.
    if (m_runner->StartWaveUnderWay()) return what;
    CApiRunner::View view;
    if (!m_runner->TryView(what, m_resultsPushed, m_resultClears, view)) return what;
    if (what & kChangedFlows) FillFlows(view.flows);
    if (what & kChangedSteps) {
        QSignalBlocker block(m_steps);
        ResizeList(m_steps, static_cast<int>(view.steps.size()));
        for (int i = 0; i < static_cast<int>(view.steps.size()); ++i) {
            SetCell(m_steps, i, 0, Q(view.steps[static_cast<size_t>(i)].url));
            SetCell(m_steps, i, 1, Q(view.steps[static_cast<size_t>(i)].param));
        }
    }
    if (what & kChangedKeyValues) {
        ResizeList(m_keyValues, static_cast<int>(view.keyValues.size()));
        for (int i = 0; i < static_cast<int>(view.keyValues.size()); ++i) {
            SetCell(m_keyValues, i, 0, Q(view.keyValues[static_cast<size_t>(i)].key));
            SetCell(m_keyValues, i, 1, Q(view.keyValues[static_cast<size_t>(i)].value));
        }
    }
    if (what & kChangedResults) FillResults(view);
    if (what & kChangedStatus) m_status->setText(Q(view.status));
    if (what & kChangedButtons) m_prepare->setEnabled(view.prepareEnabled);
    return 0;
}

// ---------------------------------------------------------------- manager page

CApiScriptManDlg::CApiScriptManDlg(QWidget* parent, CApiTestDlg* tabHost)
    : QWidget(parent), m_tabHost(tabHost) {
    WhiteBackground(this);
}

void CApiScriptManDlg::EnsureWeb() {
    if (m_web) return;
    m_web = CreateHtmlBrower(this, this, 0, apipage::kTabStrip, 0, 0);
    m_web->Navigate(ui::ApiSiteUrl("/apitest/index/manage").c_str());
    m_web->Show(1);
}

void CApiScriptManDlg::resizeEvent(QResizeEvent*) {
    if (m_web) m_web->Show(1);
}

void CApiScriptManDlg::keyPressEvent(QKeyEvent* event) {
    if (SwallowedKey(event)) return event->accept();
    QWidget::keyPressEvent(event);
}

int32_t CApiScriptManDlg::OnBeforeNavigate(const char* address, const char* /*query*/) {
    if (apirun::IsAppLink(address)) {
        if (auto path = ui::DownloadAppLinkScript(this, address)) m_tabHost->OnScriptDownloaded(*path);
    }
    return 1;
}

// ---------------------------------------------------------------- tab host

CApiTestDlg::CApiTestDlg(QWidget* parent) : QWidget(parent) {
    WhiteBackground(this);
    m_tabs = new QTabBar(this);
    m_tabs->setDrawBase(false);
    m_tabs->setExpanding(false);
    m_address = new QLabel(this);
    m_address->hide();
    m_query = new QLabel(this);
    m_query->hide();
    int page = 0;
    for (const char* text : {"脚本编辑", "脚本管理", "脚本测试"}) {
        auto* hidden = new QPushButton(QString::fromUtf8(text), this);
        hidden->hide();
        connect(hidden, &QPushButton::clicked, this, [this, page] { ShowPage(page); });
        ++page;
    }
    (new QCheckBox(QStringLiteral("显示网页"), this))->hide();

    m_runner = new CApiTestExDlg(this);
    m_runner->hide();
    m_manager = new CApiScriptManDlg(this, this);
    m_manager->hide();
    for (const char* text : {"  脚  本  编  辑  ", "  脚  本  管  理  ", "  脚  本  测  试  "})
        m_tabs->addTab(QString::fromUtf8(text));
    m_tabs->setCurrentIndex(0);
    connect(m_tabs, &QTabBar::currentChanged, this, &CApiTestDlg::ShowPage);
    ShowPage(0);
}

CApiTestDlg::~CApiTestDlg() = default;

void CApiTestDlg::OnShown() {
    if (m_editor) return;
    DebugLog("API test page: starting the web views");
    m_editor = CreateHtmlBrower(this, this, 0, apipage::kTabStrip, 0, 0);
    m_editor->Navigate(ui::ApiSiteUrl("/apitest/index").c_str());
    m_editor->Show(m_editorShown ? 1 : 0);
    m_manager->EnsureWeb();
    m_tabs->raise();
}

void CApiTestDlg::ShowPage(int page) {
    if (page < 0 || page > 2) return;
    m_editorShown = page == 0;
    if (m_editor) m_editor->Show(m_editorShown ? 1 : 0);
    m_runner->setVisible(page == 2);
    m_manager->setVisible(page == 1);
    QSignalBlocker block(m_tabs);
    m_tabs->setCurrentIndex(page);
}

void CApiTestDlg::PlacePages() {
    const QRect area(0, apipage::kTabStrip, width(), std::max(0, height() - apipage::kTabStrip));
    m_runner->setGeometry(area);
    m_manager->setGeometry(area);
    const QSize tabs = m_tabs->sizeHint();
    m_tabs->setGeometry((width() - tabs.width()) / 2, 0, tabs.width(), apipage::kTabStrip);
}

void CApiTestDlg::resizeEvent(QResizeEvent*) {
    if (m_editor) m_editor->Show(m_editorShown ? 1 : 0);
    PlacePages();
}

void CApiTestDlg::keyPressEvent(QKeyEvent* event) {
    if (SwallowedKey(event)) return event->accept();
    QWidget::keyPressEvent(event);
}

void CApiTestDlg::OnScriptDownloaded(const std::string& path) {
    if (PathExists(path)) m_runner->PathEdit()->setText(Q(path));
    ShowPage(2);
}

int32_t CApiTestDlg::OnBeforeNavigate(const char* address, const char* query) {
    m_address->setText(Q(apirun::SystemToUtf8(address)));
    m_query->setText(Q(apirun::SystemToUtf8(query)));
    if (apirun::IsAppLink(address)) {
        if (auto path = ui::DownloadAppLinkScript(this, address)) OnScriptDownloaded(*path);
    }
    return 1;
}

namespace ui {

bool CellTextCut(const QAbstractItemView* view, const QModelIndex& index) {
    if (view == nullptr || !index.isValid()) return false;
    const QString text = index.data(Qt::DisplayRole).toString();
    if (text.isEmpty()) return false;
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.rect = view->visualRect(index);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = text;
    option.font = view->font();
    option.fontMetrics = view->fontMetrics();
    QStyle* style = view->style();
    // The style draws the text inside its rectangle less a margin on each side, cut when it is wider.
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    return option.fontMetrics.horizontalAdvance(text) > textRect.width() - 2 * margin;
}

std::optional<std::string> DownloadAppLinkScript(QWidget* parent, const std::string& address) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const apirun::ScriptDownload result =
        apirun::DownloadAppLink(address, ApiTestHost(), GetWorkPath(), local);
    if (result.code != 0) {
        ShowMessageBox(parent, apirun::DownloadFailureText(result), "错误");
        return std::nullopt;
    }
    if (!PathExists(result.path)) {
        ShowMessageBox(parent, apirun::DownloadMissingText(), "错误");
        return std::nullopt;
    }
    DebugLog("script downloaded: %s", result.path.c_str());
    return result.path;
}

std::string ApiSiteUrl(const std::string& path) {
    return apirun::ServiceBaseUrl(ApiTestHost()) + path;
}

}  // namespace ui
