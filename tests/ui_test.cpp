// The owner-drawn controls: pixels of grabbed header, list and group box
// images, the list's row API and the font fallback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QStandardItemModel>
#include <cmath>

#include "ui/fonts.h"
#include "ui/group_box.h"
#include "ui/header_ctrl.h"
#include "ui/test_list_ctrl.h"

namespace {

class UiTest : public ::testing::Test {
  protected:
    static QImage Grab(QWidget& widget) {
        widget.show();
        QApplication::processEvents();
        return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
};

QColor Pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Bounding box of the pixels of `area` that differ from `background`.
QRect InkBox(const QImage& image, const QRect& area, const QColor& background) {
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (image.pixelColor(x, y) != background) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// A bare header of `columns` 100-pixel sections over a model, `height` high
// and 400 wide, so that the area right of the last section is visible.
struct HeaderFixture {
    QStandardItemModel model;
    CHeader header;
    HeaderFixture(int columns, int height) : model(0, columns) {
        header.setModel(&model);
        for (int i = 0; i < columns; ++i) header.resizeSection(i, 100);
        header.setFixedSize(400, height);
    }
};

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
        for (const Row& row : rows) {
            EXPECT_EQ(Pixel(image, x, row.y), row.colour) << "x " << x << " row " << row.y;
        }
    }
}

TEST_F(UiTest, HeaderWithStepZeroIsOneFlatColourBesideTheDividers) {
    HeaderFixture fixture(3, 30);
    fixture.header.SetColor(201, 201, 201, 0);
    const QImage image = Grab(fixture.header);
    const QColor grey(201, 201, 201);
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
        HeaderFixture fixture(1, 30);
        fixture.header.resizeSection(0, 200);
        fixture.header.SetColor(201, 201, 201, 0);
        fixture.header.SetColumnInfo({"WWW"}, c.formats);
        const QImage image = Grab(fixture.header);
        const QRect ink = InkBox(image, QRect(1, 0, 199, 30), grey);
        ASSERT_FALSE(ink.isEmpty()) << c.formats.toStdString();
        if (c.expected == Qt::AlignLeft) {
            EXPECT_GE(ink.left(), 3);
            EXPECT_LE(ink.left(), 5);
        } else if (c.expected == Qt::AlignRight) {
            EXPECT_LE(ink.right(), 199 - 3);
            EXPECT_GE(ink.right(), 199 - 5);
        } else {
            EXPECT_NEAR((ink.left() + ink.right()) / 2.0, 99.5, 2.0) << "'" << c.formats.toStdString() << "'";
        }
        EXPECT_NEAR((ink.top() + ink.bottom()) / 2.0, 14.5, 4.0) << "vertically centred";
    }
}

TEST_F(UiTest, HeaderHeightIsTheDefaultTimesTheFactorRoundedDown) {
    CTestListCtrl list;
    list.InsertColumn(0, "序号", Qt::AlignHCenter, 75);
    list.resize(300, 200);
    const int normal = list.Header()->sizeHint().height();
    ASSERT_GT(normal, 0);
    list.SetHeaderHeightFactor(1.5f);
    Grab(list);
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
        list.setFrameShape(QFrame::NoFrame);
        list.InsertColumn(0, "序号", Qt::AlignHCenter, 50);
        list.InsertColumn(1, "名称", c.inserted, 200);
        list.InsertItem(0, "1");
        list.SetItemText(0, 1, "WWW");
        list.resize(300, 120);
        Grab(list);
        const QImage image = list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect cell = list.visualRect(list.model()->index(0, 1));
        const QRect ink = InkBox(image, cell, list.palette().color(QPalette::Base));
        ASSERT_FALSE(ink.isEmpty());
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
    list.clearFocus();
    Grab(list);
    const QImage image = list.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor highlight = list.palette().color(QPalette::Active, QPalette::Highlight);
    const QColor base = list.palette().color(QPalette::Active, QPalette::Base);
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
    EXPECT_EQ(list.InsertColumn(1, "名称", Qt::AlignRight, 100), 1);
    EXPECT_EQ(list.InsertColumn(-1, "x", Qt::AlignLeft, 10), -1);
    EXPECT_EQ(list.Header()->Texts(), QStringList({"序号", "名称", "状态"}));
    EXPECT_EQ(list.Header()->Formats(), "120");
    EXPECT_EQ(list.columnWidth(1), 100);

    EXPECT_EQ(list.InsertItem(0, "a"), 0);
    EXPECT_EQ(list.InsertItem(9, "c"), 1);
    EXPECT_EQ(list.InsertItem(1, "b"), 1);
    EXPECT_EQ(list.InsertItem(-1, "x"), -1);
    ASSERT_EQ(list.GetItemCount(), 3);
    EXPECT_EQ(list.GetItemText(1, 0), "b");
    EXPECT_EQ(list.GetItemText(2, 0), "c");

    EXPECT_TRUE(list.SetItemText(2, 2, "运行中"));
    EXPECT_EQ(list.GetItemText(2, 2), "运行中");
    EXPECT_EQ(list.GetItemText(2, 1), "");
    EXPECT_FALSE(list.SetItemText(3, 0, "x"));
    EXPECT_FALSE(list.SetItemText(0, 3, "x"));
    EXPECT_EQ(list.GetItemText(7, 7), "");
    EXPECT_TRUE(list.SetItemToolTip(0, 1, "tip"));
    EXPECT_EQ(list.model()->index(0, 1).data(Qt::ToolTipRole).toString(), "tip");

    EXPECT_TRUE(list.DeleteItem(0));
    EXPECT_FALSE(list.DeleteItem(2));
    EXPECT_EQ(list.GetItemText(0, 0), "b");
    list.DeleteAllItems();
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_EQ(list.columnCount(), 3);
}

