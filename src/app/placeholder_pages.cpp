// The pages until their own widgets exist: the adaptation page runs its logic
// and shows the status line and the device rows as text; the API page says
// what will be there.
#include <QLabel>
#include <QVBoxLayout>
#include <array>

#include "adaptation/page_core.h"
#include "app/main_pages.h"
#include "ui/message_box.h"
#include "ui/qt_page_host.h"

namespace {

// Keeps what the logic sets and renders the status and device rows into one label. The task list
// and both trees have no widget here, so their calls do nothing.
class CAdaptTextView : public IAdaptPageView {
  public:
    explicit CAdaptTextView(QLabel* label) : m_label(label) {}
    void SetRoundsText(const std::string& text) override { m_rounds = text; }
    void SetFolderText(const std::string& text) override { m_folder = text; }
    void SetVersionText(const std::string& text) override { m_version = text; }
    std::string RoundsText() const override { return m_rounds; }
    std::string FolderText() const override { return m_folder; }
    void LimitRoundsText(int) override {}
    void InsertTaskRow(int, const std::string&) override {}
    void SetTaskCell(int, int, const std::string&) override {}
    void DeleteAllTaskRows() override {}
    void InsertDeviceRow(int row, const std::string&) override {
        // Grows the list just enough to hold the row: row 2 on an empty list gives three rows. A
        // negative row is ignored, and a row that exists keeps its cells.
        if (row >= 0 && static_cast<std::size_t>(row) >= m_rows.size()) m_rows.resize(row + 1);
        Refresh();
    }
    void SetDeviceCell(int row, int column, const std::string& text) override {
        // The column bound is the size of the row's array, so it must be checked before indexing;
        // a row past the end is added instead of refused.
        if (row < 0 || column < 0 || column >= pagecol::kDeviceColumns) return;
        if (static_cast<std::size_t>(row) >= m_rows.size()) m_rows.resize(row + 1);
        m_rows[row][column] = text;
        Refresh();
    }
    void DeleteAllDeviceRows() override {
        m_rows.clear();
        Refresh();
    }
    void ClearApkTree() override {}
    void AddApkTreeItem(const std::string&, int) override {}
    std::vector<int> CheckedApkItems() const override { return {}; }
    void ClearNetTaskTree() override {}
    void AddNetTaskTreeItem(const std::string&) override {}
    void ShowMessage(const std::string& text, const std::string& caption) override {
        ui::ShowMessageBox(m_label, text, caption);
    }
    void ShowStatus(const std::string& text) override {
        m_status = text;
        Refresh();
    }

  private:
    // Rebuilds the whole text on each change, so nothing has to track which cell moved: the
    // status, an empty line, then one line per device.
    void Refresh() {
        QString text = QString::fromStdString(m_status) + "\n\n";
        for (const auto& row : m_rows) {
            for (const auto& cell : row) text += QString::fromStdString(cell) + "  ";
            text += '\n';
        }
        m_label->setText(text);
    }

    QLabel* m_label;
    std::string m_rounds, m_folder, m_version, m_status;
    std::vector<std::array<std::string, pagecol::kDeviceColumns>> m_rows;
};

// Owns the logic, its host and its view, while the widgets belong to the Qt parent.
class CAdaptPlaceholder : public IAdaptPage {
  public:
    explicit CAdaptPlaceholder(QWidget* parent) : m_widget(new QWidget(parent)) {
        auto* layout = new QVBoxLayout(m_widget);
        m_label = new QLabel(m_widget);
        m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        layout->addWidget(m_label);
        // The order matters: the view needs the label, the logic takes references to host and
        // view, and the handlers call m_core, so it must exist before they are set. InitSetting
        // runs last, when all of it is connected.
        m_view = std::make_unique<CAdaptTextView>(m_label);
        m_host = std::make_unique<CQtPageHost>();
        m_core = std::make_unique<CAdaptPageCore>(*m_host, *m_view, *m_host);
        m_host->SetHandlers([this] { m_core->RunPendingEvents(); }, [this](int id) { m_core->OnTimer(id); });
        m_core->InitSetting();
    }
    ~CAdaptPlaceholder() override {
        // The logic goes first because it holds references to the view and the host; both are
        // still alive while its destructor runs.
        m_core.reset();
        m_host->Detach();
    }
    QWidget* Widget() override { return m_widget; }
    void OnPrintLoginSucessMsg() override { m_core->OnPrintLoginSucessMsg(); }

  private:
    QWidget* m_widget;
    QLabel* m_label;
    // Members are destroyed in reverse order, so m_core stays last: if the constructor throws, the
    // logic still ends before the host and view it refers to.
    std::unique_ptr<CAdaptTextView> m_view;
    std::unique_ptr<CQtPageHost> m_host;
    std::unique_ptr<CAdaptPageCore> m_core;
};

class CApiPlaceholder : public IMainPage {
  public:
    explicit CApiPlaceholder(QWidget* parent) : m_widget(new QLabel(parent)) {
        m_widget->setAlignment(Qt::AlignCenter);
    }
    QWidget* Widget() override { return m_widget; }

  private:
    QLabel* m_widget;
};

}  // namespace

// main_pages.cpp defines the same function, so a program can link only one of the two files.
MainPageFactories DefaultPageFactories() {
    MainPageFactories f;
    f.adapt = [](QWidget* parent) -> std::unique_ptr<IAdaptPage> {
        return std::make_unique<CAdaptPlaceholder>(parent);
    };
    f.api = [](QWidget* parent) -> std::unique_ptr<IMainPage> {
        return std::make_unique<CApiPlaceholder>(parent);
    };
    return f;
}
