// The Debian package as a user gets it: built from the install layout, unpacked into a
// temporary root, its program and page run from there, its desktop files checked by the
// tools the desktop and the archive use.
#include "skevlin/config.h"
#include "skevlin/map_widget.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebEngineView>
#include <QtTest>

using namespace skevlin;

namespace {

// The outcome of one child process. The exit code stays at -1 unless the program ended by itself,
// so a check for 0 also fails after a crash, a timeout or a program that was never found; in the
// last two cases err names the program.
struct Run {
    int exit_code = -1;
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {},
        int timeout_ms = 300000)
{
    // Being local, the process object is destroyed on every return, and Qt kills a child that
    // still runs at that point. A program that overstays the time limit is therefore not left
    // behind.
    QProcess p;
    // An empty environment stands for the test's own, which the child then inherits.
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    // The time limit covers only the wait for the end, five minutes by default. If the start
    // fails, the second wait is skipped.
    if (!p.waitForStarted() || !p.waitForFinished(timeout_ms)) {
        r.err = QStringLiteral("%1 did not run to its end").arg(program);
        return r;
    }
    // Qt gives a meaningful exit code only after a normal exit, so a crash is mapped to -1 here.
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The environment of a desktop-less session: no display, no platform named.
QProcessEnvironment headless()
{
    // Starts from the full environment, so PATH, HOME and the like survive and only the display
    // settings go.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return env;
}

}  // namespace

// Qt Test runs initTestCase before the tests and their data functions, and skips them all if it
// fails. The tests can thus rely on _deb and _root being set. They only read the unpacked tree;
// new files go beside it in _work, which is deleted with this object.
class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir _work;
    QString _deb;
    QString _root;

