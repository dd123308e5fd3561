#include "ui/velmora_dlg.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabBar>
#include <QTreeWidget>
#include <QUrl>

#include "foundation/debug_log.h"
#include "foundation/settings.h"
#include "ui/evidence_dlg.h"
#include "ui/fonts.h"
#include "ui/group_box.h"
#include "ui/message_box.h"
#include "ui/placement.h"
#include "ui/qt_page_host.h"
#include "ui/res_picture.h"
#include "ui/test_list_ctrl.h"

using namespace adaptlayout;

namespace {
QRect ToQRect(const Rect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

const char* kButtonStyle =
    "QPushButton { border: 1px solid rgb(58,86,196); border-radius: 3px; background: rgb(58,86,196);"
    " color: white; }"
    "QPushButton:hover { background: rgb(72,102,214); }"
    "QPushButton:pressed { background: rgb(38,58,150); }"
    "QPushButton:disabled { background: rgb(170,176,196); border-color: rgb(170,176,196); }";
const char* kPlainButtonStyle =
    "QPushButton { border: 1px solid rgb(160,168,190); border-radius: 3px; background: white;"
    " color: rgb(45,45,45); }"
    "QPushButton:hover { border-color: rgb(58,86,196); color: rgb(38,58,150); }"
    "QPushButton:pressed { background: rgb(232,236,248); }";
// Where the folder dialog opens: the APK folder, or the nearest folder above it
// that still exists; the dialog itself would fall back to the current folder.
QString ChooseStart(const QString& apkFolder) {
    if (apkFolder.isEmpty() || QDir::isRelativePath(apkFolder)) return Q(GetWorkPath());
    QString folder = QDir::cleanPath(apkFolder);
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).absolutePath();
        if (up == folder) return Q(GetWorkPath());
        folder = up;
    }
    return folder;
}

const char* kTreeStyle = "QTreeWidget { border: 1px solid rgb(201,201,201); background: white; }";
const char* kEditStyle =
    "QLineEdit { border: 1px solid rgb(190,196,210); border-radius: 2px; padding: 0 4px; background: white; }"
    "QLineEdit:focus { border-color: rgb(58,86,196); }";
}  // namespace

CVelmoraDlg::CVelmoraDlg(QWidget* parent) : CVelmoraDlg(parent, Options{}) {}

CVelmoraDlg::CVelmoraDlg(QWidget* parent, Options options)
    : QWidget(parent), m_host(std::make_unique<CQtPageHost>()) {
    DebugLog("Init window");
    setAutoFillBackground(false);
    CreateControls();
    LayoutFor(1024, 700);
    m_core = std::make_unique<CAdaptPageCore>(*m_host, *this, *m_host, std::move(options.workers));
    if (options.networkServices) m_core->EnableNetworkServices();
    // Passes of at most 8 ms: paints and the other timers run between them.
    m_host->SetHandlers([this] { m_core->RunPendingEvents(8); }, [this](int id) { m_core->OnTimer(id); });
    m_core->InitSetting();
    DebugLog("Init window end");
}

CVelmoraDlg::~CVelmoraDlg() {
    // The logic saves the settings through this view and stops its threads
    // while the widgets still exist.
    m_core.reset();
    m_host->Detach();
}