TEST_F(UiTest, RowHeightSetterAndZeroForTheDefault) {
    CTestListCtrl list;
    list.InsertColumn(0, "序号", Qt::AlignHCenter, 75);
    list.InsertItem(0, "1");
    const int normal = list.rowHeight(0);
    list.SetRowHeight(37);
    list.InsertItem(1, "2");
    EXPECT_EQ(list.rowHeight(0), 37);
    EXPECT_EQ(list.rowHeight(1), 37);
    list.SetRowHeight(0);
    EXPECT_EQ(list.rowHeight(0), normal);
}

TEST_F(UiTest, GroupBoxFrameIsInsetAndTextSitsOnBlack) {
    QWidget page;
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
    for (QPoint p : {QPoint(4, 15), QPoint(5, 14), QPoint(195, 50), QPoint(100, 95), QPoint(6, 16),
                     QPoint(100, 50), QPoint(12, 5)}) {
        EXPECT_EQ(Pixel(image, p.x(), p.y()), white) << p.x() << "," << p.y();
    }

    box.SetWindowText("执行参数");
    const QImage titled = Grab(page);
    EXPECT_EQ(Pixel(titled, 10, 2), QColor(Qt::black));
    EXPECT_EQ(Pixel(titled, 9, 2), white);
    const QRect green = InkBox(titled, QRect(0, 0, 200, 40), Qt::black);
    bool pureGreen = false;
    for (int y = 0; y < 40; ++y) {
        for (int x = 10; x < 200; ++x) pureGreen = pureGreen || Pixel(titled, x, y) == QColor(0, 255, 0);
    }
    EXPECT_TRUE(pureGreen);
    EXPECT_FALSE(green.isEmpty());
}

TEST_F(UiTest, MissingFamilyFallsBackToTheInstalledCjkFont) {
    if (!QFontDatabase::hasFamily(ui::kFallbackCjkFamily)) GTEST_SKIP() << "fonts-wqy-microhei missing";
    for (const char* windowsFamily : {"宋体", "微软雅黑", "华文仿宋"}) {
        const QString family = QString::fromUtf8(windowsFamily);
        if (QFontDatabase::hasFamily(family)) continue;
        EXPECT_EQ(ui::ResolveFamily(family), ui::kFallbackCjkFamily);
    }
    EXPECT_EQ(ui::NamedFontPx("宋体", 15).pixelSize(), 15);
    EXPECT_DOUBLE_EQ(ui::NamedFontPt("华文仿宋", 18).pointSizeF(), 18.0);
    if (QFontDatabase::hasFamily("DejaVu Sans")) {
        EXPECT_EQ(ui::ResolveFamily("DejaVu Sans"), "DejaVu Sans");
    }
}

}  // namespace

// One application for the whole run, ended before the process ends so the
// font libraries it loaded are released.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
