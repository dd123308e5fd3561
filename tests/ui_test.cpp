// The owner-drawn controls: pixels of grabbed header, list and group box
// images, the list's row API and its cut texts, the font fallback, where
// message boxes stand, and Qt's own texts in Chinese.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "ui/fonts.h"
#include "ui/group_box.h"
#include "ui/header_ctrl.h"
#include "ui/message_box.h"
#include "ui/test_list_ctrl.h"
#include "ui/translations.h"

namespace {

class UiTest : public ::testing::Test {
  protected:
    // Showing the widget and running the event loop once lets layout and pending resizes settle
    // before the image is taken, so geometry read after this call is the laid-out one. RGB32 has
    // no alpha, so pixels compare as plain red, green and blue. The widget stays shown afterwards,
    // and some callers drop the image and use the call just for this settling.
    static QImage Grab(QWidget& widget) {
        widget.show();
        QApplication::processEvents();
        return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
};

// Tests pass widget coordinates here unchanged, which matches the image as long as one widget
// pixel is one image pixel.
QColor Pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Bounding box of the pixels of `area` that differ from `background`.
QRect InkBox(const QImage& image, const QRect& area, const QColor& background) {
    // A null rectangle united with another gives the other, so the first differing pixel starts
    // the box. When nothing differs the result stays empty, which callers check before they trust
    // its edges.
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // The comparison is exact, so faint antialiased edges count as ink, and so would a
            // grid line or divider inside the area.
            if (image.pixelColor(x, y) != background) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// A bare header of `columns` 100-pixel sections over a model, `height` high
// and 400 wide, so that the area right of the last section is visible.
struct HeaderFixture {
    // Declared before the header, so it is built first and destroyed last; the header holds a
    // pointer to it for its whole life.
    QStandardItemModel model;
    CHeader header;
    HeaderFixture(int columns, int height) : model(0, columns) {
        // The sections come from the model's columns, so the model must be set before any section
        // can be resized.
        header.setModel(&model);
        for (int i = 0; i < columns; ++i) header.resizeSection(i, 100);
        header.setFixedSize(400, height);
    }
};

// Each row should be the start colour minus eight times the row number, with each channel held at
// 0 on its own. Row 22 subtracts 176: red 171 would go negative and gives 0, green 199 gives 23
// and blue 235 gives 59.
TEST_F(UiTest, HeaderGradientTakesStepOffEveryRowAndStopsAtBlack) {
    HeaderFixture fixture(3, 40);
    fixture.header.SetColor(171, 199, 235, 8);
    const QImage image = Grab(fixture.header);
    struct Row {
        int y;
        QColor colour;
    };
    // Red reaches 0 in row 22, green in row 25; the 30th row (29) still has
    // 3 of blue, and from row 30 on the colour stays black.
    const Row rows[] = {{0, {171, 199, 235}}, {1, {163, 191, 227}}, {21, {3, 31, 67}}, {22, {0, 23, 59}},
                        {25, {0, 0, 35}},     {29, {0, 0, 3}},      {30, {0, 0, 0}},   {39, {0, 0, 0}}};
    // Left edge + 1 of the first section, inside the last, and right of it.
    for (int x : {1, 250, 399}) {
        // The three sections cover x 0 to 299, so the probe at 399 shows that the empty area
        // carries the same gradient. The first probe is 1 and not 0 because a section's leftmost
        // column holds its divider.
        for (const Row& row : rows) {
            EXPECT_EQ(Pixel(image, x, row.y), row.colour) << "x " << x << " row " << row.y;
        }
    }
}

// A step of 0 takes nothing off from row to row, so the start colour must survive down to the last
// row.
TEST_F(UiTest, HeaderWithStepZeroIsOneFlatColourBesideTheDividers) {
    HeaderFixture fixture(3, 30);
    fixture.header.SetColor(201, 201, 201, 0);
    const QImage image = Grab(fixture.header);
    const QColor grey(201, 201, 201);
    // The area past the sections begins at x 300, which is not skipped: no divider may be drawn
    // there. No captions are set, so text cannot disturb the scan, and ASSERT ends the test at the
    // first wrong pixel instead of reporting thousands.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (x == 0 || x == 100 || x == 200) continue;  // each section's own left pixel column
            ASSERT_EQ(Pixel(image, x, y), grey) << x << "," << y;
        }
    }
}

TEST_F(UiTest, HeaderCaptionFollowsItsFormatCharacter) {
    struct Case {
        QString formats;
        Qt::Alignment expected;
    };
    // '0' left, '1' centred, '2' right; an unknown or missing character centres.
    const Case cases[] = {{"0", Qt::AlignLeft},
                          {"1", Qt::AlignHCenter},
                          {"2", Qt::AlignRight},
                          {"x", Qt::AlignHCenter},
                          {"", Qt::AlignHCenter}};
    const QColor grey(201, 201, 201);
    for (const Case& c : cases) {
        // A new header for each case, so no format is left over from the one before.
        HeaderFixture fixture(1, 30);
        fixture.header.resizeSection(0, 200);
        fixture.header.SetColor(201, 201, 201, 0);
        fixture.header.SetColumnInfo({"WWW"}, c.formats);
        const QImage image = Grab(fixture.header);
        // The scan starts at x 1 to leave out the divider column, which would otherwise count as
        // ink and pin the left edge to 0.
        const QRect ink = InkBox(image, QRect(1, 0, 199, 30), grey);
        ASSERT_FALSE(ink.isEmpty()) << c.formats.toStdString();
        // The section spans x 0 to 199. A left caption must begin 3 to 5 pixels in, a right one
        // must end between 194 and 196, and a centred one must have its middle near 99.5.
        if (c.expected == Qt::AlignLeft) {
            EXPECT_GE(ink.left(), 3);
            EXPECT_LE(ink.left(), 5);
        } else if (c.expected == Qt::AlignRight) {
            EXPECT_LE(ink.right(), 199 - 3);
            EXPECT_GE(ink.right(), 199 - 5);
        } else {
            EXPECT_NEAR((ink.left() + ink.right()) / 2.0, 99.5, 2.0) << "'" << c.formats.toStdString() << "'";
        }
        // Rows run from 0 to 29, so the middle is 14.5. The tolerance is wide because the ink of
        // capital letters need not sit in the middle of the font's line height.
        EXPECT_NEAR((ink.top() + ink.bottom()) / 2.0, 14.5, 4.0) << "vertically centred";
    }
}

TEST_F(UiTest, HeaderHeightIsTheDefaultTimesTheFactorRoundedDown) {
    CTestListCtrl list;
    list.InsertColumn(0, "序号", Qt::AlignHCenter, 75);
    list.resize(300, 200);
    // Read before the factor is set, so this is the unscaled height that the expectation is built
    // on.
    const int normal = list.Header()->sizeHint().height();
    ASSERT_GT(normal, 0);
    list.SetHeaderHeightFactor(1.5f);
    Grab(list);
    // The cast drops the fraction: a default of 25 would give 37.5 and so 37. The product is
    // computed in float, so the expectation does not differ from a float calculation by a rounding
    // step.
    const int expected = static_cast<int>(static_cast<float>(normal) * 1.5f);
    EXPECT_EQ(list.Header()->height(), expected);
    // The rows start right under the taller header.
    EXPECT_EQ(list.viewport()->geometry().top(), list.Header()->geometry().bottom() + 1);
}

TEST_F(UiTest, ListCellsAlignLikeTheirColumnsWithoutTheCaptionShift) {
    struct Case {
        Qt::Alignment inserted;
        Qt::Alignment expected;
    };
    // A justified column is neither of the three: centred.
    const Case cases[] = {{Qt::AlignLeft, Qt::AlignLeft},
                          {Qt::AlignRight, Qt::AlignRight},
                          {Qt::AlignHCenter, Qt::AlignHCenter},
                          {Qt::AlignJustify, Qt::AlignHCenter}};
    for (const Case& c : cases) {
        CTestListCtrl list;
        // Without a frame, the style's border width plays no part in where the cells lie.
        list.setFrameShape(QFrame::NoFrame);
        list.InsertColumn(0, "序号", Qt::AlignHCenter, 50);
        list.InsertColumn(1, "名称", c.inserted, 200);
        list.InsertItem(0, "1");
        list.SetItemText(0, 1, "WWW");
        list.resize(300, 120);
        // The image is not needed; the call lays the list out so that the cell rectangle below is
        // final.
        Grab(list);
        // The viewport is grabbed by itself because visualRect answers in viewport coordinates,
        // which do not include the header above it.
        const QImage image = list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect cell = list.visualRect(list.model()->index(0, 1));
        const QRect ink = InkBox(image, cell, list.palette().color(QPalette::Base));
        ASSERT_FALSE(ink.isEmpty());
        // The 2 pixel limit is tighter than the 3 to 5 pixel inset of header captions, so a cell
        // that took over the caption's shift would fail here.
        if (c.expected == Qt::AlignLeft) {
            EXPECT_LE(ink.left(), cell.left() + 2);
        } else if (c.expected == Qt::AlignRight) {
            EXPECT_GE(ink.right(), cell.right() - 2);
        } else {
            EXPECT_NEAR((ink.left() + ink.right()) / 2.0, cell.center().x(), 2.0);
        }
    }
}

TEST_F(UiTest, SelectedRowKeepsTheListTextColourOnTheHighlight) {
    CTestListCtrl list;
    list.setFrameShape(QFrame::NoFrame);
    list.InsertColumn(0, "序号", Qt::AlignHCenter, 100);
    list.InsertColumn(1, "名称", Qt::AlignLeft, 150);
    list.SetRowHeight(30);
    list.InsertItem(0, "测试测试");
    list.SetItemText(0, 1, "测试测试");
    list.InsertItem(1, "测试测试");
    list.resize(300, 150);
    list.selectRow(0);
    // The row must look the same when the list does not have the keyboard focus, which is why the
    // colours below come from the palette's Active group.
    list.clearFocus();
    Grab(list);
    const QImage image = list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor highlight = list.palette().color(QPalette::Active, QPalette::Highlight);
    const QColor base = list.palette().color(QPalette::Active, QPalette::Base);
    // Both cells joined, so the checks run across the border between the columns, up to the right
    // edge of the second one.
    const QRect row0 =
        list.visualRect(list.model()->index(0, 0)) | list.visualRect(list.model()->index(0, 1));
    const QRect row1 = list.visualRect(list.model()->index(1, 0));

    // Edge to edge, column 0's first pixels included, on the highlight.
    EXPECT_EQ(Pixel(image, 0, row0.top() + 1), highlight);
    EXPECT_EQ(Pixel(image, 1, row0.center().y()), highlight);
    EXPECT_EQ(Pixel(image, row0.right(), row0.bottom()), highlight);
    EXPECT_EQ(Pixel(image, 0, row1.top() + 1), base);

    // The darkest ink of the selected row is the list's black text, not the
    // style's highlighted-text colour.
    int darkest = 255 * 3;
    // Darkness is the sum of the three channels, from 0 for black to 765 for white. Antialiasing
    // may keep thin strokes from reaching pure black, so anything under 120, about 40 a channel,
    // passes.
    for (int y = row0.top(); y <= row0.bottom(); ++y) {
        for (int x = row0.left(); x <= row0.right(); ++x) {
            const QColor p = Pixel(image, x, y);
            darkest = std::min(darkest, p.red() + p.green() + p.blue());
        }
    }
    EXPECT_LT(darkest, 120);
    EXPECT_EQ(list.TextColor(), QColor(Qt::black));
}

TEST_F(UiTest, ListRowsAreInsertedChangedAndDeletedByIndex) {
    CTestListCtrl list;
    EXPECT_EQ(list.InsertColumn(0, "序号", Qt::AlignHCenter, 75), 0);
    EXPECT_EQ(list.InsertColumn(5, "状态", Qt::AlignLeft, 100), 1);  // past the end: appended
    // Inserting at 1 pushes the column appended just before to index 2, so the order becomes
    // centred, right, left, which the header reports as "120".
    EXPECT_EQ(list.InsertColumn(1, "名称", Qt::AlignRight, 100), 1);
    // A negative index is refused with -1 and adds nothing, as the three captions checked next
    // confirm.
    EXPECT_EQ(list.InsertColumn(-1, "x", Qt::AlignLeft, 10), -1);
    EXPECT_EQ(list.Header()->Texts(), QStringList({"序号", "名称", "状态"}));
    EXPECT_EQ(list.Header()->Formats(), "120");
    EXPECT_EQ(list.columnWidth(1), 100);

    EXPECT_EQ(list.InsertItem(0, "a"), 0);
    // Rows follow the same rule as columns: index 9 with one row present appends at 1, and the
    // insert at 1 that follows moves "c" down to 2.
    EXPECT_EQ(list.InsertItem(9, "c"), 1);
    EXPECT_EQ(list.InsertItem(1, "b"), 1);
    EXPECT_EQ(list.InsertItem(-1, "x"), -1);
    ASSERT_EQ(list.GetItemCount(), 3);
    EXPECT_EQ(list.GetItemText(1, 0), "b");
    EXPECT_EQ(list.GetItemText(2, 0), "c");

    EXPECT_TRUE(list.SetItemText(2, 2, "运行中"));
    EXPECT_EQ(list.GetItemText(2, 2), "运行中");
    // A cell that was never given a text reads as an empty string, the same answer as for a cell
    // outside the list.
    EXPECT_EQ(list.GetItemText(2, 1), "");
    // With three rows and three columns the last valid index is 2, so 3 is the first one refused
    // in either direction.
    EXPECT_FALSE(list.SetItemText(3, 0, "x"));
    EXPECT_FALSE(list.SetItemText(0, 3, "x"));
    EXPECT_EQ(list.GetItemText(7, 7), "");
    EXPECT_TRUE(list.SetItemToolTip(0, 1, "tip"));
    EXPECT_EQ(list.model()->index(0, 1).data(Qt::ToolTipRole).toString(), "tip");

    EXPECT_TRUE(list.DeleteItem(0));
    // Two rows are left after the first deletion, so index 2 no longer exists; "b" has moved up to
    // row 0.
    EXPECT_FALSE(list.DeleteItem(2));
    EXPECT_EQ(list.GetItemText(0, 0), "b");
    list.DeleteAllItems();
    EXPECT_EQ(list.GetItemCount(), 0);
    // Clearing the rows leaves the columns in place, so the list can be filled again without
    // setting them up anew.
    EXPECT_EQ(list.columnCount(), 3);
}

TEST_F(UiTest, ATextWiderThanItsCellIsCutWithAnEllipsisAndToldInFull) {
    struct Case {
        const char* text;
        const char* ownTip;  // set by the page
        const char* shown;   // what the pointer on the cell shows
    };
    const Case cases[] = {
        {"Ravlin安装执行中安装执行中", "", "Ravlin安装执行中安装执行中"},
        {"安装中", "", ""},
        {"Ravlin安装执行中安装执行中", "第1轮 安装 通过", "第1轮 安装 通过"},  // never replaced
        {"已连接", "第1轮 安装 通过", "第1轮 安装 通过"},
    };
    for (const Case& c : cases) {
        CTestListCtrl list;
        list.setFrameShape(QFrame::NoFrame);
        list.InsertColumn(0, "序号", Qt::AlignHCenter, 40);
        list.InsertColumn(1, "安装", Qt::AlignHCenter, 83);
        list.InsertItem(0, "1");
        list.SetItemText(0, 1, QString::fromUtf8(c.text));
        // The tip is set even when it is empty. An empty tip counts as none, since the first case
        // still expects the full text to be shown.
        list.SetItemToolTip(0, 1, QString::fromUtf8(c.ownTip));
        list.resize(200, 100);
        Grab(list);
        // The rule in order: a tip of the cell's own wins, then the full text if it had to be cut,
        // and otherwise nothing.
        EXPECT_EQ(list.CellToolTip(0, 1), QString::fromUtf8(c.shown)) << c.text << " / " << c.ownTip;

        // Drawn inside the cell with room at both ends, never clipped by its edges.
        const QImage image = list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect cell = list.visualRect(list.model()->index(0, 1));
        const QRect ink = InkBox(image, cell, list.palette().color(QPalette::Base));
        ASSERT_FALSE(ink.isEmpty()) << c.text;
        // A text cut off by the cell border would leave ink in the outermost columns, while a
        // shortened one keeps 2 pixels free on both sides.
        EXPECT_GE(ink.left(), cell.left() + 2) << c.text;
        EXPECT_LE(ink.right(), cell.right() - 2) << c.text;

        // The pointer resting on the cell.
        QToolTip::hideText();
        // The event carries the position twice: in viewport coordinates to find the cell, and in
        // screen coordinates to place the tip. It goes to the viewport because that is the widget
        // under the pointer, and sendEvent returns after it was handled, so the tip can be read at
        // once.
        QHelpEvent help(QEvent::ToolTip, cell.center(), list.viewport()->mapToGlobal(cell.center()));
        QApplication::sendEvent(list.viewport(), &help);
        EXPECT_EQ(QToolTip::isVisible() ? QToolTip::text() : QString(), QString::fromUtf8(c.shown)) << c.text;
    }
    // The tooltip belongs to the whole application, so the last one is dismissed here and not left
    // to the following tests.
    QToolTip::hideText();
}

TEST_F(UiTest, RowHeightSetterAndZeroForTheDefault) {
    CTestListCtrl list;
    list.InsertColumn(0, "序号", Qt::AlignHCenter, 75);
    list.InsertItem(0, "1");
    // The default depends on font and style, so it is measured here instead of being written as a
    // number.
    const int normal = list.rowHeight(0);
    list.SetRowHeight(37);
    // Inserted after the setter on purpose: the height must reach rows that already exist as well
    // as those added later.
    list.InsertItem(1, "2");
    EXPECT_EQ(list.rowHeight(0), 37);
    EXPECT_EQ(list.rowHeight(1), 37);
    list.SetRowHeight(0);
    EXPECT_EQ(list.rowHeight(0), normal);
}

TEST_F(UiTest, GroupBoxFrameIsInsetAndTextSitsOnBlack) {
    QWidget page;
    // The page paints itself white, so every pixel the group box leaves alone can be told from its
    // grey frame and black title background.
    page.setAutoFillBackground(true);
    QPalette palette = page.palette();
    palette.setColor(QPalette::Window, Qt::white);
    page.setPalette(palette);
    page.setFixedSize(200, 100);
    CGroupBox box(&page);
    box.setGeometry(0, 0, 200, 100);
    const QImage image = Grab(page);
    const QColor grey(201, 201, 201);
    const QColor white(Qt::white);
    // Corners and edges of the frame: x 5..194, y 15..94.
    for (QPoint p : {QPoint(5, 15), QPoint(194, 15), QPoint(5, 94), QPoint(194, 94), QPoint(100, 15),
                     QPoint(100, 94), QPoint(5, 50), QPoint(194, 50)}) {
        EXPECT_EQ(Pixel(image, p.x(), p.y()), grey) << p.x() << "," << p.y();
    }
    // Points one pixel outside or inside the frame prove that the line is one pixel thick and the
    // interior unfilled. The point at 12, 5 lies where a title would go and must stay white while
    // there is none.
    for (QPoint p : {QPoint(4, 15), QPoint(5, 14), QPoint(195, 50), QPoint(100, 95), QPoint(6, 16),
                     QPoint(100, 50), QPoint(12, 5)}) {
        EXPECT_EQ(Pixel(image, p.x(), p.y()), white) << p.x() << "," << p.y();
    }

    box.SetWindowText("执行参数");
    const QImage titled = Grab(page);
    // The title's black background starts exactly at x 10, so the pixel to its left must still
    // show the page.
    EXPECT_EQ(Pixel(titled, 10, 2), QColor(Qt::black));
    EXPECT_EQ(Pixel(titled, 9, 2), white);
    const QRect green = InkBox(titled, QRect(0, 0, 200, 40), Qt::black);
    // One pixel of full green is enough. Glyph edges blend with the black behind them, so
    // demanding the exact colour of all text pixels would fail.
    bool pureGreen = false;
    for (int y = 0; y < 40; ++y) {
        for (int x = 10; x < 200; ++x) pureGreen = pureGreen || Pixel(titled, x, y) == QColor(0, 255, 0);
    }
    EXPECT_TRUE(pureGreen);
    EXPECT_FALSE(green.isEmpty());
}

TEST_F(UiTest, MissingFamilyFallsBackToTheInstalledCjkFont) {
    // Without the fallback font there is nothing to fall back to, so the test is skipped and not
    // failed.
    if (!QFontDatabase::hasFamily(ui::kFallbackCjkFamily)) GTEST_SKIP() << "fonts-wqy-microhei missing";
    for (const char* windowsFamily : {"宋体", "微软雅黑", "华文仿宋"}) {
        const QString family = QString::fromUtf8(windowsFamily);
        // On a machine that has the family itself no fallback takes place, so that name proves
        // nothing and is passed over.
        if (QFontDatabase::hasFamily(family)) continue;
        EXPECT_EQ(ui::ResolveFamily(family), ui::kFallbackCjkFamily);
    }
    // The requested size must hold whichever family was picked. One function sets pixels and the
    // other points, and QFont keeps just one of the two, so each is read back in its own unit.
    EXPECT_EQ(ui::NamedFontPx("宋体", 15).pixelSize(), 15);
    EXPECT_DOUBLE_EQ(ui::NamedFontPt("华文仿宋", 18).pointSizeF(), 18.0);
    if (QFontDatabase::hasFamily("DejaVu Sans")) {
        EXPECT_EQ(ui::ResolveFamily("DejaVu Sans"), "DejaVu Sans");
    }
}

// ---- Message boxes ----

// The box a call shows, found while it is open, and closed again.
QRect ShownBoxGeometry(QWidget* owner, const QString& caption, bool wait, QString* title, QString* okText) {
    // Stays null if no box is found, which the caller catches by asserting that the rectangle is
    // not empty.
    QRect geometry;
    auto inspect = [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            // Other top-level windows, such as the test's own, are in the list too, as may be
            // boxes already closed; visible message boxes alone count.
            if (box == nullptr || !box->isVisible()) continue;
            geometry = box->geometry();
            *title = box->windowTitle();
            *okText = box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->text() : QString();
            // Done after everything has been read. In the waiting case this also ends the call
            // that is showing the box.
            box->accept();
        }
    };
    if (wait) {
        // Queued before the call because that call does not return while the box is open; the
        // timer then fires in the box's own event loop. Set afterwards, it would come too late and
        // the test would hang.
        QTimer::singleShot(0, inspect);
        ui::ShowMessageBox(owner, QStringLiteral("登录失败"), caption);
    } else {
        // This variant returns before the box is up, so the event loop has to run once before
        // there is anything to inspect.
        ui::ShowMessageBoxLater(owner, "登录失败", caption.toStdString());
        QApplication::processEvents();
        inspect();
    }
    // Lets the closing finish before the next case searches the top-level windows again.
    QApplication::processEvents();
    return geometry;
}

