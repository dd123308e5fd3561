// artgen: renders the program's pictures from their SVG sources at build
// time. Every picture of res/ is an opaque BMP of a fixed size; the
// application icon is a PNG with alpha in the sizes the desktop asks for.
//
//   artgen --svg-dir DIR --res-dir DIR --icon-dir DIR [--sheet FILE.png]
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>
#include <array>
#include <cstdio>

namespace {

struct Picture {
    const char* name;
    int width;
    int height;
};

// The pictures the windows load by name, with the sizes they are placed at.
constexpr std::array kPictures = {
    Picture{"bg-color", 1920, 70},   Picture{"logo_2", 235, 52},    Picture{"user_icon", 26, 26},
    Picture{"login_title", 112, 28}, Picture{"bitmap133", 21, 21},  Picture{"bitmap134", 21, 21},
    Picture{"bitmap135", 21, 21},    Picture{"bitmap136", 21, 21},  Picture{"bitmap137", 21, 21},
    Picture{"bitmap138", 21, 21},    Picture{"bitmap139", 21, 21},  Picture{"bitmap140", 21, 21},
    Picture{"bitmap148", 69, 26},    Picture{"bitmap157", 69, 26},  Picture{"bitmap149", 69, 26},
    Picture{"bitmap158", 69, 26},    Picture{"bitmap159", 116, 37}, Picture{"bitmap160", 116, 37},
    Picture{"bitmap162", 116, 37},   Picture{"bitmap163", 116, 37}, Picture{"bitmap161", 62, 20},
    Picture{"icon12", 34, 34},       Picture{"icon9", 36, 26},      Picture{"icon10", 36, 26},
    Picture{"bottom", 1920, 145},    Picture{"bitmap154", 275, 21},
};

constexpr const char* kIconName = "velmora";
constexpr std::array kIconSizes = {16, 32, 48, 64, 128, 256};

bool Fail(const QString& text) {
    std::fprintf(stderr, "artgen: %s\n", text.toLocal8Bit().constData());
    return false;
}

// The SVG of `name`, which must declare exactly `width` x `height`.
bool LoadSvg(QSvgRenderer& renderer, const QString& svgDir, const QString& name, int width, int height) {
    const QString path = svgDir + "/" + name + ".svg";
    if (!renderer.load(path) || !renderer.isValid()) return Fail("cannot read " + path);
    if (renderer.defaultSize() != QSize(width, height)) {
        return Fail(QStringLiteral("%1 is %2x%3, the picture must be %4x%5")
                        .arg(path)
                        .arg(renderer.defaultSize().width())
                        .arg(renderer.defaultSize().height())
                        .arg(width)
                        .arg(height));
    }
    return true;
}

QImage Render(QSvgRenderer& renderer, QSize size, bool opaque) {
    QImage image(size, opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    // Opaque pictures start white, the colour of the windows they sit on.
    image.fill(opaque ? Qt::white : Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

bool Save(const QImage& image, const QString& path, const char* format) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, format)) return Fail("cannot write " + path);
    return true;
}

// Every picture laid out on one page with its name, for looking at them.
QImage ContactSheet(const QList<QPair<QString, QImage>>& shots) {
    constexpr int kWidth = 1000;
    constexpr int kGap = 14;
    constexpr int kLabel = 16;
    int x = kGap;
    int y = kGap;
    int rowHeight = 0;
    QList<QPoint> places;
    for (const auto& shot : shots) {
        const QSize size = shot.second.size().boundedTo(QSize(kWidth - 2 * kGap, 400));
        if (x + size.width() > kWidth - kGap) {
            x = kGap;
            y += rowHeight + kLabel + kGap;
            rowHeight = 0;
        }
        places.append(QPoint(x, y));
        x += std::max(size.width(), 90) + kGap;
        rowHeight = std::max(rowHeight, size.height());
    }
    QImage sheet(kWidth, y + rowHeight + kLabel + kGap, QImage::Format_RGB32);
    sheet.fill(QColor(128, 128, 128));
    QPainter painter(&sheet);
    painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 8));
    for (qsizetype i = 0; i < shots.size(); ++i) {
        const QImage& image = shots[i].second;
        const QSize size = image.size().boundedTo(QSize(kWidth - 2 * kGap, 400));
        painter.drawImage(QRect(places[i], size), image);
        painter.setPen(Qt::white);
        painter.drawText(places[i] + QPoint(0, size.height() + 12), shots[i].first);
    }
    return sheet;
}

