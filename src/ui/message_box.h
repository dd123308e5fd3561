#pragma once
// Message boxes of the pages. With VELMORA_MESSAGE_LOG set to a file, each
// message is appended there as "caption\ttext" instead of shown, so scripted
// runs (tests, screenshots) never wait on a click.
#include <QString>
#include <functional>
#include <string>

class QWidget;

namespace ui {

// An OK message box; an empty caption takes the application's name.
void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption);
void ShowMessageBox(QWidget* parent, const std::string& text, const std::string& caption);

// The same without waiting for the click: the box stays open while the caller
// goes on, so a page's handler never runs a nested event loop.
void ShowMessageBoxLater(QWidget* parent, const std::string& text, const std::string& caption);

// Tests: every message goes here instead (none: back to normal).
void SetMessageBoxHook(std::function<void(const QString& text, const QString& caption)> hook);

}  // namespace ui
