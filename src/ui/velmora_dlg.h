#pragma once
// CVelmoraDlg: the adaptation page. A thin view over CAdaptPageCore: it shows
// the cells, rows, trees and texts the logic gives it and forwards the
// buttons; the run state, counts and decisions all live in the logic.
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>

#include "adaptation/page_core.h"
#include "ui/velmora_layout.h"

class CEvidenceDlg;
class CQtPageHost;
class CTestListCtrl;
class QLineEdit;
class QTabBar;
class QTreeWidget;

class CVelmoraDlg : public QWidget, public IAdaptPageView {
    Q_OBJECT
  public:
    struct Options {
        SlotWorkerFns workers = DefaultSlotWorkers();
        // The network tasks, the update check and the state reports.
        bool networkServices = true;
    };
    explicit CVelmoraDlg(QWidget* parent);
    CVelmoraDlg(QWidget* parent, Options options);
    // Saves the settings and ends every thread and tool of the page.
    ~CVelmoraDlg() override;

    // Lays the controls out for a design area (1024 x 700, or the work area).
    void LayoutFor(int width, int height);
    CAdaptPageCore& Core() { return *m_core; }
    CQtPageHost& Host() { return *m_host; }
    QWidget* Control(int id) const;
    CTestListCtrl* TaskList() const { return m_taskList; }
    CTestListCtrl* DeviceList() const { return m_deviceList; }
    QTreeWidget* ApkTree() const { return m_apkTree; }
    QTreeWidget* NetTree() const { return m_netTree; }
    // Ticks the APK tree's item with this name (tests and scripted runs).
    bool TickApk(const QString& name, bool ticked = true);

    // Commands.
    void OnStart();
    void OnStop();
    void OnChoose();
    void OnRefresh();
    void OnTabChanged(int index);
    // The phone's evidence (a double click on its row) in a window of its own.
    void OpenEvidence(int row);
    // The evidence window, null before the first double click and once closed.
    CEvidenceDlg* EvidenceDialog() const;

    // IAdaptPageView
    void SetRoundsText(const std::string& text) override;
    void SetFolderText(const std::string& text) override;
    void SetVersionText(const std::string& text) override;
    std::string RoundsText() const override;
    std::string FolderText() const override;
    void LimitRoundsText(int chars) override;
    void InsertTaskRow(int row, const std::string& number) override;
    void SetTaskCell(int row, int column, const std::string& text) override;
    void DeleteAllTaskRows() override;
    void InsertDeviceRow(int row, const std::string& number) override;
    void SetDeviceCell(int row, int column, const std::string& text) override;
    void DeleteAllDeviceRows() override;
    void ClearApkTree() override;
    void AddApkTreeItem(const std::string& name, int index) override;
    std::vector<int> CheckedApkItems() const override;
    void ClearNetTaskTree() override;
    void AddNetTaskTreeItem(const std::string& name) override;
    void ShowMessage(const std::string& text, const std::string& caption) override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void CreateControls();
    // The row was written: its result cell's tooltip and an evidence window on it follow the outcomes.
    void RefreshPhone(int row);
    std::string PhoneTitle(int row) const;

    std::unique_ptr<CQtPageHost> m_host;
    std::unique_ptr<CAdaptPageCore> m_core;
    std::map<int, QWidget*> m_controls;
    QLineEdit* m_rounds = nullptr;
    QLineEdit* m_folder = nullptr;
    QWidget* m_version = nullptr;
    CTestListCtrl* m_taskList = nullptr;
    CTestListCtrl* m_deviceList = nullptr;
    QTreeWidget* m_apkTree = nullptr;
    QTreeWidget* m_netTree = nullptr;
    QTabBar* m_tab = nullptr;
    QPointer<CEvidenceDlg> m_evidenceDlg;
};
