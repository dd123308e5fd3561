#include "ui/evidence_dlg.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/fonts.h"

namespace {

using PackageView = COutcomeModel::PackageEvidenceView;

// A screenshot's height in the list; a click shows it whole.
constexpr int kThumbHeight = 220;

std::function<void(const QString&)>& OpenFolderHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

// The phone's and the app's texts are shown as they are, never as markup.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QString StageText(int stage) {
    static const char* const kNames[] = {"安装", "启动", "伴随应用", "Monkey", "卸载"};
    return stage >= 0 && stage < outcome::kStages ? QString::fromUtf8(kNames[stage]) : QString();
}

QColor VerdictColor(outcome::Verdict verdict) {
    switch (verdict) {
        case outcome::Verdict::Pass:
            return {30, 140, 60};
        case outcome::Verdict::Fail:
            return {200, 40, 40};
        case outcome::Verdict::Flaky:
            return {210, 120, 0};
        case outcome::Verdict::Infra:
            return {120, 80, 170};
        case outcome::Verdict::Incomplete:
            break;
    }
    return {110, 110, 110};
}

QString PackageName(const PackageView& p) {
    if (p.package.empty()) return Q(p.apk);
    return p.apk.empty() ? Q(p.package)
                         : Q(p.package) + QStringLiteral("  (") + Q(p.apk) + QStringLiteral(")");
}

// What a ShowPhone shows: the same twice means nothing to rebuild.
std::string Shown(const std::string& phone, const CEvidenceDlg::Packages& packages) {
    std::string key = phone;
    for (const PackageView& p : packages) {
        key += '\x1e' + p.apk + '\x1f' + p.package + '\x1f' + std::to_string(static_cast<int>(p.verdict)) +
               '\x1f' + p.folder;
        for (const outcome::FailureNote& f : p.failures)
            key += '\x1f' + std::to_string(f.round) + ':' + std::to_string(f.stage) + ':' + f.signatureId +
                   ':' + f.screenshot + ':' + std::to_string(f.excerpt.size());
        for (const PackageView::Problem& pr : p.problems)
            key += '\x1f' + std::to_string(pr.round) + ':' + std::to_string(pr.stage) + ':' +
                   outcome::KindName(pr.outcome.kind) + ':' + pr.outcome.cause;
    }
    return key;
}

// A screenshot scaled into the list; a click opens it at full size.
class CThumbnail : public QLabel {
  public:
    CThumbnail(const QPixmap& picture, std::function<void()> onClick, QWidget* parent)
        : QLabel(parent), m_onClick(std::move(onClick)) {
        setPixmap(picture.scaledToHeight(std::min(kThumbHeight, picture.height()), Qt::SmoothTransformation));
        setCursor(Qt::PointingHandCursor);
        setToolTip(QStringLiteral("点击查看原图"));
        setStyleSheet(QStringLiteral("QLabel { border: 1px solid rgb(201,201,201); }"));
        setFixedSize(sizeHint());
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_onClick();
    }

  private:
    std::function<void()> m_onClick;
};

}  // namespace

