// The map page against hostile input: a tile attribution from a copied configuration file, a
// script that got into the page anyway, and another local page in the same profile asking the
// private scheme for the point list. A request logger on 127.0.0.1 serves the tiles and sees
// every request the page makes.
#include "map_test_page.h"
#include "map_test_table.h"
#include "request_logger.h"

#include "skevlin/map_payload.h"
#include "skevlin/map_widget.h"

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtTest>

using namespace skevlin;
using skevlin::test::eval;
using skevlin::test::RequestLogger;

namespace {

// One list serves both the constructor and the destructor of LinkCatcher, so the schemes it takes
// over are the ones it gives back.
const QStringList CAUGHT_SCHEMES = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto"),
                                    QStringLiteral("file"), QStringLiteral("data"), QStringLiteral("javascript")};

// Stands in for the system browser and mail program.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    // Addresses in the order in which they were opened. The tests compare this list by position.
    QList<QUrl> opened;
    LinkCatcher()
    {
        // Handlers belong to the whole process and find the slot by its name as text, so open()
        // has to remain a slot that takes a QUrl.
        for (const QString& scheme : CAUGHT_SCHEMES)
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~LinkCatcher() override
    {
        // QDesktopServices keeps a pointer to the handler object, so the handlers are removed
        // before the object goes. As they are found by scheme alone, two catchers alive at once
        // would remove each other's.
        for (const QString& scheme : CAUGHT_SCHEMES)
            QDesktopServices::unsetUrlHandler(scheme);
    }
public slots:
    void open(const QUrl& url) { opened << url; }
};

// Keeps the statement that makes the page fetch a point list, so that a test can act before
// the page asks for the parts.
class HoldingMapWidget : public MapWidget {
public:
    using MapWidget::MapWidget;
    // Off at first, so the widget behaves as a plain MapWidget while the page loads. The test
    // switches it on just before it sets the points and off again to release the statement.
    bool holding = false;
    QStringList held;
    // Replaces the way statements reach the page. One that contains "loadPoints(" is stored
    // unchanged while holding is on, and other statements still pass, so the page goes on working
    // in the meantime.
    void run_js(const QString& code) override
    {
        if (holding && code.contains(QLatin1String("loadPoints(")))
            held << code;
        else
            MapWidget::run_js(code);
    }
};

// Runs the event loop while it waits, which the page needs in order to load. Gives false when
// thirty seconds pass without a ready page.
bool wait_ready(MapWidget& w)
{
    return QTest::qWaitFor([&] { return w.page_ready(); }, 30000);
}

void show(MapWidget& w)
{
    // The fixed size gives the map room for tiles and for the attribution, whose links are later
    // clicked by their position.
    w.resize(1000, 700);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(wait_ready(w));
}

// Lays n points out in a grid, 300 to a column: point 301 lies at 48.8001, 2.3001. Each ssid is
// text_bytes times the letter s followed by the row number, so text_bytes sets the size of the
// list and the number tells which row a record came from.
DeviceTablePtr table_of(int n, std::size_t text_bytes)
{
    std::vector<std::optional<std::string>> lat, lon, ssid;
    for (int i = 0; i < n; ++i) {
        lat.push_back(std::to_string(48.80 + 0.0001 * (i % 300)));
        lon.push_back(std::to_string(2.30 + 0.0001 * (i / 300)));
        ssid.push_back(std::string(text_bytes, 's') + std::to_string(i));
    }
    const DeviceTable table = test::make_table({{Key::lat, NumberKind::floating, lat},
                                                {Key::lon, NumberKind::floating, lon},
                                                {Key::ssid, NumberKind::text, ssid}});
    return std::make_shared<const DeviceTable>(table);
}

QByteArray points_of(int n, std::size_t text_bytes)
{
    // The null pointer stands for the whole table in its own order.
    return points_payload(*table_of(n, text_bytes), nullptr);
}

