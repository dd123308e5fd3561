#include "app/api_test_page.h"

#include "ui/api_test_dlg.h"

namespace {

class CApiTestPage : public IMainPage {
  public:
    explicit CApiTestPage(QWidget* parent) : m_dlg(new CApiTestDlg(parent)) {}
    QWidget* Widget() override { return m_dlg; }
    // The web engine's processes start here, the first time the tester opens the page.
    void OnShown() override { m_dlg->OnShown(); }

  private:
    CApiTestDlg* m_dlg;
};

}  // namespace

std::unique_ptr<IMainPage> MakeApiTestPage(QWidget* parent) {
    return std::make_unique<CApiTestPage>(parent);
}
