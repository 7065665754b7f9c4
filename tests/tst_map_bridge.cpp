/*
 * Checks that calling a slot of MapBridge emits the matching signal with the same values, first
 * through invokeMethod in C++ and then from JavaScript in a web page over QWebChannel. For both, a
 * data method lists the call, the signal and the expected arguments, and the test method reads one
 * row, makes a fresh bridge and compares what a QSignalSpy caught by means of same(). Questions
 * for point records take another path: the bridge passes them to a lookup function installed with
 * answer_records_with. In the channel test the bridge is registered before the page loads, and the
 * page reports through its title that it is connected.
 */
#include "skevlin/map_bridge.h"

#include <QApplication>
#include <QSignalSpy>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <cmath>
#include <limits>

using namespace skevlin;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Doubles compare with NaN equal to NaN; everything else as QVariant does.
bool same(const QVariantList& a, const QVariantList& b)
{
    // The sizes are compared first because the loop below indexes both lists by the positions of
    // the first.
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        // Only a pair of doubles at the top level gets the NaN rule. A double against an int, or a
        // NaN inside a nested map, is left to QVariant's own comparison.
        if (a[i].typeId() == QMetaType::Double && b[i].typeId() == QMetaType::Double) {
            const double x = a[i].toDouble(), y = b[i].toDouble();
            if (!(x == y || (std::isnan(x) && std::isnan(y))))
                return false;
        } else if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Gives each value with its type name, such as "17 (int)", so that a failed comparison also shows
// a value that arrived with the right text but the wrong type.
QByteArray describe(const QVariantList& args)
{
    QStringList parts;
    for (const QVariant& v : args)
        parts << v.toString() + QStringLiteral(" (") + QString::fromLatin1(v.typeName()) + ')';
    return parts.join(QStringLiteral(", ")).toUtf8();
}

// (A plain literal: moc misreads "//" inside raw strings.)
const char* const CHANNEL_PAGE =
    "<!DOCTYPE html><html><body>"
    "<script src=\"qrc:///qtwebchannel/qwebchannel.js\"></script>"
    "<script>new QWebChannel(qt.webChannelTransport, function (c) {"
    " window.bridge = c.objects.bridge; document.title = 'ready'; });</script>"
    "</body></html>";

}  // namespace

class TestMapBridge : public QObject {
    Q_OBJECT

private slots:
    void slots_reemit_data()
    {
        QTest::addColumn<QByteArray>("slot");
        QTest::addColumn<QVariantList>("args");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<QVariantList>("expected");

        // Four different numbers, so that two bounds swapped on the way would show.
        QTest::newRow("bounds_unchanged")
            << QByteArray("notify_map_bounds") << QVariantList{51.25, 51.75, -0.5, 0.25}
            << QByteArray(SIGNAL(mapBoundsReceived(double, double, double, double)))
            << QVariantList{51.25, 51.75, -0.5, 0.25};
        QTest::newRow("nan_bounds_pass_through")
            << QByteArray("notify_map_bounds") << QVariantList{NaN, NaN, NaN, NaN}
            << QByteArray(SIGNAL(mapBoundsReceived(double, double, double, double)))
            << QVariantList{NaN, NaN, NaN, NaN};
        QTest::newRow("in_view_count")
            << QByteArray("notify_in_view_count") << QVariantList{2000, 35000}
            << QByteArray(SIGNAL(inViewCount(int, int))) << QVariantList{2000, 35000};
        QTest::newRow("click")
            << QByteArray("notify_click") << QVariantList{17}
            << QByteArray(SIGNAL(pointClicked(int))) << QVariantList{17};
        QTest::newRow("hover_with_data")
            << QByteArray("notify_hover") << QVariantList{3, QVariantMap{{"ssid", "Home"}}}
            << QByteArray(SIGNAL(pointHovered(int, QVariantMap)))
            << QVariantList{3, QVariantMap{{"ssid", "Home"}}};
        QTest::newRow("hover_without_data_gives_empty_map")
            << QByteArray("notify_hover") << QVariantList{4, QVariantMap{}}
            << QByteArray(SIGNAL(pointHovered(int, QVariantMap))) << QVariantList{4, QVariantMap{}};
    }