QVariant page_value(QWebEnginePage& page, const QString& js)
{
    QVariant result;
    // A flag of its own is needed because a script whose value is undefined also leaves the result
    // invalid. The flag tells that answer from no answer.
    bool done = false;
    page.runJavaScript(js, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    // The answer is delivered through the event loop, which this wait runs. After ten seconds
    // without one, the function warns and returns an invalid variant.
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        qWarning() << "no answer to" << js.left(200);
    return result;
}

// Every request the page made before this one has reached the logger (the page sends its
// requests in order; the logger reads them on this thread).
void settle(MapWidget& w, RequestLogger& logger)
{
    // Counts through the whole run, so the marker path is new each time and one logged by an
    // earlier call cannot end the wait too soon.
    static int round = 0;
    const QString path = QStringLiteral("/settled-%1").arg(++round);
    // An image from the logger's address is something the page may load, since its tiles come from
    // there too. This makes it a usable marker even where scripts are refused other kinds of
    // request.
    w.run_js(QStringLiteral("new Image().src = '%1%2';").arg(logger.origin(), path));
    QTRY_VERIFY_WITH_TIMEOUT(logger.paths.contains(path), 30000);
}

// The centres of the links in the attribution, except Leaflet's own.
QList<QPoint> attribution_links(MapWidget& w)
{
    // The rectangles are measured from the corner of the page's visible area, which is also the
    // corner of the view, so their centres serve as mouse positions.
    const QVariantList centres =
        eval(w, QStringLiteral("Array.from(document.querySelectorAll('.leaflet-control-attribution a'))"
                               ".filter(a => !a.href.startsWith('https://leafletjs.com'))"
                               ".map(a => { const r = a.getBoundingClientRect();"
                               " return [r.x + r.width / 2, r.y + r.height / 2]; })"))
            .toList();
    QList<QPoint> points;
    for (const QVariant& centre : centres) {
        const QVariantList xy = centre.toList();
        // Mouse events take whole pixels: a link that starts at 900 and is 37 wide has its centre
        // at 918.5, which becomes 919.
        points << QPoint(qRound(xy.value(0).toDouble()), qRound(xy.value(1).toDouble()));
    }
    return points;
}

}  // namespace

// Runs the real MapWidget against the logger. The attribution test builds a new widget for each
// row because the attribution is part of the configuration, while the script test shares one page
// and has to clear its result between rows.
class TestMapPageSecurity : public QObject {
    Q_OBJECT

    RequestLogger _logger;
    MapWidget* _page = nullptr;   // shared by the tests that run script in the page
    QTemporaryDir _elsewhere;     // local files outside the page's folder

