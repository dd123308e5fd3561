#pragma once
// Message boxes of the pages. With VELMORA_MESSAGE_LOG set to a file, each
// message is appended there as "caption\ttext" instead of shown, so scripted
// runs (tests, screenshots) never wait on a click.
//
// A box is centred on the window of its parent (the screen without one), wide
// enough to show its caption on a title bar, and its title is the caption as
// given.
#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace ui {

// The caption of a box whose page gives none.
inline const QString kDefaultCaption = QStringLiteral("测试Tordex");

// An OK message box; an empty caption takes kDefaultCaption.
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption);
void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption);

// The same without waiting for the click: the box stays open while the caller
// goes on, so a page's handler never runs a nested event loop.
void ShowMessageBoxLater(QWidget* parent, const std::string& text, const std::string& caption);

// Tests: every message goes here instead (none: back to normal).
void SetMessageBoxHook(std::function<void(const QString& text, const QString& caption)> hook);

}  // namespace ui
