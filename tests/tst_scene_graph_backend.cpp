// The window composed in software where OpenGL runs on the processor: the choice, and a map
// page that still draws once it is made.
#include "map_test_page.h"
#include "map_test_table.h"
#include "skevlin/config.h"
#include "skevlin/scene_graph_backend.h"
#include "skevlin/selection.h"

#include <QApplication>
#include <QImage>
#include <QQuickWindow>
#include <QtTest>

#include <set>

using namespace skevlin;
using skevlin::test::eval;

class TestSceneGraphBackend : public QObject {
    Q_OBJECT

private slots:
    // The two llvmpipe rows carry the word at the start of the string and in the middle, so a
    // check of the beginning alone would fail here.
    void software_rasterizers_data()
    {
        QTest::addColumn<QByteArray>("renderer");
        QTest::addColumn<bool>("software");
        QTest::newRow("llvmpipe") << QByteArray("llvmpipe (LLVM 15.0.6, 256 bits)") << true;
        QTest::newRow("gallium llvmpipe") << QByteArray("Gallium 0.4 on llvmpipe (LLVM 3.4, 128 bits)") << true;
        QTest::newRow("softpipe") << QByteArray("softpipe") << true;
        QTest::newRow("swrast") << QByteArray("Software Rasterizer") << true;
        QTest::newRow("swiftshader") << QByteArray("Google SwiftShader") << true;
        // LLVM by itself must not count: this string names the same LLVM 15.0.6 as the first row,
        // yet false is wanted.
        QTest::newRow("radeon naming LLVM") << QByteArray("AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)")
                                           << false;
        QTest::newRow("intel") << QByteArray("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
        QTest::newRow("virtual gpu") << QByteArray("virgl (AMD Radeon RX 6600)") << false;
        // An empty renderer string gives false, so a missing name is not taken for software
        // rendering.
        QTest::newRow("none") << QByteArray() << false;
    }

    void software_rasterizers()
    {
        QFETCH(QByteArray, renderer);
        QFETCH(bool, software);
        QCOMPARE(is_software_rasterizer(renderer), software);
    }

    // Runs before any window exists, as the program does.
    void the_users_backend_stands()
    {
        const QString before = QQuickWindow::sceneGraphBackend();
        qputenv("QT_QUICK_BACKEND", "opengl");
        QCOMPARE(choose_scene_graph_backend(), SceneGraph::as_configured);
        // The variable is cleared again so that the second call below decides without it; left
        // set, it would also reach the tests that follow.
        qunsetenv("QT_QUICK_BACKEND");
        QCOMPARE(QQuickWindow::sceneGraphBackend(), before);

        // The outcome of this call depends on the machine, so the backend is checked only when
        // software was chosen.
        if (choose_scene_graph_backend() == SceneGraph::software)
            QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
    }

    void map_draws_composed_in_software()
    {
        // Forces software whatever the previous test chose. Qt wants the graphics API set before
        // the first window is made, hence before open_map.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        QCOMPARE(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
        AppConfig config = default_config();
        // The template points at files that do not exist, so the test needs no tile server.
        config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
        const auto w = test::open_map(config);
        QVERIFY(w->page_ready());
        const DeviceTable table = test::make_table(
            {{Key::lat, NumberKind::floating, {"51.50", "51.52", "51.54"}},
             {Key::lon, NumberKind::floating, {"-0.20", "-0.10", "0.00"}},
             {Key::type, NumberKind::text, {"WIFI", "BLE", "LTE"}}});
        w->set_points(Selection::all_of(std::make_shared<const DeviceTable>(table)));
        w->fit_bounds();
        // The page takes the points in its own time, so the count is polled for up to 30 seconds
        // before the picture is examined.
        QTRY_COMPARE_WITH_TIMEOUT(eval(*w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 3, 30000);
        // The composed window shows the page, not an empty frame.
        QTRY_VERIFY_WITH_TIMEOUT(colours_in(w->grab().toImage()) > 2, 30000);
    }

private:
    // Counts distinct colours on a grid of every seventh pixel both ways: a 700 by 700 image gives
    // 100 by 100 samples. A null image has no height and yields 0, which fails the check above and
    // leads to another try.
    static std::size_t colours_in(const QImage& image)
    {
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7) {
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        }
        return colours.size();
    }
};

int main(int argc, char** argv)
{
    // Qt needs this attribute before the application object exists, which is why main is written
    // out here.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestSceneGraphBackend test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_scene_graph_backend.moc"
