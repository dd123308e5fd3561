// The matrix page with failures, signatures, charts and an embedded
// screenshot loads in Chromium (Qt WebEngine) without script errors and shows
// the screenshot decoded and drawn.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtWebEngineCore/QWebEngineProfile>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "cli/adapt_report.h"

namespace {

// A 2 x 3 red RGB PNG.
std::string TinyPng() {
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x08, 0x02, 0x00, 0x00, 0x00, 0x36,
        0x88, 0x49, 0xd6, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
        0xcf, 0xc0, 0x00, 0x44, 0x0c, 0x28, 0x14, 0x00, 0x44, 0xd0, 0x05, 0xfb, 0xa4, 0xcf, 0xde,
        0x80, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

class ConsolePage : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;
    int errors = 0;

  protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                  const QString&) override {
        if (level == ErrorMessageLevel) {
            ++errors;
            std::fprintf(stderr, "console error: %s\n", message.toUtf8().constData());
        }
    }
};

// Two phones whose app crashed the same way, each with its screenshot; the
// excerpt holds markup that must stay text, the start's answer the CR LF and
// lone CR of an old phone. Returns the page's path.
std::string FixturePage() {
    const std::string dir = testing::TempDir();
    const std::string png = dir + "/r1_start.png";
    std::ofstream(png, std::ios::binary) << TinyPng();

    adaptreport::MatrixResults results;
    for (int slot = 0; slot < 2; ++slot) {
        adaptreport::MatrixRow row;
        row.slot = slot;
        row.brand = slot == 0 ? "Xiaomi" : "OPPO";
        row.model = "M" + std::to_string(slot);
        row.android = "Android8.1.0";
        row.package = "com.x";
        row.rounds = 1;
        for (auto& stage : row.stages) {
            stage.rounds = {adaptreport::RoundState::Passed};
            stage.outputs = {""};
        }
        row.stages[adaptreport::kStart].rounds[0] = adaptreport::RoundState::Failed;
        row.stages[adaptreport::kStart].outputs[0] =
            "Starting: Intent { cmp=com.x/.Main }\r\nError: crashed\r";
        adaptreport::FailureNote note;
        note.round = 1;
        note.stage = adaptreport::kStart;
        note.kind = "java-crash";
        note.cause = "java.lang.IllegalStateException";
        note.frames = {"com.x.Main.onCreate"};
        note.signatureId = "0123456789ab";
        note.excerpt = "E( 1: 1) FATAL EXCEPTION: main\n<script>alert(1)</script>\n";
        note.screenshot = png;
        row.failures.push_back(note);
        adaptreport::HealthNote health;
        health.started = true;
        health.coldMs = 400 + slot * 100;
        health.memoryRead = true;
        health.pssKb = 50000;
        row.health.push_back(health);
        results.rows.push_back(row);
    }
    const std::string html = dir + "/matrix.html";
    std::ofstream(html) << adaptreport::HtmlReport(results, "matrix");
    return html;
}

bool Load(QWebEnginePage& page, const std::string& path) {
    QEventLoop loop;
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, &loop, [&](bool ok) {
        loaded = ok;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    page.load(QUrl::fromLocalFile(QString::fromStdString(path)));
    loop.exec();
    return loaded;
}

QVariant Evaluate(QWebEnginePage& page, const QString& script) {
    QEventLoop loop;
    QVariant answer;
    page.runJavaScript(script, [&](const QVariant& v) {
        answer = v;
        loop.quit();
    });
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return answer;
}

void Pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The page drawn in a view as tall as its content down to the bottom of its
// first screenshot (the matrix, the signatures, the charts and one failure),
// at most maxHeight, without scroll bars.
QImage Drawn(QWebEngineView& view, int width, int maxHeight) {
    view.resize(width, 700);
    view.show();
    Pause(300);
    const int bottom =
        Evaluate(*view.page(),
                 "(() => { document.documentElement.style.overflow = 'hidden'; "
                 "const i = document.querySelector('img.shot'); return Math.ceil(i ? "
                 "i.getBoundingClientRect().bottom + 16 : document.documentElement.scrollHeight); })()")
            .toInt();
    view.resize(width, std::min(std::max(bottom, 200), maxHeight));
    Pause(800);  // a frame at the new size
    return view.grab().toImage();
}

}  // namespace