TEST_F(UiTest, AMessageBoxIsCentredOnItsWindowAndShowsItsWholeCaption) {
    QWidget window;
    window.setGeometry(60, 40, 520, 420);
    auto* page = new QWidget(&window);  // a page inside the window
    // Placed well off the window's middle: the page's centre is near 160, 190 on the screen and
    // the window's near 320, 250. A box centred on the page instead of its window would miss by
    // far more than the tolerance.
    page->setGeometry(0, 100, 200, 100);
    window.show();
    QApplication::processEvents();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        QWidget* owner;
        QRect around;
        const char* caption;
        QString title;
    };
    // Built after the window was shown, so the geometry is the one it really got, even if it was
    // not placed where it was asked to be.
    const Case cases[] = {
        {&window, window.geometry(), "测试Tordex", QStringLiteral("测试Tordex")},
        {page, window.geometry(), "提示", QStringLiteral("提示")},
        {nullptr, screen, "", ui::kDefaultCaption},  // no caption of its own
    };
    for (const Case& c : cases) {
        for (bool wait : {true, false}) {
            QString title, ok;
            const QRect box = ShownBoxGeometry(c.owner, QString::fromUtf8(c.caption), wait, &title, &ok);
            ASSERT_FALSE(box.isEmpty()) << c.caption << wait;
            // Centres are whole pixels, so halving odd sizes can shift each axis by one; a summed
            // distance of 2 allows for that.
            EXPECT_LE((box.center() - c.around.center()).manhattanLength(), 2) << c.caption << wait;
            EXPECT_EQ(title, c.title);
            // Room on a title bar for the caption beside the window's buttons.
            EXPECT_GE(box.width(), QFontMetrics(QApplication::font()).horizontalAdvance(title) + 100);
        }
    }
}

