// The main window's pages.
#include "app/main_pages.h"

#include <QPointer>

#include "app/api_test_page.h"
#include "ui/velmora_dlg.h"

namespace {

// The adaptation page: the page widget owns its logic; destroying it saves
// the settings and ends the page's threads and tools.
class CAdaptPage : public IAdaptPage {
  public:
    explicit CAdaptPage(QWidget* parent) : m_dlg(new CVelmoraDlg(parent)) {}
    ~CAdaptPage() override { delete m_dlg.data(); }
    QWidget* Widget() override { return m_dlg; }
    void LayoutFor(int width, int height, bool) override { m_dlg->LayoutFor(width, height); }
    void OnPrintLoginSucessMsg() override { m_dlg->Core().OnPrintLoginSucessMsg(); }

  private:
    QPointer<CVelmoraDlg> m_dlg;
};

}  // namespace

MainPageFactories DefaultPageFactories() {
    MainPageFactories f;
    f.adapt = [](QWidget* parent) -> std::unique_ptr<IAdaptPage> {
        return std::make_unique<CAdaptPage>(parent);
    };
    f.api = [](QWidget* parent) -> std::unique_ptr<IMainPage> { return MakeApiTestPage(parent); };
    return f;
}
