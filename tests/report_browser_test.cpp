// The matrix page with failures, signatures, charts and an embedded
// screenshot loads in Chromium (Qt WebEngine) without script errors and shows
// the screenshot decoded.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <cstdio>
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

}  // namespace

TEST(ReportBrowser, MatrixPageLoadsAndShowsTheScreenshot) {
    int argc = 1;
    char name[] = "test_report_browser";
    char* argv[] = {name, nullptr};
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QGuiApplication app(argc, argv);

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

    ConsolePage page;
    QEventLoop loop;
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) {
        loaded = ok;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    page.load(QUrl::fromLocalFile(QString::fromStdString(html)));
    loop.exec();
    ASSERT_TRUE(loaded);

    // Decoded images, the signature section, and no script from the excerpt.
    QVariant answer;
    page.runJavaScript(
        "JSON.stringify({shots: Array.from(document.querySelectorAll('img.shot')).filter(i => i.complete && "
        "i.naturalWidth === 2 && i.naturalHeight === 3).length, sig: "
        "!!document.getElementById('signatures'), "
        "svg: document.querySelectorAll('svg').length, scripts: document.scripts.length})",
        [&](const QVariant& v) {
            answer = v;
            loop.quit();
        });
    loop.exec();
    EXPECT_EQ(answer.toString().toStdString(), R"({"shots":2,"sig":true,"svg":2,"scripts":0})");
    EXPECT_EQ(page.errors, 0);
}