CEvidenceDlg::CEvidenceDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("evidenceDialog"));
    setFont(ui::NamedFontPt(QStringLiteral("微软雅黑"), 9.5));
    setStyleSheet(QStringLiteral("CEvidenceDlg { background: white; }"));
    resize(840, 640);

    auto* layout = new QVBoxLayout(this);
    m_title = new QLabel(this);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = font();
    titleFont.setPointSizeF(11.5);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_title->setStyleSheet(QStringLiteral("QLabel { color: rgb(38,58,150); }"));
    layout->addWidget(m_title);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: white; }"));
    layout->addWidget(m_scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    close->setMinimumWidth(80);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

void CEvidenceDlg::SetOpenFolderHook(std::function<void(const QString& folder)> hook) {
    OpenFolderHook() = std::move(hook);
}

void CEvidenceDlg::ShowPhone(int slot, const std::string& phone, const Packages& packages) {
    m_slot = slot;
    setWindowTitle(QStringLiteral("失败证据 - ") + Q(phone));
    m_title->setText(Q(phone));
    std::string shown = Shown(phone, packages);
    if (shown == m_shown) return;
    m_shown = std::move(shown);
    Rebuild(packages);
}

void CEvidenceDlg::Rebuild(const Packages& packages) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 4, 8, 4);
    layout->setSpacing(12);
    const bool failed = std::any_of(packages.begin(), packages.end(), [](const PackageView& p) {
        return !p.problems.empty() || !p.failures.empty();
    });
    if (packages.empty()) {
        layout->addWidget(PlainLabel(QStringLiteral("这台手机在本次测试中还没有结果。"), content));
    } else if (!failed) {
        QString text = QStringLiteral("没有失败：这台手机上没有失败的阶段，也没有证据。\n");
        for (const PackageView& p : packages)
            text += QStringLiteral("\n") + PackageName(p) + QStringLiteral("：") +
                    QString::fromUtf8(outcome::VerdictText(p.verdict));
        layout->addWidget(PlainLabel(text, content));
    } else {
        for (const PackageView& p : packages) layout->addWidget(PackageBox(p));
    }
    layout->addStretch();
    m_scroll->setWidget(content);  // the last one goes
}