void CVelmoraDlg::CreateControls() {
    const QFont textFont = ui::NamedFontPt(QStringLiteral("微软雅黑"), 9.5);
    setFont(textFont);
    auto keep = [this](int id, QWidget* w) {
        m_controls[id] = w;
        return w;
    };
    auto label = [&](int id, const QString& text) {
        auto* l = new QLabel(text, this);
        l->setStyleSheet(QStringLiteral("QLabel { color: rgb(45,45,45); background: transparent; }"));
        return static_cast<QLabel*>(keep(id, l));
    };

    keep(kEmblem, new CPicture(QStringLiteral("icon12.bmp"), this));
    keep(kGroupBox, new CGroupBox(this));
    auto* title = label(kGroupTitle, QStringLiteral("执行参数"));
    QFont bold = textFont;
    bold.setBold(true);
    title->setFont(bold);
    title->setStyleSheet(
        QStringLiteral("QLabel { color: rgb(38,58,150); background: white; padding: 0 4px; }"));
    label(kRoundsLabel, QStringLiteral("压力测试次数"));
    label(kFolderLabel, QStringLiteral("本地APK路径"));
    m_rounds = new QLineEdit(this);
    m_rounds->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_rounds));
    m_rounds->setStyleSheet(QString::fromLatin1(kEditStyle));
    m_rounds->setAlignment(Qt::AlignCenter);
    keep(kRounds, m_rounds);
    m_folder = new QLineEdit(this);
    m_folder->setStyleSheet(QString::fromLatin1(kEditStyle));
    keep(kFolder, m_folder);
    auto* choose = new QPushButton(QStringLiteral("选择"), this);
    choose->setStyleSheet(QString::fromLatin1(kPlainButtonStyle));
    keep(kChoose, choose);

    auto* treeTitle = label(kTreeTitle, QStringLiteral("任务列表（添加本地任务请选择左侧路径）"));
    treeTitle->setFont(bold);
    m_tab = new QTabBar(this);
    m_tab->addTab(QStringLiteral("本地安装包"));
    m_tab->addTab(QStringLiteral("网络任务"));
    m_tab->setDrawBase(false);
    m_tab->setExpanding(true);
    m_tab->setUsesScrollButtons(false);
    m_tab->setFont(ui::NamedFontPt(QStringLiteral("微软雅黑"), 9));
    m_tab->setStyleSheet(
        QStringLiteral("QTabBar::tab { background: rgb(236,238,244); color: rgb(70,74,90); border: 1px solid "
                       "rgb(201,201,201);"
                       " border-bottom: none; padding: 0 2px; height: 19px; }"
                       "QTabBar::tab:selected { background: white; color: rgb(38,58,150); }"));
    keep(kTab, m_tab);
    for (QTreeWidget** tree : {&m_apkTree, &m_netTree}) {
        *tree = new QTreeWidget(this);
        (*tree)->setHeaderHidden(true);
        (*tree)->setRootIsDecorated(false);
        (*tree)->setStyleSheet(QString::fromLatin1(kTreeStyle));
    }
    keep(kApkTree, m_apkTree);
    keep(kNetTree, m_netTree);
    m_netTree->hide();

    auto* start = new QPushButton(QStringLiteral("执行"), this);
    auto* stop = new QPushButton(QStringLiteral("停止"), this);
    for (QPushButton* b : {start, stop}) {
        b->setStyleSheet(QString::fromLatin1(kButtonStyle));
        b->setCursor(Qt::PointingHandCursor);
    }
    keep(kStart, start);
    keep(kStop, stop);

    keep(kTaskIcon, new CPicture(QStringLiteral("icon9.bmp"), this));
    label(kTaskLabel, QStringLiteral("任务状态"))->setFont(bold);
    keep(kDeviceIcon, new CPicture(QStringLiteral("icon10.bmp"), this));
    label(kDeviceLabel, QStringLiteral("设备状态"))->setFont(bold);
    auto* refresh = new QPushButton(QStringLiteral("刷新"), this);
    refresh->setStyleSheet(QString::fromLatin1(kPlainButtonStyle));
    keep(kRefresh, refresh);

    m_taskList = new CTestListCtrl(this);
    m_deviceList = new CTestListCtrl(this);
    for (CTestListCtrl* list : {m_taskList, m_deviceList}) {
        list->SetHeaderHeightFactor(1.5f);
        list->SetHeaderColor(201, 201, 201, 0);
    }
    const QString taskColumns[] = {QStringLiteral("序号"), QStringLiteral("APK名称"),
                                   QStringLiteral("当前状态"), QStringLiteral("操作")};
    for (int c = 0; c < 4; ++c)
        m_taskList->InsertColumn(c, taskColumns[c], Qt::AlignCenter, c == 0 ? 75 : 100);
    const QString deviceColumns[] = {
        QStringLiteral("序号"), QStringLiteral("品牌"),     QStringLiteral("型号"),
        QStringLiteral("版本"), QStringLiteral("连接状态"), QStringLiteral("任务名称"),
        QStringLiteral("进度"), QStringLiteral("安装"),     QStringLiteral("运行"),
        QStringLiteral("卸载"), QStringLiteral("统计结果")};
    for (int c = 0; c < 11; ++c)
        m_deviceList->InsertColumn(c, deviceColumns[c], Qt::AlignCenter, c == 0 ? 75 : 80);
    keep(kTaskList, m_taskList);
    keep(kDeviceList, m_deviceList);

    keep(kBottom, new CPicture(QStringLiteral("bottom.bmp"), this));
    const QFont bandFont = ui::NamedFontPt(QStringLiteral("微软雅黑"), 10.8);
    auto* maker = label(kMakerName, QStringLiteral("Norvane"));
    maker->setFont(bandFont);
    m_version = label(kVersion, QString());
    m_version->setFont(bandFont);
    auto* link = new CImageButton(154, 0, this);
    link->setToolTip(Q(MakerSite()));
    keep(kMakerLink, link);

    connect(start, &QPushButton::clicked, this, &CVelmoraDlg::OnStart);
    connect(stop, &QPushButton::clicked, this, &CVelmoraDlg::OnStop);
    connect(choose, &QPushButton::clicked, this, &CVelmoraDlg::OnChoose);
    connect(refresh, &QPushButton::clicked, this, &CVelmoraDlg::OnRefresh);
    connect(m_tab, &QTabBar::currentChanged, this, &CVelmoraDlg::OnTabChanged);
    connect(m_deviceList, &CTestListCtrl::CellDoubleClicked, this,
            [this](int row, int) { OpenEvidence(row); });
    connect(link, &QAbstractButton::clicked, this, [] {
        const std::string site = MakerSite();
        if (site.empty()) return;
        const QString url = Q(site.find("://") == std::string::npos ? "http://" + site : site);
        QDesktopServices::openUrl(QUrl(url));
    });
}