    void slots_reemit()
    {
        QFETCH(QByteArray, slot);
        QFETCH(QVariantList, args);
        QFETCH(QByteArray, signal);
        QFETCH(QVariantList, expected);
        MapBridge bridge;
        QSignalSpy spy(&bridge, signal.constData());
        // Entries left at their default count as absent arguments for invokeMethod, so one call
        // with four places serves slots that take one, two or four parameters.
        QGenericArgument a[4];
        // The generic arguments hold bare pointers into these variants, so the list has to stay
        // alive and unchanged until the call has returned.
        QList<QVariant> keep = args;
        for (qsizetype i = 0; i < keep.size(); ++i)
            a[i] = QGenericArgument(keep[i].typeName(), keep[i].constData());
        // Slots are looked up by name and argument types at run time: a renamed slot or a changed
        // parameter type makes this return false instead of failing to compile.
        QVERIFY(QMetaObject::invokeMethod(&bridge, slot.constData(), Qt::DirectConnection, a[0], a[1],
                                          a[2], a[3]));
        // The direct connection runs the slot inside the call, so the signal has already been
        // caught and no event loop is needed. A second emission would fail here too.
        QCOMPARE(spy.size(), 1);
        QVERIFY2(same(spy.at(0), expected), describe(spy.at(0)));
    }