TEST(ReportBrowser, MatrixPageLoadsAndShowsTheScreenshot) {
    const std::string html = FixturePage();
    ConsolePage page;
    ASSERT_TRUE(Load(page, html));

    // Decoded images, the signature section, and no script from the excerpt.
    const QVariant answer = Evaluate(
        page,
        "JSON.stringify({shots: Array.from(document.querySelectorAll('img.shot')).filter(i => i.complete && "
        "i.naturalWidth === 2 && i.naturalHeight === 3).length, sig: "
        "!!document.getElementById('signatures'), "
        "svg: document.querySelectorAll('svg').length, scripts: document.scripts.length, "
        "output: document.querySelector('h2#failures ~ pre').textContent, "
        "cr: document.body.innerText.includes('\\\\x0d')})");
    EXPECT_EQ(
        answer.toString().toStdString(),
        R"({"shots":2,"sig":true,"svg":2,"scripts":0,"output":"Starting: Intent { cmp=com.x/.Main }\nError: crashed\n","cr":false})");
    EXPECT_EQ(page.errors, 0);
}

// Drawn, not only decoded: the screenshot's red shows where the page put it.
TEST(ReportBrowser, DrawnPageShowsTheScreenshotWhereItStands) {
    QWebEngineView view;
    auto* page = new ConsolePage(&view);
    view.setPage(page);
    ASSERT_TRUE(Load(*page, FixturePage()));
    // Scaled up so the 2 x 3 picture covers pixels enough to find.
    Evaluate(*page, "document.querySelectorAll('img.shot').forEach(i => { i.style.width = '40px'; }); 0");
    const QImage image = Drawn(view, 900, 3000);
    ASSERT_FALSE(image.isNull());
    const QStringList at =
        Evaluate(*page,
                 "(() => { const r = document.querySelector('img.shot').getBoundingClientRect(); return "
                 "[Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)].join(','); })()")
            .toString()
            .split(',');
    ASSERT_EQ(at.size(), 2);
    const QPoint centre(at[0].toInt(), at[1].toInt());
    ASSERT_TRUE(image.rect().contains(centre)) << centre.x() << "," << centre.y();
    const QColor c = image.pixelColor(centre);
    EXPECT_GT(c.red(), 200) << c.name().toStdString();
    EXPECT_LT(c.green(), 60) << c.name().toStdString();
    EXPECT_LT(c.blue(), 60) << c.name().toStdString();
    EXPECT_EQ(page->errors, 0);
}

// scripts/screenshots.sh: VELMORA_REPORT_PAGE (a run's HTML report) drawn
// into VELMORA_SCREENSHOT_DIR/adapt-report.png.
TEST(ReportBrowser, PictureOfAReportForTheDocs) {
    const char* report = std::getenv("VELMORA_REPORT_PAGE");
    const char* dir = std::getenv("VELMORA_SCREENSHOT_DIR");
    if (report == nullptr || dir == nullptr)
        GTEST_SKIP() << "VELMORA_REPORT_PAGE and VELMORA_SCREENSHOT_DIR unset";
    QWebEngineView view;
    auto* page = new ConsolePage(&view);
    view.setPage(page);
    ASSERT_TRUE(Load(*page, report));
    const QImage image = Drawn(view, 1280, 3000);
    ASSERT_TRUE(image.save(QString::fromLocal8Bit(dir) + "/adapt-report.png"));
    EXPECT_EQ(page->errors, 0);
}

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