void CVelmoraDlg::LayoutFor(int width, int height) {
    const Layout l = Compute(width, height);
    for (const auto& [id, rect] : l.rects) {
        if (QWidget* w = Control(id)) w->setGeometry(ToQRect(rect));
    }
    for (int c = 0; c < 4; ++c) m_taskList->SetColumnWidth(c, l.taskColumns[static_cast<std::size_t>(c)]);
    for (int c = 0; c < 11; ++c)
        m_deviceList->SetColumnWidth(c, l.deviceColumns[static_cast<std::size_t>(c)]);
    // The frame lies under the controls it frames; the band under its texts.
    Control(kGroupBox)->lower();
    Control(kBottom)->lower();
    Control(kGroupTitle)->raise();
}

QWidget* CVelmoraDlg::Control(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

bool CVelmoraDlg::TickApk(const QString& name, bool ticked) {
    for (int i = 0; i < m_apkTree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = m_apkTree->topLevelItem(i);
        if (item->text(0) != name) continue;
        item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
        return true;
    }
    return false;
}

void CVelmoraDlg::OnStart() {
    m_core->OnStartButton();
}
void CVelmoraDlg::OnStop() {
    m_core->OnStopButton();
}
void CVelmoraDlg::OnRefresh() {
    m_core->OnBnClickedRefreshButton();
}

void CVelmoraDlg::OnChoose() {
    const QString folder =
        ui::ChooseExistingFolder(this, QStringLiteral("请选择APK所在路径"), ChooseStart(m_folder->text()));
    if (!folder.isEmpty()) m_core->OnChooseFolder(folder.toStdString());
}

void CVelmoraDlg::OnTabChanged(int index) {
    m_apkTree->setVisible(index == 0);
    m_netTree->setVisible(index == 1);
}

void CVelmoraDlg::SetRoundsText(const std::string& text) {
    m_rounds->setText(Q(text));
}
void CVelmoraDlg::SetFolderText(const std::string& text) {
    m_folder->setText(Q(text));
}
void CVelmoraDlg::SetVersionText(const std::string& text) {
    static_cast<QLabel*>(m_version)->setText(Q(text));
}
std::string CVelmoraDlg::RoundsText() const {
    return m_rounds->text().toStdString();
}
std::string CVelmoraDlg::FolderText() const {
    return m_folder->text().toStdString();
}
void CVelmoraDlg::LimitRoundsText(int chars) {
    m_rounds->setMaxLength(chars);
}

void CVelmoraDlg::InsertTaskRow(int row, const std::string& number) {
    m_taskList->InsertItem(row, Q(number));
}
void CVelmoraDlg::SetTaskCell(int row, int column, const std::string& text) {
    m_taskList->SetItemText(row, column, Q(text));
}
void CVelmoraDlg::DeleteAllTaskRows() {
    m_taskList->DeleteAllItems();
}
void CVelmoraDlg::InsertDeviceRow(int row, const std::string& number) {
    m_deviceList->InsertItem(row, Q(number));
}
void CVelmoraDlg::SetDeviceCell(int row, int column, const std::string& text) {
    m_deviceList->SetItemText(row, column, Q(text));
    RefreshPhone(row);
}

void CVelmoraDlg::RefreshPhone(int row) {
    // The logic writes cells while it is made and while it is destroyed.
    if (!m_core) return;
    const COutcomeModel& outcomes = m_core->Outcomes();
    QString tip = Q(outcomes.PhoneTooltip(row));
    if (!tip.isEmpty()) {
        // Many packages times ten rounds would reach past the screen's bottom.
        constexpr int kTipLines = 40;
        QStringList lines = tip.split(QLatin1Char('\n'));
        if (lines.size() > kTipLines) {
            const auto more = lines.size() - kTipLines;
            lines.resize(kTipLines);
            lines << QStringLiteral("……还有 %1 行").arg(more);
        }
        tip = lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n双击查看证据");
    }
    m_deviceList->SetItemToolTip(row, pagecol::kDeviceResult, tip);
    if (m_evidenceDlg && m_evidenceDlg->isVisible() && m_evidenceDlg->Slot() == row)
        m_evidenceDlg->ShowPhone(row, PhoneTitle(row), outcomes.PhoneEvidence(row));
}

std::string CVelmoraDlg::PhoneTitle(int row) const {
    const auto& rows = m_core->DeviceRows();
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return std::to_string(row + 1);
    const auto& cells = rows[static_cast<std::size_t>(row)];
    std::string title = cells[0];
    for (int c : {1, 2, 3})
        if (!cells[static_cast<std::size_t>(c)].empty()) title += "  " + cells[static_cast<std::size_t>(c)];
    return title;
}

CEvidenceDlg* CVelmoraDlg::EvidenceDialog() const {
    return m_evidenceDlg;
}

void CVelmoraDlg::OpenEvidence(int row) {
    if (!m_core || row < 0 || row >= m_deviceList->GetItemCount()) return;
    if (!m_evidenceDlg) {
        m_evidenceDlg = new CEvidenceDlg(this);
        m_evidenceDlg->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_evidenceDlg->ShowPhone(row, PhoneTitle(row), m_core->Outcomes().PhoneEvidence(row));
    m_evidenceDlg->show();
    m_evidenceDlg->raise();
    m_evidenceDlg->activateWindow();
}
void CVelmoraDlg::DeleteAllDeviceRows() {
    m_deviceList->DeleteAllItems();
    // Slots are given anew: the open evidence stays as it is, no longer a row's.
    if (m_evidenceDlg) m_evidenceDlg->ForgetSlot();
}

void CVelmoraDlg::ClearApkTree() {
    m_apkTree->clear();
}

void CVelmoraDlg::AddApkTreeItem(const std::string& name, int index) {
    auto* item = new QTreeWidgetItem(m_apkTree, QStringList{Q(name)});
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    item->setData(0, Qt::UserRole, index);
}

std::vector<int> CVelmoraDlg::CheckedApkItems() const {
    std::vector<int> ticked;
    for (int i = 0; i < m_apkTree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = m_apkTree->topLevelItem(i);
        if (item->checkState(0) == Qt::Checked) ticked.push_back(item->data(0, Qt::UserRole).toInt());
    }
    return ticked;
}

void CVelmoraDlg::ClearNetTaskTree() {
    m_netTree->clear();
}

void CVelmoraDlg::AddNetTaskTreeItem(const std::string& name) {
    auto* item = new QTreeWidgetItem(m_netTree, QStringList{Q(name)});
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Checked);
}

void CVelmoraDlg::ShowMessage(const std::string& text, const std::string& caption) {
    ui::ShowMessageBoxLater(this, text, caption);
}

void CVelmoraDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}