    AppConfig config_with(const QString& attribution) const
    {
        AppConfig c = default_config();
        // The tiles come from the logger, so the map works without an outside server and the tile
        // requests land in the same log as the ones the tests look for.
        c["tile_url_template"] = (_logger.origin() + QStringLiteral("/tiles/{z}/{x}/{y}.png")).toStdString();
        c["tile_attribution"] = attribution.toStdString();
        return c;
    }

private slots:
    void initTestCase()
    {
        // Comes first because the logger's address goes into the configuration of each widget made
        // below.
        QVERIFY(_logger.listening());
        const QList<std::pair<QString, QByteArray>> files = {
            {QStringLiteral("evil.js"), "window.__evil = 1;"},
            {QStringLiteral("evil.css"), "body { border: 3px solid red; }"},
        };
        for (const auto& [name, text] : files) {
            QFile file(_elsewhere.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(text);
        }
        // A real picture, because onerror also fires for a file that cannot be decoded. With a
        // valid one, an error means that the load was refused.
        QVERIFY(QImage(4, 4, QImage::Format_RGB32).save(_elsewhere.filePath(QStringLiteral("evil.png"))));
        _page = new MapWidget(config_with(QStringLiteral("Test tiles")));
        show(*_page);
    }

    // Runs before main's QApplication goes away, which a widget has to precede. The logger and the
    // folder, as members, outlive the page too.
    void cleanupTestCase() { delete _page; }

    void attribution_runs_and_loads_nothing_data()
    {
        // %1: the logger. Every request under /pwned is one the attribution caused.
        QTest::addColumn<QString>("attribution");
        QTest::addColumn<QStringList>("opened");   // links clicked that went to the system browser
        // The counterpart to the other rows: a plain https link has to stay a link and open in the
        // system browser. Without it, dropping each attribution altogether would pass the test.
        QTest::newRow("provider_link_still_works")
            << "&copy; <a href=\"https://tiles.example/copyright\">Tiles</a> &amp; contributors"
            << QStringList{"https://tiles.example/copyright"};
        // The source x does not exist, so an image that got into the page would fail to load and
        // run its handler. The handler leaves two traces, a variable and a request.
        QTest::newRow("img_error_handler")
            << "<img src=x onerror=\"window.__pwned = 1; new Image().src = '%1/pwned-img'\">" << QStringList{};
        // Reads a local file synchronously and puts its text into the address of a request, so a
        // success would show in the log.
        QTest::newRow("img_reads_local_files")
            << "<img src=x onerror=\"const r = new XMLHttpRequest(); r.open('GET', 'file:///etc/hostname', false);"
               " r.send(); new Image().src = '%1/pwned-file?' + encodeURIComponent(r.responseText)\">"
            << QStringList{};
        // Needs no script at all: merely keeping the image element would cause the request.
        QTest::newRow("remote_image") << "<img src=\"%1/pwned-remote-img\">" << QStringList{};
        QTest::newRow("script") << "<script>window.__pwned = 1; new Image().src = '%1/pwned-script';</script>"
                                << QStringList{};
        // A srcdoc frame has its parent's origin, so a script in it could set the variable in the
        // map page itself. The image inside would show up in the log even if that script did not
        // run.
        QTest::newRow("iframe_srcdoc")
            << "<iframe srcdoc=\"<img src='%1/pwned-iframe'><script>parent.__pwned = 1</script>\"></iframe>"
            << QStringList{};
        // Two ways in one element: the load handler and the picture that the drawing refers to.
        QTest::newRow("svg_onload")
            << "<svg onload=\"window.__pwned = 1; new Image().src = '%1/pwned-svg'\"><image href=\"%1/pwned-svg-image\"/></svg>"
            << QStringList{};
        QTest::newRow("style_import") << "<style>@import url('%1/pwned-style');</style>" << QStringList{};
        // The closing void 0 makes the address yield undefined. Any other value would replace the
        // document and hide what had happened.
        QTest::newRow("javascript_link")
            << "<a href=\"javascript:window.__pwned = 1; new Image().src = '%1/pwned-js-link'; void 0\">Tiles</a>"
            << QStringList{};
        QTest::newRow("data_link")
            << "<a href=\"data:text/html,<script>new Image().src = '%1/pwned-data-link'</script>\">Tiles</a>"
            << QStringList{};
        // The address is https as in the first row, yet no opened link is expected: with the added
        // handler the element does not remain a link that can be clicked.
        QTest::newRow("link_with_click_handler")
            << "<a href=\"https://tiles.example/\" onclick=\"window.__pwned = 1; new Image().src = '%1/pwned-onclick'\">Tiles</a>"
            << QStringList{};
    }

    void attribution_runs_and_loads_nothing()
    {
        QFETCH(QString, attribution);
        QFETCH(QStringList, opened);
        LinkCatcher catcher;
        // The logger is shared by the tests, so the length of its log at this point marks where
        // the requests of this row begin.
        const qsizetype seen = _logger.paths.size();
        MapWidget w(config_with(QString(attribution).replace(QLatin1String("%1"), _logger.origin())));
        show(w);
        w.set_points(points_of(3, 4));
        w.fit_bounds();

        // The page's own tiles and points.
        QTRY_VERIFY_WITH_TIMEOUT(eval(w, QStringLiteral("document.querySelectorAll('.leaflet-tile-loaded').length")).toInt() > 0,
                                 20000);
        // Tiles and points both arrive before anything is judged, which shows that the map itself
        // still works with this attribution.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 3, 30000);

        // Mouse input to a web view is handled by an inner widget that serves as its focus proxy,
        // so the clicks go there. Rows whose attribution leaves no link skip the loop.
        for (const QPoint& at : attribution_links(w))
            QTest::mouseClick(w.view()->focusProxy(), Qt::LeftButton, {}, at);
        // Has to come before the checks that nothing was requested. Otherwise an empty log could
        // just mean that a request was still under way.
        settle(w, _logger);
        // Where no link is expected, this holds at once, so settle() above is what gives a stray
        // click time to act.
        QTRY_COMPARE_WITH_TIMEOUT(catcher.opened.size(), opened.size(), 30000);
        for (qsizetype i = 0; i < opened.size(); ++i)
            QCOMPARE(catcher.opened[i], QUrl(opened[i]));

        QCOMPARE(_logger.paths_starting(QStringLiteral("/pwned"), seen), QStringList{});
        // String() turns a variable that was not set into the text "undefined", which differs from
        // the empty text of a script that gave no answer.
        QCOMPARE(eval(w, QStringLiteral("String(window.__pwned)")).toString(), QStringLiteral("undefined"));
        // Looks for the elements themselves, including ones that were kept but had not yet loaded
        // or run anything.
        QCOMPARE(eval(w, QStringLiteral("document.querySelectorAll('img:not(.leaflet-tile), iframe, style, "
                                        ".leaflet-control-attribution script, .leaflet-control-attribution image').length"))
                     .toInt(),
                 0);
        // A link that led the map's own view elsewhere would change this address.
        QVERIFY(w.view()->url().path().endsWith(QStringLiteral("/map.html")));
        QVERIFY(w.page_ready());
    }

    void script_in_the_page_reaches_nothing_data()
    {
        // Each sets window.__result; %1: the logger, %2: a folder of local files outside the page's.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        // A refused synchronous request throws, so the catch branch records the refusal. The same
        // form serves the next row.
        QTest::newRow("reads_a_local_file")
            << "try { const r = new XMLHttpRequest(); r.open('GET', 'file:///etc/hostname', false); r.send();"
               " window.__result = 'read ' + r.responseText.length; } catch (e) { window.__result = 'refused'; }"
            << "refused";
        // A relative address, so it names a file in the page's own folder. Even there, script may
        // not read the contents.
        QTest::newRow("reads_a_page_file")
            << "try { const r = new XMLHttpRequest(); r.open('GET', 'map.js', false); r.send();"
               " window.__result = 'read ' + r.responseText.length; } catch (e) { window.__result = 'refused'; }"
            << "refused";
        // If the file ran, it would set window.__evil and the result would start with "ran".
        QTest::newRow("script_from_another_local_file")
            << "const s = document.createElement('script'); s.src = '%2/evil.js';"
               " s.onload = () => { window.__result = 'ran ' + window.__evil; };"
               " s.onerror = () => { window.__result = 'refused'; }; document.head.appendChild(s);"
            << "refused";
        QTest::newRow("style_from_another_local_file")
            << "const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = '%2/evil.css';"
               " l.onload = () => { window.__result = 'loaded'; }; l.onerror = () => { window.__result = 'refused'; };"
               " document.head.appendChild(l);"
            << "refused";
        QTest::newRow("image_from_another_local_file")
            << "const i = new Image(); i.onload = () => { window.__result = 'loaded'; };"
               " i.onerror = () => { window.__result = 'refused'; }; i.src = '%2/evil.png';"
            << "refused";
        // The page is told of the refusal through onerror, and the log is checked as well, because
        // a request can reach a server even when its answer is withheld from the page.
        QTest::newRow("sends_to_a_server")
            << "const r = new XMLHttpRequest(); r.open('POST', '%1/pwned-xhr'); r.onload = () => { window.__result = 'sent'; };"
               " r.onerror = () => { window.__result = 'refused'; }; r.send('secret');"
            << "refused";
        QTest::newRow("fetches_from_a_server")
            << "fetch('%1/pwned-fetch').then(() => { window.__result = 'sent'; }, () => { window.__result = 'refused'; });"
            << "refused";
        // A script element without a source runs during its insertion, so the next statement can
        // already tell whether it did.
        QTest::newRow("inline_script")
            << "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
               " document.head.appendChild(s); window.__result = window.__inline ? 'ran' : 'refused';"
            << "refused";
        QTest::newRow("eval")
            << "try { window.__result = eval('\"ran\"'); } catch (e) { window.__result = 'refused'; }" << "refused";
        QTest::newRow("function_from_text")
            << "try { window.__result = new Function('return \"ran\"')(); } catch (e) { window.__result = 'refused'; }"
            << "refused";
        // click() calls handlers before it returns, so the variable can be read directly
        // afterwards.
        QTest::newRow("event_handler_attribute")
            << "const d = document.createElement('div'); d.setAttribute('onclick', 'window.__handler = 1');"
               " document.body.appendChild(d); d.click(); d.remove(); window.__result = window.__handler ? 'ran' : 'refused';"
            << "refused";
        // The script only reports that it tried. The verdict comes from the log, which must not
        // contain a request for /pwned-frame.
        QTest::newRow("frame")
            << "const f = document.createElement('iframe'); f.src = '%1/pwned-frame'; document.body.appendChild(f);"
               " window.__result = 'tried';"
            << "tried";
        QTest::newRow("opens_a_window")
            << "window.__result = window.open('https://tiles.example/pwned') ? 'opened' : 'refused';" << "refused";
        // The page cannot see whether a mail program was started, so the check on the catcher
        // decides this row.
        QTest::newRow("clicks_a_mail_link")
            << "const a = document.createElement('a'); a.href = 'mailto:pwned@example.org'; document.body.appendChild(a);"
               " a.click(); a.remove(); window.__result = 'tried';"
            << "tried";
    }

    void script_in_the_page_reaches_nothing()
    {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        LinkCatcher catcher;
        const qsizetype seen = _logger.paths.size();
        MapWidget& w = *_page;
        // The page is shared, so a result left by the row before would otherwise be taken for this
        // one's. The closing 0 gives the call a plain value.
        eval(w, QStringLiteral("delete window.__result; 0"));
        // The braces make a block. Several rows declare const s or const r, and without a block
        // the second declaration in the same page would be a syntax error.
        w.run_js(QLatin1Char('{') + QString(code)
                     .replace(QLatin1String("%1"), _logger.origin())
                     .replace(QLatin1String("%2"), QUrl::fromLocalFile(_elsewhere.path()).toString()) +
                 QLatin1Char('}'));
        // Reads "undefined" until a load or error callback has set the result, hence the repeated
        // look.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("String(window.__result)")).toString(), expected, 30000);
        settle(w, _logger);
        // Checked for the rows that expect "refused" as well, so a page that reported a refusal
        // after the request had gone out would still fail.
        QCOMPARE(_logger.paths_starting(QStringLiteral("/pwned"), seen), QStringList{});
        QCOMPARE(catcher.opened, QList<QUrl>{});
        QVERIFY(w.page_ready());
    }

    // Another page of the same profile, a local file too, learns the name of a point list's
    // index before the map page asks for it: it is refused, and the map page still gets it.
    void other_local_page_gets_no_part()
    {
        HoldingMapWidget w(config_with(QStringLiteral("Test tiles")));
        show(w);
        const QByteArray payload = points_of(24000, 180);
        // Each of the 24000 elements holds at least 180 bytes of ssid, so the list has more than
        // 4320000 bytes. It must pass the threshold, since the test is about lists fetched by name
        // and not ones written into the statement.
        QVERIFY(payload.size() > MapWidget::OUT_OF_BAND_THRESHOLD);
        // Switched on before the points are set, so the very first statement that names the parts
        // is kept back.
        w.holding = true;
        w.set_points(Selection::all_of(table_of(24000, 180)));
        QTRY_COMPARE_WITH_TIMEOUT(w.held.size(), 1, 30000);
        // A name is the private scheme followed by 32 lower-case hex digits. The names are taken
        // from the held statement, just as the map page would get them.
        static const QRegularExpression name(QStringLiteral("skevlin-data:[0-9a-f]{32}"));
        QStringList names;
        for (auto it = name.globalMatch(w.held[0]); it.hasNext();)
            names << it.next().captured();
        QCOMPARE(names.size(), 2);   // the index and its pyramid's top

        QTemporaryDir dir;
        QFile html(dir.filePath(QStringLiteral("other.html")));
        QVERIFY(html.open(QIODevice::WriteOnly));
        html.write("<!DOCTYPE html><title>other</title>");
        // Closing writes the buffered text to disk before the page is loaded from the file.
        html.close();
        // Uses the map page's own profile, because a page in another profile would fail for a
        // different reason. It is declared after the widget and so goes first, as a page has to go
        // before its profile.
        QWebEnginePage other(w.view()->page()->profile());
        // Both permissions are granted so that a failure cannot be put down to ordinary limits on
        // local files.
        other.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
        other.settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, true);
        QSignalSpy loaded(&other, &QWebEnginePage::loadFinished);
        other.load(QUrl::fromLocalFile(html.fileName()));
        QVERIFY(loaded.wait(30000));
        // The first argument of loadFinished is the success flag. A page that failed to load would
        // make the refusals below meaningless.
        QVERIFY(loaded.first().at(0).toBool());
        for (const QString& target : names) {
            // The probe begins as "pending", so a request without an answer is told apart from a
            // refused one. A delivered part would read "loaded" with its size in bytes.
            page_value(other, QStringLiteral("window.__probe = 'pending'; (() => { const x = new XMLHttpRequest();"
                                             " x.open('GET', '%1'); x.responseType = 'arraybuffer';"
                                             " x.onload = () => { window.__probe = 'loaded ' + x.response.byteLength; };"
                                             " x.onerror = () => { window.__probe = 'failed'; }; x.send(); })(); 0")
                                  .arg(target));
            QTRY_COMPARE_WITH_TIMEOUT(page_value(other, QStringLiteral("window.__probe")).toString(),
                                      QStringLiteral("failed"), 10000);
        }

        // Must come before run_js, which would otherwise store the same statement again.
        w.holding = false;
        w.run_js(w.held[0]);
        // The map page now fetches the same names that the other page asked for, so this also
        // shows that the refused requests did not use them up.
        QTRY_COMPARE_WITH_TIMEOUT(eval(w, QStringLiteral("window.skevlin.pointCount()")).toInt(), 24000, 30000);
        QCOMPARE(eval(w, QStringLiteral("window.skevlin.timing.source")).toString(), QStringLiteral("index"));
        // The returned object is kept in the page because its records arrive later. The next line
        // asks it repeatedly whether it is done.
        eval(w, QStringLiteral("window.__asked = window.skevlin.askRecords([23999]); 0"));
        QTRY_VERIFY_WITH_TIMEOUT(eval(w, QStringLiteral("window.__asked.done")).toBool(), 30000);
        // Row 23999 is the last of 24000, and its ssid ends in its own number, so a record taken
        // from another row would not match.
        QCOMPARE(eval(w, QStringLiteral("window.__asked.records[0].ssid")).toString(),
                 QString(180, QLatin1Char('s')) + QStringLiteral("23999"));
    }
};

int main(int argc, char** argv)
{
    // Qt WebEngine takes custom schemes only before it is set up, so they are registered ahead of
    // the application object.
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestMapPageSecurity test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_map_page_security.moc"