QWidget* CEvidenceDlg::PackageBox(const PackageView& package) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("package"));
    box->setStyleSheet(
        QStringLiteral("QFrame#package { border: 1px solid rgb(201,201,201); background: white; }"));
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(6);

    auto* head = new QHBoxLayout;
    QLabel* name = PlainLabel(PackageName(package), box);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    head->addWidget(name, 1);
    QLabel* verdict = PlainLabel(QString::fromUtf8(outcome::VerdictText(package.verdict)), box);
    verdict->setFont(bold);
    verdict->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(VerdictColor(package.verdict).name()));
    head->addWidget(verdict);
    layout->addLayout(head);

    // A package that kept nothing has a folder name but no folder.
    const QString folder = Q(package.folder);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
        auto* row = new QHBoxLayout;
        QLabel* path = PlainLabel(folder, box);
        path->setStyleSheet(QStringLiteral("QLabel { color: rgb(90,90,90); }"));
        row->addWidget(path, 1);
        auto* open = new QPushButton(QStringLiteral("打开文件夹"), box);
        open->setObjectName(QStringLiteral("openFolder"));
        connect(open, &QPushButton::clicked, this, [folder] {
            if (OpenFolderHook())
                OpenFolderHook()(folder);
            else
                QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        });
        row->addWidget(open, 0, Qt::AlignTop);
        layout->addLayout(row);
    }

    if (package.problems.empty() && package.failures.empty()) {
        layout->addWidget(PlainLabel(QStringLiteral("没有失败的阶段。"), box));
        return box;
    }

    std::vector<bool> used(package.failures.size(), false);
    auto block = [&](int round, int stage, const QString& kind, bool infra, const std::string& cause,
                     const outcome::FailureNote* note) {
        auto* frame = new QFrame(box);
        frame->setObjectName(QStringLiteral("failure"));
        frame->setStyleSheet(QStringLiteral("QFrame#failure { border-top: 1px solid rgb(232,232,232); }"));
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(0, 6, 0, 0);
        auto* text = new QVBoxLayout;
        QLabel* title =
            PlainLabel(QStringLiteral("第 %1 轮 · %2 · %3").arg(round).arg(StageText(stage), kind) +
                           (infra ? QStringLiteral("（手机或工具的问题）") : QString()),
                       frame);
        QFont titleFont = title->font();
        titleFont.setBold(true);
        title->setFont(titleFont);
        title->setStyleSheet(QStringLiteral("QLabel { color: %1; }")
                                 .arg((infra ? QColor(120, 80, 170) : QColor(200, 40, 40)).name()));
        text->addWidget(title);
        if (!cause.empty()) text->addWidget(PlainLabel(Q(cause), frame));
        if (note != nullptr) {
            // The cause line often holds the message already ("java.lang.X: message").
            if (!note->message.empty() && cause.find(note->message) == std::string::npos)
                text->addWidget(PlainLabel(Q(note->message), frame));
            if (!note->signatureId.empty())
                text->addWidget(
                    PlainLabel(QStringLiteral("签名 [") + Q(note->signatureId) + QStringLiteral("]"), frame));
            if (!note->frames.empty()) {
                QStringList frames;
                for (const std::string& f : note->frames) frames << QStringLiteral("    at ") + Q(f);
                QLabel* at = PlainLabel(frames.join(QLatin1Char('\n')), frame);
                at->setStyleSheet(QStringLiteral("QLabel { color: rgb(90,90,90); }"));
                text->addWidget(at);
            }
            if (!note->excerpt.empty()) {
                auto* excerpt = new QPlainTextEdit(frame);
                excerpt->setReadOnly(true);
                excerpt->setLineWrapMode(QPlainTextEdit::NoWrap);
                excerpt->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
                excerpt->setPlainText(Q(note->excerpt));
                // A palette, not a style sheet: a styled box draws its scroll bars see-through.
                QPalette palette = excerpt->palette();
                palette.setColor(QPalette::Base, QColor(248, 248, 250));
                excerpt->setPalette(palette);
                // Eight whole lines above the horizontal scroll bar.
                const int bar = excerpt->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, excerpt);
                const int margin = static_cast<int>(excerpt->document()->documentMargin());
                excerpt->setFixedHeight(QFontMetrics(excerpt->font()).lineSpacing() * 8 + margin +
                                        2 * excerpt->frameWidth() + bar);
                text->addWidget(excerpt);
            }
        }
        text->addStretch();
        row->addLayout(text, 1);
        if (note != nullptr && !note->screenshot.empty()) {
            const QString png = Q(note->screenshot);
            const QPixmap picture(png);
            if (!picture.isNull())
                row->addWidget(new CThumbnail(
                                   picture, [this, png] { ShowFullSize(png); }, frame),
                               0, Qt::AlignTop);
        }
        layout->addWidget(frame);
    };
    for (const PackageView::Problem& problem : package.problems) {
        const outcome::FailureNote* note = nullptr;
        for (std::size_t i = 0; i < package.failures.size(); ++i)
            if (!used[i] && package.failures[i].round == problem.round &&
                package.failures[i].stage == problem.stage) {
                note = &package.failures[i];
                used[i] = true;
                break;
            }
        block(problem.round, problem.stage, QString::fromUtf8(outcome::KindName(problem.outcome.kind)),
              outcome::IsInfra(problem.outcome.kind), problem.outcome.cause, note);
    }
    // Kept at a stage the outcomes do not count as failed (a crash monkey rode out).
    for (std::size_t i = 0; i < package.failures.size(); ++i) {
        if (used[i]) continue;
        const outcome::FailureNote& note = package.failures[i];
        block(note.round, note.stage, Q(note.kind), false, note.cause, &note);
    }
    return box;
}

void CEvidenceDlg::ShowFullSize(const QString& png) {
    auto* viewer = new QDialog(this);
    viewer->setObjectName(QStringLiteral("screenshotViewer"));
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(QFileInfo(png).fileName());
    auto* layout = new QVBoxLayout(viewer);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(viewer);
    auto* image = new QLabel(scroll);
    const QPixmap picture(png);
    image->setPixmap(picture);
    scroll->setWidget(image);
    layout->addWidget(scroll);
    // Whole when it fits the screen, else as much of it as does, scrolled.
    const QRect screen =
        (this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen())->availableGeometry();
    const QSize margin(scroll->frameWidth() * 2 + 20, scroll->frameWidth() * 2 + 20);
    viewer->resize((picture.size() + margin).boundedTo(screen.size() * 9 / 10));
    viewer->show();
}
