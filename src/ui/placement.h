#pragma once
// Where the program's own windows stand: centred on the window they belong
// to. Qt places a dialog by a guess of the title bar's height and by the size
// it had before it was shown, which put message boxes at the screen's corner
// and dialogs of the frameless main window well above its middle.
#include <QString>

class QWidget;

namespace ui {

// Centres window (at its present size) on the window of its parent, or on
// the screen without one, inside the screen's work area.
void CentreOnOwner(QWidget* window);

// The standard dialogs, centred on owner's window; an empty text when cancelled.
QString ChooseExistingFolder(QWidget* owner, const QString& title, const QString& start);
QString ChooseOpenFile(QWidget* owner, const QString& title, const QString& start, const QString& filter);

}  // namespace ui
