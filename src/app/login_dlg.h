#pragma once
// CLoginDlg: the login window over CLoginCore. It shows the edits, the
// remember box and the image buttons, hands the typed texts to the logic and
// shows what the logic says.
#include <QDialog>
#include <memory>

#include "app/login_core.h"
#include "app/main_layout.h"

class QCheckBox;
class QLineEdit;
class CQtPageHost;

class CLoginDlg : public QDialog, public ILoginView {
    Q_OBJECT
  public:
    explicit CLoginDlg(QWidget* parent = nullptr, CLoginCore::Deps deps = CLoginCore::DefaultDeps());
    ~CLoginDlg() override;

    // The window's commands.
    void OnLogin();
    void OnCancel();
    void OnSignUp();
    void OnPassword();

    // ILoginView
    void ShowMessage(const std::string& text, const std::string& caption) override;
    bool RememberChecked() const override;
    void LoginSucceeded() override;
    void LoginCancelled() override;

    QLineEdit* UserEdit() const { return m_user; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QCheckBox* RememberBox() const { return m_remember; }
    QWidget* Control(int id) const;
    CLoginCore& Core() { return *m_core; }

    static constexpr int kWidth = 378;
    static constexpr int kHeight = 262;

  signals:
    void loginSucceeded();  // message 1125
    void loginCancelled();  // message 1124

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void reject() override;

  private:
    void CreateControls();

    std::unique_ptr<CQtPageHost> m_host;
    std::unique_ptr<CLoginCore> m_core;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_remember = nullptr;
    std::map<int, QWidget*> m_controls;
    mainwnd::CWindowDrag m_drag;
    bool m_closing = false;
};