// ---- Qt's own texts ----

TEST_F(UiTest, StandardButtonsAndDialogsSpeakChinese) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(folder + "/qtbase_zh_CN.qm")) GTEST_SKIP() << "qt6-translations-l10n is not installed";
    // The translators go in before any widget is created, so the buttons and the dialog look up
    // their texts with them in place.
    EXPECT_TRUE(ui::InstallChineseTranslations().contains("qtbase"));
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Open |
                             QDialogButtonBox::Yes | QDialogButtonBox::No);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text(), "确定");
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), "取消");
    // Wording for these three may differ between Qt releases, so one character from U+4E00 up,
    // where the main block of Chinese characters starts, is enough. An untranslated "&Open" has
    // none.
    for (auto which : {QDialogButtonBox::Open, QDialogButtonBox::Yes, QDialogButtonBox::No}) {
        const QString text = buttons.button(which)->text();
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar ch) { return ch.unicode() >= 0x4e00; }))
            << text.toStdString();
    }
    // The file dialog's own labels, as a tester sees them.
    QFileDialog dialog(nullptr, QStringLiteral("选择脚本文件"));
    // A native dialog would have no Qt child widgets to search; this option makes Qt build its
    // own, whose labels are found by object name.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
        auto* label = dialog.findChild<QLabel*>(name);
        // ASSERT and not EXPECT, because the label is dereferenced right after.
        ASSERT_NE(label, nullptr) << name;
        const QString text = label->text();
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar ch) { return ch.unicode() >= 0x4e00; }))
            << name << ": " << text.toStdString();
    }
}

}  // namespace

// One application for the whole run, ended before the process ends so the
// font libraries it loaded are released.
int main(int argc, char** argv) {
    // Widgets and fonts need the application object, so it exists before any test runs. It also
    // takes Qt's own options out of the arguments before GoogleTest reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The result is worked out before the application object is destroyed, and it is non-zero if a
    // test failed.
    return RUN_ALL_TESTS();
}