// The banner and footer pictures placed the way the windows place them, to
// judge whether they blend: main window banner (normal and pressed buttons),
// login banner, page footer.
QList<QPair<QString, QImage>> Mockups(const QHash<QString, QImage>& pictures) {
    auto at = [&](QPainter& painter, const char* name, int x, int y) {
        painter.drawImage(QPoint(x, y), pictures.value(QString::fromLatin1(name)));
    };
    QList<QPair<QString, QImage>> mockups;
    for (bool pressed : {false, true}) {
        constexpr int kW = 960;
        QImage banner(kW, 70, QImage::Format_RGB32);
        QPainter painter(&banner);
        painter.drawImage(QRect(0, 0, kW, 70), pictures.value("bg-color"));
        at(painter, "logo_2", 0, 0);
        at(painter, pressed ? "bitmap134" : "bitmap133", kW - 23, 2);
        at(painter, pressed ? "bitmap138" : "bitmap135", kW - 54, 2);
        at(painter, pressed ? "bitmap140" : "bitmap139", kW - 85, 2);
        at(painter, "user_icon", kW - 210, 28);
        at(painter, pressed ? "bitmap157" : "bitmap148", kW - 309, 28);
        at(painter, pressed ? "bitmap158" : "bitmap149", kW - 398, 28);
        painter.setPen(Qt::white);
        painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 11));
        painter.drawText(QRect(kW - 179, 33, 169, 28), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("demo"));
        mockups.append(
            {pressed ? QStringLiteral("main banner, pressed") : QStringLiteral("main banner"), banner});
    }
    {
        constexpr int kW = 420;
        QImage login(kW, 130, QImage::Format_RGB32);
        login.fill(Qt::white);
        QPainter painter(&login);
        painter.drawImage(QRect(0, 0, kW, 50), pictures.value("bg-color"));
        at(painter, "login_title", (kW - 112) / 2, 10);
        at(painter, "bitmap133", kW - 26, 2);
        at(painter, "bitmap161", 300, 60);
        at(painter, "bitmap159", 50, 85);
        at(painter, "bitmap162", 254, 85);
        mockups.append({QStringLiteral("login window"), login});
    }
    {
        constexpr int kW = 960;
        QImage page(kW, 145 + 60, QImage::Format_RGB32);
        page.fill(Qt::white);
        QPainter painter(&page);
        at(painter, "icon12", 40, 12);
        at(painter, "icon9", 120, 12);
        at(painter, "icon10", 180, 12);
        painter.drawImage(QRect(0, 60, kW, 145), pictures.value("bottom"));
        painter.setPen(QColor(45, 45, 45));
        painter.setFont(QFont(QStringLiteral("WenQuanYi Micro Hei"), 10));
        painter.drawText(QPoint(40, 60 + 24), QStringLiteral("Norvane"));
        painter.drawText(QPoint(270, 60 + 24), QStringLiteral("版本: 1.0.0.0"));
        at(painter, "bitmap154", 492, 60 + 8);
        mockups.append({QStringLiteral("page emblems and footer"), page});
    }
    return mockups;
}

}  // namespace

int main(int argc, char** argv) {
    // Never a window: the pictures are drawn off screen on any machine.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QString svgDir, resDir, iconDir, sheetPath;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--svg-dir")
            svgDir = args[i + 1];
        else if (args[i] == "--res-dir")
            resDir = args[i + 1];
        else if (args[i] == "--icon-dir")
            iconDir = args[i + 1];
        else if (args[i] == "--sheet")
            sheetPath = args[i + 1];
        else {
            Fail("unknown option " + args[i]);
            return 2;
        }
    }
    if (svgDir.isEmpty() || resDir.isEmpty() || iconDir.isEmpty()) {
        Fail("usage: artgen --svg-dir DIR --res-dir DIR --icon-dir DIR [--sheet FILE.png]");
        return 2;
    }

    QList<QPair<QString, QImage>> shots;
    QHash<QString, QImage> pictures;
    bool ok = true;
    for (const Picture& picture : kPictures) {
        QSvgRenderer renderer;
        if (!LoadSvg(renderer, svgDir, picture.name, picture.width, picture.height)) {
            ok = false;
            continue;
        }
        const QImage image = Render(renderer, QSize(picture.width, picture.height), true);
        ok = Save(image, resDir + "/" + picture.name + ".bmp", "BMP") && ok;
        shots.append({QString::fromLatin1(picture.name), image});
        pictures.insert(QString::fromLatin1(picture.name), image);
    }

    QSvgRenderer icon;
    if (LoadSvg(icon, svgDir, kIconName, 256, 256)) {
        for (int size : kIconSizes) {
            const QImage image = Render(icon, QSize(size, size), false);
            ok = Save(image, QStringLiteral("%1/%2x%2/apps/%3.png").arg(iconDir).arg(size).arg(kIconName),
                      "PNG") &&
                 ok;
            if (size == 256) ok = Save(image, resDir + "/" + kIconName + ".png", "PNG") && ok;
            shots.append({QStringLiteral("%1 %2").arg(kIconName).arg(size), image});
        }
    } else {
        ok = false;
    }

    if (!sheetPath.isEmpty()) {
        if (ok) shots.append(Mockups(pictures));
        ok = Save(ContactSheet(shots), sheetPath, "PNG") && ok;
    }
    return ok ? 0 : 1;
}