    // Maps a path below the install prefix to the unpacked copy: bin/skevlin becomes
    // usr/bin/skevlin under _root. Before initTestCase has set _root it would point into the real
    // /usr.
    QString installed(const QString& path) const { return _root + QStringLiteral("/usr/") + path; }

private slots:
    void initTestCase()
    {
        QVERIFY(_work.isValid());
        // The -B directory puts the package into the temporary directory instead of the build
        // tree, so packages from earlier runs cannot be picked up below.
        const Run pack = run(QStringLiteral(SKEVLIN_CPACK_COMMAND),
                             {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                              QStringLiteral(SKEVLIN_BUILD_DIR "/CPackConfig.cmake"),
                              QStringLiteral("-B"), _work.filePath(QStringLiteral("out"))});
        QVERIFY2(pack.exit_code == 0, qPrintable(pack.out + pack.err));
        const QStringList debs =
            QDir(_work.filePath(QStringLiteral("out"))).entryList({QStringLiteral("*.deb")});
        // A failed comparison returns from the function, so first() below is reached only with
        // exactly one entry.
        QCOMPARE(debs.size(), 1);
        _deb = _work.filePath(QStringLiteral("out/") + debs.first());
        // The closing underscore ends the version: with version 1.2, a file named skevlin_1.20_
        // and so on does not match.
        QVERIFY(debs.first().startsWith(QStringLiteral("skevlin_" SKEVLIN_VERSION "_")));

        _root = _work.filePath(QStringLiteral("root"));
        // Extracting with -x only writes the files. It runs no maintainer scripts, installs no
        // dependencies and needs no root rights, so the program later runs against the libraries
        // of the system.
        const Run unpack = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), _deb, _root});
        QVERIFY2(unpack.exit_code == 0, qPrintable(unpack.err));
    }

    void layout_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("program") << "bin/skevlin";
        // The doubled directory name is intended: installed_page_loads names share/skevlin as the
        // resource base, and the page lies at skevlin/resources/map below it.
        QTest::newRow("page") << "share/skevlin/skevlin/resources/map/map.html";
        QTest::newRow("page script bridge") << "share/skevlin/skevlin/resources/map/bridge.js";
        QTest::newRow("page script points") << "share/skevlin/skevlin/resources/map/points.js";
        QTest::newRow("page script draw") << "share/skevlin/skevlin/resources/map/draw.js";
        QTest::newRow("page script slices") << "share/skevlin/skevlin/resources/map/slices.js";
        QTest::newRow("page script hover") << "share/skevlin/skevlin/resources/map/hover.js";
        QTest::newRow("page script map") << "share/skevlin/skevlin/resources/map/map.js";
        QTest::newRow("pinned library") << "share/skevlin/skevlin/resources/map/vendor/leaflet/leaflet.js";
        QTest::newRow("page script base layers") << "share/skevlin/skevlin/resources/map/base_layers.js";
        QTest::newRow("world map data") << "share/skevlin/skevlin/resources/map/vendor/world/countries-110m.js";
        QTest::newRow("detailed world map data") << "share/skevlin/skevlin/resources/map/vendor/world/countries-50m.js";
        QTest::newRow("map archive reader") << "share/skevlin/skevlin/resources/map/vendor/pmtiles/pmtiles.js";
        QTest::newRow("vector tile layer") << "share/skevlin/skevlin/resources/map/vendor/pmtiles/protomaps-leaflet.js";
        QTest::newRow("desktop entry") << "share/applications/org.skevlin.Skevlin.desktop";
        QTest::newRow("icon") << "share/icons/hicolor/scalable/apps/org.skevlin.Skevlin.svg";
        QTest::newRow("metainfo") << "share/metainfo/org.skevlin.Skevlin.metainfo.xml";
        QTest::newRow("MIME type") << "share/mime/packages/org.skevlin.Skevlin.xml";
        QTest::newRow("manual page") << "share/man/man1/skevlin.1.gz";
        QTest::newRow("copyright") << "share/doc/skevlin/copyright";
    }
    void layout()
    {
        QFETCH(QString, path);
        // The check follows symbolic links, so a link whose target is absent counts as missing.
        QVERIFY2(QFileInfo::exists(installed(path)), qPrintable(path));
    }

    void depends_are_computed()
    {
        // Prints the value of a single control field. A package without that field gives empty
        // text, which fails the checks below.
        const Run field = run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), _deb, QStringLiteral("Depends")});
        QCOMPARE(field.exit_code, 0);
        // dpkg-shlibdeps names the Qt libraries the program links; nobody listed them by hand.
        QVERIFY2(field.out.contains(QStringLiteral("libqt6webenginewidgets6")), qPrintable(field.out));
        QVERIFY(field.out.contains(QStringLiteral("libc6")));
    }

    void version_reaches_program_and_metainfo()
    {
        const Run version = run(installed(QStringLiteral("bin/skevlin")), {QStringLiteral("--version")}, headless());
        QCOMPARE(version.exit_code, 0);
        QVERIFY2(version.out.contains(QStringLiteral(SKEVLIN_VERSION)), qPrintable(version.out + version.err));
        QFile metainfo(installed(QStringLiteral("share/metainfo/org.skevlin.Skevlin.metainfo.xml")));
        QVERIFY(metainfo.open(QIODevice::ReadOnly));
        // The closing quote is part of the search, so 1.2 is not found in an entry for 1.20.
        QVERIFY(metainfo.readAll().contains("<release version=\"" SKEVLIN_VERSION "\""));
    }

    void installed_program_exports_headless()
    {
        const QString out = _work.filePath(QStringLiteral("view.csv"));
        const Run conversion =
            run(installed(QStringLiteral("bin/skevlin")),
                {QStringLiteral("--export"), out, QStringLiteral(SKEVLIN_TEST_DATA_DIR "/wigle14.csv.gz")},
                headless());
        QVERIFY2(conversion.exit_code == 0, qPrintable(conversion.err));
        QVERIFY2(conversion.out.startsWith(QStringLiteral("Exported ")), qPrintable(conversion.out));
        // A missing file has size 0 too, so this covers both a file never written and an empty
        // one.
        QVERIFY(QFileInfo(out).size() > 0);
    }

    void installed_page_loads()
    {
        AppConfig config = default_config();
        // Tiles are looked for under a local path, so the test does not depend on a tile server.
        config["tile_url_template"] = "file:///nonexistent-skevlin-tiles/{z}/{x}/{y}.png";
        // The variable is set only around the constructor, so the widget has to read it there.
        // Removing it at once keeps it from later tests even when a check below fails and returns
        // early.
        qputenv("SKEVLIN_RESOURCE_BASE", installed(QStringLiteral("share/skevlin")).toUtf8());
        MapWidget w(config);
        qunsetenv("SKEVLIN_RESOURCE_BASE");
        w.resize(800, 600);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Waiting this way keeps the event loop running, without which the page could not load.
        QVERIFY(QTest::qWaitFor([&] { return w.page_ready(); }, 30000));
        // Shows that the page came from the unpacked package and not from the source tree.
        // Canonical paths are compared because the temporary directory may itself be reached
        // through a link.
        QCOMPARE(QFileInfo(w.view()->url().toLocalFile()).canonicalFilePath(),
                 QFileInfo(installed(QStringLiteral("share/skevlin/skevlin/resources/map/map.html")))
                     .canonicalFilePath());
    }

    // The tools Debian and the desktops use; each check is skipped where its tool is absent.
    void validators_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("desktop entry") << "desktop-file-validate"
                                       << QStringList{installed("share/applications/org.skevlin.Skevlin.desktop")};
        // With --no-net the result does not depend on whether the addresses in the metainfo can be
        // reached.
        QTest::newRow("metainfo") << "appstreamcli"
                                  << QStringList{"validate", "--no-net",
                                                 installed("share/metainfo/org.skevlin.Skevlin.metainfo.xml")};
        // Only findings of the error level make lintian fail; warnings still show up in the
        // printed output.
        QTest::newRow("package") << "lintian" << QStringList{"--fail-on", "error", _deb};
    }
    void validators()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, args);
        const QString program = QStandardPaths::findExecutable(tool);
        if (program.isEmpty())
            QSKIP(qPrintable(tool + QStringLiteral(" is not installed")));
        const Run check = run(program, args);
        // Printed on success as well, so remarks that do not fail the check can be read in the
        // log.
        qInfo().noquote() << tool << "said:" << (check.out + check.err).trimmed();
        QVERIFY2(check.exit_code == 0, qPrintable(check.out + check.err));
    }
};

int main(int argc, char** argv)
{
    // This and the scheme registration must come before the application object: Qt ignores the
    // sharing of contexts when it is set later, and WebEngine expects custom schemes to be known
    // by then. That is why main is written out instead of using a Qt Test macro.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestPackage test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_package.moc"