    void records_come_from_the_lookup_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QVariantList>("indexes");
        QTest::addColumn<QString>("one");    // point_record of the first index
        QTest::addColumn<QString>("many");   // point_records of them all
        QTest::newRow("records_of_the_list") << "L" << QVariantList{2, 0} << "{\"k\": 2}" << "[{\"k\": 2}, {\"k\": 0}]";
        QTest::newRow("point_without_a_record_is_null") << "L" << QVariantList{-1, 1} << "" << "[null, {\"k\": 1}]";
        QTest::newRow("another_list_has_none") << "old" << QVariantList{1} << "" << "[null]";
        QTest::newRow("none_asked") << "L" << QVariantList{} << "" << "[]";
        QVariantList too_many;
        // The loop includes the limit itself, so the list is one longer than MAX_RECORDS_AT_ONCE.
        // The question for a single record in the same row is still answered.
        for (int i = 0; i <= MapBridge::MAX_RECORDS_AT_ONCE; ++i)
            too_many << 0;
        QTest::newRow("too_many_at_once") << "L" << too_many << "{\"k\": 0}" << "";
    }

    void records_come_from_the_lookup()
    {
        QFETCH(QString, list);
        QFETCH(QVariantList, indexes);
        QFETCH(QString, one);
        QFETCH(QString, many);
        MapBridge bridge;
        QCOMPARE(bridge.point_record(list, 0), QString());   // nothing to ask yet
        // Knows one list, "L", and answers with a record that carries its index, so index 2 gives
        // {"k": 2}. Another list or a negative index gives an empty QByteArray, which
        // point_records turns into null within its array.
        bridge.answer_records_with([](const QString& l, int index) {
            return l == QLatin1String("L") && index >= 0 ? QByteArray("{\"k\": ") + QByteArray::number(index) + '}'
                                                         : QByteArray();
        });
        // A row without indexes asks for -1 here, for which the lookup has no record.
        QCOMPARE(bridge.point_record(list, indexes.value(0, -1).toInt()), one);
        QCOMPARE(bridge.point_records(list, indexes), many);
    }

    void two_reports_reach_every_listener_in_order()
    {
        MapBridge bridge;
        QList<QList<double>> first, second;
        auto record = [](QList<QList<double>>& into) {
            // The returned lambda refers to the caller's list, not to a copy, so the two
            // connections fill first and second separately.
            return [&into](double s, double n, double w, double e) { into.append({s, n, w, e}); };
        };
        connect(&bridge, &MapBridge::mapBoundsReceived, this, record(first));
        connect(&bridge, &MapBridge::mapBoundsReceived, this, record(second));
        // Sender and receiver live on the same thread, so both listeners have run when this call
        // returns and the lists can be compared without waiting.
        bridge.notify_map_bounds(1, 2, 3, 4);
        bridge.notify_map_bounds(5, 6, 7, 8);
        const QList<QList<double>> expected = {{1, 2, 3, 4}, {5, 6, 7, 8}};
        QCOMPARE(first, expected);
        QCOMPARE(second, expected);
    }

    // What the page sends over the channel arrives as the slots' types say; JSON has no NaN,
    // so the page sends it as the text "NaN".
    void over_the_channel_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<QVariantList>("expected");

        QTest::newRow("bounds")
            << "bridge.notify_map_bounds(51.25, 51.75, -0.5, 0.25)"
            << QByteArray(SIGNAL(mapBoundsReceived(double, double, double, double)))
            << QVariantList{51.25, 51.75, -0.5, 0.25};
        QTest::newRow("nan_bounds_as_text")
            << "bridge.notify_map_bounds('NaN', 'NaN', 'NaN', 'NaN')"
            << QByteArray(SIGNAL(mapBoundsReceived(double, double, double, double)))
            << QVariantList{NaN, NaN, NaN, NaN};
        QTest::newRow("in_view_count")
            << "bridge.notify_in_view_count(2000, 35000)"
            << QByteArray(SIGNAL(inViewCount(int, int))) << QVariantList{2000, 35000};
        QTest::newRow("click") << "bridge.notify_click(17)"
                               << QByteArray(SIGNAL(pointClicked(int))) << QVariantList{17};
        // The markup in the ssid has to arrive as the same characters, and the numbers within the
        // object as doubles.
        QTest::newRow("hover_with_data")
            << "bridge.notify_hover(3, {lat: 1.5, lon: 2.5, ssid: '<b>x</b>'})"
            << QByteArray(SIGNAL(pointHovered(int, QVariantMap)))
            << QVariantList{3, QVariantMap{{"lat", 1.5}, {"lon", 2.5}, {"ssid", "<b>x</b>"}}};
        QTest::newRow("hover_with_null_data")
            << "bridge.notify_hover(4, null)"
            << QByteArray(SIGNAL(pointHovered(int, QVariantMap))) << QVariantList{4, QVariantMap{}};
    }

    void over_the_channel()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, signal);
        QFETCH(QVariantList, expected);

        QWebEngineView view;
        MapBridge bridge;
        QWebChannel channel;
        // The name has to equal the one the page reads from c.objects. Registration comes before
        // the page loads because the page receives the list of objects when it connects.
        channel.registerObject(QStringLiteral("bridge"), &bridge);
        // Setting the channel before the HTML is loaded gives the page's script its
        // qt.webChannelTransport.
        view.page()->setWebChannel(&channel);
        QSignalSpy title(&view, &QWebEngineView::titleChanged);
        view.setHtml(QString::fromLatin1(CHANNEL_PAGE), QUrl(QStringLiteral("file:///bridge-test.html")));
        // The page sets this title after window.bridge, so a call made from now on finds the
        // bridge. Loading alone would not show that, as the channel connects asynchronously.
        QTRY_COMPARE_WITH_TIMEOUT(view.title(), QStringLiteral("ready"), 20000);

        // The spy is in place before the script runs, so a quick answer cannot be missed.
        QSignalSpy spy(&bridge, signal.constData());
        view.page()->runJavaScript(call);
        // The call travels from the page's process through the channel, so the signal comes from
        // the event loop that wait() runs.
        QVERIFY(spy.wait(10000));
        QVERIFY2(same(spy.at(0), expected), describe(spy.at(0)));
    }
};

int main(int argc, char** argv)
{
    // Qt WebEngine needs shared OpenGL contexts, and the attribute takes effect only if it is set
    // before the application object is built.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestMapBridge test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_map_bridge.moc"
