// The web renderer killed while the window shows filtered points in "Show in view" with a
// highlighted device: the map comes back with the same points, mode and ring, and point
// indices still name the same rows.
#include "fault_support.h"
#include "map_test_page.h"

#include "skevlin/config.h"
#include "skevlin/detail_panel.h"
#include "skevlin/filter_bar.h"
#include "skevlin/main_window.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_widget.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <csignal>

using namespace skevlin;
using skevlin::test::eval;

namespace {

const QString POINTS_JS = QStringLiteral(
    "JSON.stringify(window.skevlin.points().map(p => [p.lat, p.lon, p.ssid || '']))");
const QString HIGHLIGHT_JS = QStringLiteral(
    "(() => { let r = null; window.skevlin.map.eachLayer(l => {"
    " if (l.options && l.options.pane === 'skevlinHighlight' && l.getLatLng) {"
    " const p = l.getLatLng(); r = [p.lat, p.lng]; } }); return JSON.stringify(r); })()");

}  // namespace

class TestFaultsMap : public QObject {
    Q_OBJECT

private slots:
    void killed_renderer_comes_back_with_the_same_view()
    {
        QTemporaryDir dir;
        AppConfig config = default_config();
        config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
        save_config(config);
        fault::write_file(dir.filePath("s.csv"),
                          "lat,lon,ssid,type\n"
                          "48.85,2.35,cafe,WIFI\n"
                          "48.86,2.36,phone,BLE\n"
                          "48.87,2.37,home,WIFI\n"
                          "48.88,2.38,tower,LTE\n"
                          "48.89,2.39,office,WIFI\n");
        MainWindow w;
        w.show();
        QTRY_VERIFY_WITH_TIMEOUT(w._map_widget->page_ready(), 30000);
        w._load_csv(dir.filePath("s.csv"));
        QTRY_VERIFY_WITH_TIMEOUT(w._selection.table() && !w._loader, 30000);

        // Filtered to the WIFI rows (positions 0, 2, 4), shown in view, point 1 highlighted.
        for (auto& [type, box] : w._filter_bar->_type_boxes)
            box->setChecked(type == QLatin1String("WIFI"));
        w._filter_bar->_emit_apply();
        QCOMPARE(*w._selection.rows(), (std::vector<std::size_t>{0, 2, 4}));
        w._act_view_mode->trigger();
        emit w._map_widget->bridge->pointClicked(1);
        MapWidget& map = *w._map_widget;
        eval(map, "0");
        const QString points = eval(map, POINTS_JS).toString();
        const QString ring = eval(map, HIGHLIGHT_JS).toString();
        QCOMPARE(ring, QString("[48.87,2.37]"));
        QVERIFY(points.contains("home") && !points.contains("phone"));

        QSignalSpy ended(map.view()->page(), &QWebEnginePage::renderProcessTerminated);
        QSignalSpy ready(&map, &MapWidget::pageReady);
        QSignalSpy counts(map.bridge, &MapBridge::inViewCount);
        const qint64 pid = map.view()->page()->renderProcessPid();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QVERIFY(ended.wait(20000));
        QVERIFY(ready.wait(60000));
        eval(map, "0");

        QCOMPARE(eval(map, POINTS_JS).toString(), points);
        QCOMPARE(eval(map, HIGHLIGHT_JS).toString(), ring);
        // Only "Show in view" reports its count after a redraw: the mode came back.
        counts.clear();
        eval(map, "window.skevlin.redraw()");
        QTRY_VERIFY(!counts.isEmpty());
        QCOMPARE(counts.last(), (QVariantList{3, 3}));
        QVERIFY(w._act_view_mode->isChecked());

        // A click on point 2 after the recovery still names row position 4.
        emit map.bridge->pointClicked(2);
        QCOMPARE(eval(map, HIGHLIGHT_JS).toString(), QString("[48.89,2.39]"));
    }
};

int main(int argc, char** argv)
{
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestFaultsMap test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults_map.moc"
