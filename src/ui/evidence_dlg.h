#pragma once
// One phone's evidence, opened from its device row: per package the stages
// that failed in each round with their cause and signature, the screenshot and
// the log lines kept at each failure, and a button to its evidence folder.
// Shows what the page's outcome model gives it; keeps nothing else.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "adaptation/outcome_model.h"

class QLabel;
class QScrollArea;

class CEvidenceDlg : public QDialog {
    Q_OBJECT
  public:
    using Packages = std::vector<COutcomeModel::PackageEvidenceView>;

    explicit CEvidenceDlg(QWidget* parent);

    // The phone in slot `slot` (its name as the device list shows it) and what
    // its packages kept. The same evidence again leaves the window as it is.
    void ShowPhone(int slot, const std::string& phone, const Packages& packages);
    // The slot shown, -1 once the device list was rebuilt under it.
    int Slot() const { return m_slot; }
    void ForgetSlot() { m_slot = -1; }

    // Tests: folders to open go here instead of the file manager (none: back to normal).
    static void SetOpenFolderHook(std::function<void(const QString& folder)> hook);

  private:
    void Rebuild(const Packages& packages);
    QWidget* PackageBox(const COutcomeModel::PackageEvidenceView& package);
    void ShowFullSize(const QString& png);

    int m_slot = -1;
    std::string m_shown;  // what the last ShowPhone showed, to skip an unchanged one
    QLabel* m_title = nullptr;
    QScrollArea* m_scroll = nullptr;
};
