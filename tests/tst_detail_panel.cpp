/*
 * Drives a DetailPanel through its widgets and its underscore members, and checks what it shows
 * and what it puts on the clipboard. Most cases start from the same full row and column map,
 * change one key, hand both to set_record() and then read a label or trigger a copy. The clipboard
 * is shared by the whole program, so init() writes a marker text to it before each test; finding
 * that marker afterwards proves that nothing was copied. Pop-up menus block their caller, so
 * with_popup() answers them from a timer that is started first.
 */
#include "skevlin/detail_panel.h"
#include "skevlin/plain_text.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QPointer>
#include <QtTest>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace skevlin;

namespace {

// Stands for a value that is missing or absent. A label showing it offers no copy menu, and
// clear() puts it back in all labels.
const QString DASH = QString(QChar(0x2014));

// A row with every displayed key present and plain values.
DeviceRow full_row()
{
    DeviceRow row;
    row.set(Key::lat, Value::of_floating(51.47783));
    row.set(Key::lon, Value::of_floating(-0.5));
    row.set(Key::bssid, Value::of_text("aa:bb:cc:dd:ee:ff"));
    row.set(Key::ssid, Value::of_text("Home"));
    row.set(Key::channel, Value::of_integer(6));
    row.set(Key::encryption, Value::of_text("[WPA2-PSK-CCMP]"));
    row.set(Key::signal, Value::of_integer(-67));
    row.set(Key::first_seen, Value::of_text("2024-01-02 03:04:05"));
    // Set, yet neither shown nor copied: the panel's captions and the expected CSV headers have no
    // column for it.
    row.set(Key::last_seen, Value::of_text("2024-02-02 03:04:05"));
    row.set(Key::type, Value::of_text("WIFI"));
    row.set(Key::vendor, Value::of_text("Acme"));
    return row;
}

ColumnMap full_map()
{
    ColumnMap map;
    // The order here differs from the order of the copied columns: MAC stands before SSID in this
    // list, while the copied line begins with SSID. The panel's own order decides.
    const std::pair<Key, const char*> headers[] = {
        {Key::lat, "CurrentLatitude"}, {Key::lon, "CurrentLongitude"}, {Key::bssid, "MAC"},
        {Key::ssid, "SSID"}, {Key::channel, "Channel"}, {Key::encryption, "AuthMode"},
        {Key::signal, "RSSI"}, {Key::first_seen, "FirstSeen"}, {Key::last_seen, "LastSeen"},
        {Key::type, "Type"}, {Key::vendor, "Vendor"}};
    for (const auto& [key, header] : headers)
        map.insert(key, header);
    return map;
}

QString clipboard_text()
{
    return QGuiApplication::clipboard()->text();
}

// Travels through the data columns as an int and is cast back in copy_menu(), which saves
// declaring it as a metatype.
enum class MenuChoice { copy, dismiss };

// Runs `action`; if a pop-up opens meanwhile, either chooses its only entry or dismisses it.
// Returns the texts of the pop-up's entries (empty when none opened).
QStringList with_popup(const std::function<void()>& action, MenuChoice choice)
{
    // A menu run with exec() has its own event loop, so action() does not return until the menu
    // closes. The timer fires inside that loop and presses the key that closes it; without it the
    // test would hang.
    QStringList entries;
    QTimer timer;
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        // Stopped before the entries are read and the key is sent, so that a later tick cannot
        // list the same menu twice.
        timer.stop();
        for (QAction* a : menu->actions())
            entries << a->text();
        if (choice == MenuChoice::copy) {
            // value(0) gives a null action when the menu is empty, where operator[] would be out
            // of range.
            menu->setActiveAction(menu->actions().value(0));
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            QTest::keyClick(menu, Qt::Key_Escape);
        }
    });
    timer.start();
    action();
    // Give a menu that failed to open modally no chance to hide behind the return.
    QCoreApplication::processEvents();
    return entries;
}

}  // namespace

Q_DECLARE_METATYPE(skevlin::Value)

class TestDetailPanel : public QObject {
    Q_OBJECT

private slots:
    // Qt calls this before each test and again before each row of a data-driven one, so no record,
    // legend or clipboard text carries over from the case before.
    void init()
    {
        _panel = std::make_unique<DetailPanel>();
        QGuiApplication::clipboard()->setText("untouched");
    }
    // Runs after a failed check as well, so the panel is gone before the next one is built and
    // before the QApplication ends.
    void cleanup() { _panel.reset(); }

    void starts_empty_with_its_key()
    {
        DetailPanel& p = *_panel;
        QCOMPARE(p.objectName(), QString("detailPanel"));
        QCOMPARE(p.minimumWidth(), 280);
        QCOMPARE(p.maximumWidth(), 580);
        QCOMPARE(p.minimumHeight(), 480);
        QCOMPARE(p.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(p._title->text(), QString("Device details"));
        QVERIFY(!p._btn_copy->isEnabled());
        QCOMPARE(p._btn_copy->toolTip(),
                 QString("Copy this device as a CSV row (paste into spreadsheet or text file)"));
        QVERIFY(!p._current_row);
        QVERIFY(p._column_map.empty());
        QCOMPARE(p._device_summary->text(), QString());
        // isHidden() tells whether the label itself was hidden, not whether it is on screen, so
        // this holds although the panel was not shown. An empty summary set later, or clear(),
        // does hide the label.
        QVERIFY(!p._device_summary->isHidden());

        const QStringList captions = {"SSID", "BSSID", "Vendor", "Latitude", "Longitude",
                                      "Encryption", "Channel", "Signal", "First Seen", "Type"};
        QCOMPARE(int(p._labels.size()), captions.size());
        for (int i = 0; i < captions.size(); ++i) {
            // Column 0 of the grid holds the captions and column 1 the values. Row i matches entry
            // i of _labels, so the order of that list is the order on screen.
            auto* caption = qobject_cast<QLabel*>(p._form->itemAtPosition(i, 0)->widget());
            QCOMPARE(caption->text(), captions[i] + ":");
            QCOMPARE(caption->contextMenuPolicy(), Qt::DefaultContextMenu);
            QLabel* value = p._labels[std::size_t(i)].second;
            QCOMPARE(p._form->itemAtPosition(i, 1)->widget(), value);
            QCOMPARE(value->text(), DASH);
            QVERIFY(value->wordWrap());
            // Compared for equality, so adding another flag, such as the ones that make links
            // clickable, fails here.
            QCOMPARE(value->textInteractionFlags(), Qt::TextSelectableByMouse);
            // This policy turns a right click into customContextMenuRequested, the signal
            // copy_menu() emits by hand. Captions keep the default policy and get no copy menu of
            // their own.
            QCOMPARE(value->contextMenuPolicy(), Qt::CustomContextMenu);
        }

        // One swatch per type colour, in key order.
        QStringList swatches;
        // Swatches have no name to look them up by, so they are known by how their style sheet
        // begins.
        for (QLabel* label : p.findChildren<QLabel*>())
            if (label->styleSheet().startsWith("background-color:"))
                swatches << label->styleSheet();
        QCOMPARE(swatches.size(), int(TYPE_COLORS.size()));
        for (std::size_t i = 0; i < TYPE_COLORS.size(); ++i)
            QCOMPARE(swatches[int(i)],
                     QString("background-color: %1; border: 1px solid #444; border-radius: 2px;")
                         .arg(QString(TYPE_COLORS[i].color)));
        // The loop above compares the panel with the table it is built from and would pass
        // whatever the table held; these two lines pin entries of the table itself.
        QCOMPARE(QString(TYPE_COLORS[0].type), QString("WIFI"));
        QCOMPARE(QString(TYPE_COLORS[4].color), QString("#94a3b8"));
    }

    // The same key again keeps its widgets; another replaces them.
    void legend_is_rebuilt_only_when_it_changes()
    {
        DetailPanel& p = *_panel;
        // A legend entry is a row layout nested in _key_layout. Items that are not layouts have a
        // null layout() and are passed over, so the count covers the entries' labels alone.
        auto key_labels = [&p] {
            QList<QLabel*> labels;
            for (int i = 0; i < p._key_layout->count(); ++i)
                if (QLayout* row = p._key_layout->itemAt(i)->layout())
                    for (int j = 0; j < row->count(); ++j)
                        if (auto* label = qobject_cast<QLabel*>(row->itemAt(j)->widget()))
                            labels << label;
            return labels;
        };
        const std::vector<LegendEntry> two{{"Open", "#ef4444"}, {"WEP", "#f97316"}};
        p.set_legend(two);
        const QList<QLabel*> first = key_labels();
        QCOMPARE(first.size(), 4);   // a swatch and a name each
        // A QPointer turns null when its label is deleted. Comparing plain addresses could miss a
        // rebuild if a new label happened to get the old one's memory.
        const QPointer<QLabel> swatch = first[0];
        p.set_legend(two);
        QVERIFY(swatch);   // not deleted and made anew
        QCOMPARE(key_labels(), first);

        // The names and the first colour stay the same: one changed colour is enough for a
        // rebuild. With two labels to an entry, the second swatch is at index 2.
        p.set_legend({{"Open", "#ef4444"}, {"WEP", "#000000"}});
        const QList<QLabel*> changed = key_labels();
        QCOMPARE(changed.size(), 4);
        QCOMPARE(changed[2]->styleSheet(), QString("background-color: #000000; border: 1px solid #444; border-radius: 2px;"));
        p.set_legend({});
        QCOMPARE(key_labels().size(), 0);
    }

    void shown_value_data()
    {
        // Keys are stored as int and cast back with Key(key) in the test, since no metatype is
        // declared for Key here.
        QTest::addColumn<int>("key");
        QTest::addColumn<Value>("value");
        QTest::addColumn<QString>("shown");
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("ssid with blanks") << int(Key::ssid) << Value::of_text("  Home  ") << "Home";
        // Blanks are a value: trimmed, they leave an empty label. The dash is kept for a row that
        // has no value, as in the next case.
        QTest::newRow("ssid blanks only") << int(Key::ssid) << Value::of_text("   ") << "";
        QTest::newRow("ssid missing") << int(Key::ssid) << Value::missing() << DASH;
        // Absent and missing look alike here but not in the copied CSV, where an absent vendor
        // loses its column and a missing SSID keeps an empty field.
        QTest::newRow("vendor absent") << int(Key::vendor) << Value::absent() << DASH;
        // The channel is cut toward zero, not rounded: 6.7 shows as 6 where rounding would give 7,
        // and -6.7 shows as -6.
        QTest::newRow("channel 6.7") << int(Key::channel) << Value::of_floating(6.7) << "6";
        QTest::newRow("channel 6.0") << int(Key::channel) << Value::of_floating(6.0) << "6";
        QTest::newRow("channel -6.7") << int(Key::channel) << Value::of_floating(-6.7) << "-6";
        // Cutting -0.5 leaves a negative zero in floating point; it has to appear without its
        // sign.
        QTest::newRow("channel -0.5") << int(Key::channel) << Value::of_floating(-0.5) << "0";
        QTest::newRow("channel integer") << int(Key::channel) << Value::of_integer(11) << "11";
        QTest::newRow("channel infinite") << int(Key::channel) << Value::of_floating(inf) << "inf";
        QTest::newRow("channel -infinite") << int(Key::channel) << Value::of_floating(-inf)
                                           << "-inf";
        // 1e20 is beyond the largest signed 64-bit integer, about 9.2e18, so converting it to one
        // would be undefined; the digits have to come another way.
        QTest::newRow("channel beyond 64 bits") << int(Key::channel) << Value::of_floating(1e20)
                                                << "100000000000000000000";
        QTest::newRow("channel missing") << int(Key::channel) << Value::missing() << DASH;
        // Cutting to a whole number is for the channel alone; the signal keeps its floating form.
        QTest::newRow("signal floating") << int(Key::signal) << Value::of_floating(-67.0)
                                         << "-67.0";
        QTest::newRow("latitude") << int(Key::lat) << Value::of_floating(51.47783) << "51.47783";
        QTest::newRow("latitude integer") << int(Key::lat) << Value::of_integer(51) << "51";
    }
    void shown_value()
    {
        QFETCH(int, key);
        QFETCH(Value, value);
        QFETCH(QString, shown);
        DeviceRow row = full_row();
        row.set(Key(key), value);
        _panel->set_record(row, full_map());
        QCOMPARE(_panel->_label(Key(key))->text(), shown);
        QVERIFY(_panel->_btn_copy->isEnabled());
        QCOMPARE(_panel->_title->text(), QString("Device details"));
    }

    void copy_details_data()
    {
        QTest::addColumn<int>("key");       // the key whose value the case changes
        QTest::addColumn<Value>("value");
        QTest::addColumn<bool>("with_map");
        QTest::addColumn<QString>("expected");

        // The SSID is the first column, so an expected text is the head, the SSID as the case
        // writes it, and the tail, which begins with the comma after it.
        const QString head = "SSID,MAC,Vendor,CurrentLatitude,CurrentLongitude,AuthMode,"
                             "Channel,RSSI,FirstSeen,Type\n";
        const QString tail = ",aa:bb:cc:dd:ee:ff,Acme,51.47783,-0.5,[WPA2-PSK-CCMP],6,-67,"
                             "2024-01-02 03:04:05,WIFI";
        QTest::newRow("plain") << int(Key::ssid) << Value::of_text("Home") << true
                               << head + "Home" + tail;
        QTest::newRow("no vendor column")
            << int(Key::vendor) << Value::absent() << true
            << "SSID,MAC,CurrentLatitude,CurrentLongitude,AuthMode,Channel,RSSI,FirstSeen,Type\n"
               "Home,aa:bb:cc:dd:ee:ff,51.47783,-0.5,[WPA2-PSK-CCMP],6,-67,2024-01-02 03:04:05,"
               "WIFI";
        // The data line begins with a comma: the field is empty but its header stays. The dash on
        // screen does not reach the clipboard.
        QTest::newRow("ssid missing") << int(Key::ssid) << Value::missing() << true << head + tail;
        QTest::newRow("ssid with comma") << int(Key::ssid) << Value::of_text("a,b") << true
                                         << head + "\"a,b\"" + tail;
        // A quote inside the field is doubled and the field is then wrapped: say "hi" becomes "say
        // ""hi""".
        QTest::newRow("ssid with quote") << int(Key::ssid) << Value::of_text("say \"hi\"") << true
                                         << head + "\"say \"\"hi\"\"\"" + tail;
        QTest::newRow("ssid with line feed") << int(Key::ssid) << Value::of_text("a\nb") << true
                                             << head + "\"a\nb\"" + tail;
        // A line feed brings quotes, a carriage return by itself does not.
        QTest::newRow("ssid with lone carriage return")
            << int(Key::ssid) << Value::of_text("a\rb") << true << head + "a\rb" + tail;
        QTest::newRow("ssid with blanks") << int(Key::ssid) << Value::of_text("  Home  ") << true
                                          << head + "Home" + tail;
        // Trimming comes first: quoting first would shut the blanks inside the quotes, where they
        // would count as part of the value.
        QTest::newRow("blanks around a comma are trimmed before quoting")
            << int(Key::ssid) << Value::of_text(" a,b ") << true << head + "\"a,b\"" + tail;
        // The label shows 6 for this value, but the copy takes 6.7, so copying must not read the
        // label.
        QTest::newRow("channel copies its text form")
            << int(Key::channel) << Value::of_floating(6.7) << true
            << head + "Home,aa:bb:cc:dd:ee:ff,Acme,51.47783,-0.5,[WPA2-PSK-CCMP],6.7,-67,"
                      "2024-01-02 03:04:05,WIFI";
        QTest::newRow("whole floating channel keeps .0")
            << int(Key::channel) << Value::of_floating(6.0) << true
            << head + "Home,aa:bb:cc:dd:ee:ff,Acme,51.47783,-0.5,[WPA2-PSK-CCMP],6.0,-67,"
                      "2024-01-02 03:04:05,WIFI";
        QTest::newRow("without a column map headers are keys")
            << int(Key::ssid) << Value::of_text("Home") << false
            << "ssid,bssid,vendor,lat,lon,encryption,channel,signal,first_seen,type\n"
               "Home,aa:bb:cc:dd:ee:ff,Acme,51.47783,-0.5,[WPA2-PSK-CCMP],6,-67,"
               "2024-01-02 03:04:05,WIFI";
    }
    void copy_details()
    {
        QFETCH(int, key);
        QFETCH(Value, value);
        QFETCH(bool, with_map);
        QFETCH(QString, expected);
        DeviceRow row = full_row();
        row.set(Key(key), value);
        _panel->set_record(row, with_map ? full_map() : ColumnMap());
        // A disabled button would swallow the click and leave the marker text, so this also relies
        // on set_record() having enabled it.
        QTest::mouseClick(_panel->_btn_copy, Qt::LeftButton);
        QCOMPARE(clipboard_text(), expected);
    }

    void headers_are_never_quoted()
    {
        ColumnMap map = full_map();
        ColumnMap odd;
        for (const auto& [key, header] : map.entries())
            odd.insert(key, key == Key::ssid ? QString("Net,\"Name\"") : header);
        // Keys that were not set count as absent, so the copy has a single column and the odd
        // header stands alone on its line.
        DeviceRow row;
        row.set(Key::ssid, Value::of_text("x"));
        _panel->set_record(row, odd);
        _panel->_on_copy_details();
        QCOMPARE(clipboard_text(), QString("Net,\"Name\"\nx"));
    }

    void copy_details_moves_focus_to_the_button()
    {
        _panel->show();
        // A widget has the keyboard focus only in an active window, so hasFocus() could not become
        // true before this.
        QVERIFY(QTest::qWaitForWindowActive(_panel.get()));
        _panel->set_record(full_row(), full_map());
        // Puts the focus elsewhere first; otherwise the button might hold it already and the check
        // would prove nothing.
        _panel->_labels[0].second->setFocus();
        _panel->_on_copy_details();
        QTRY_VERIFY(_panel->_btn_copy->hasFocus());
    }

    void panel_keeps_its_own_copy_of_the_row()
    {
        auto row = std::make_unique<DeviceRow>(full_row());
        _panel->set_record(*row, full_map());
        // The caller's row is destroyed before the copy, so a panel that kept a pointer or
        // reference to it would read freed memory.
        row.reset();
        _panel->_on_copy_details();
        QVERIFY(clipboard_text().contains("Home,aa:bb:cc:dd:ee:ff"));
    }

    void copy_menu_data()
    {
        QTest::addColumn<Value>("ssid");
        QTest::addColumn<int>("choice");
        QTest::addColumn<QStringList>("menu");
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("value chosen") << Value::of_text(" Home ") << int(MenuChoice::copy)
                                      << QStringList{"Copy"} << "Home";
        QTest::newRow("value dismissed") << Value::of_text("Home") << int(MenuChoice::dismiss)
                                         << QStringList{"Copy"} << "untouched";
        // Copy is asked for, but no menu opens to take the key: the list of entries stays empty
        // and the marker stays on the clipboard.
        QTest::newRow("missing shows dash, no menu") << Value::missing() << int(MenuChoice::copy)
                                                     << QStringList{} << "untouched";
        QTest::newRow("empty value, no menu") << Value::of_text("  ") << int(MenuChoice::copy)
                                              << QStringList{} << "untouched";
    }
    void copy_menu()
    {
        QFETCH(Value, ssid);
        QFETCH(int, choice);
        QFETCH(QStringList, menu);
        QFETCH(QString, clipboard);
        _panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(_panel.get()));
        DeviceRow row = full_row();
        row.set(Key::ssid, ssid);
        _panel->set_record(row, full_map());
        QLabel* label = _panel->_label(Key::ssid);

        // Emits the signal a right click would cause, which avoids depending on how a platform
        // delivers mouse events. The point is in the label's own coordinates.
        const QStringList shown = with_popup(
            [&] { emit label->customContextMenuRequested(QPoint(2, 2)); }, MenuChoice(choice));

        QCOMPARE(shown, menu);
        QCOMPARE(clipboard_text(), clipboard);
    }

    // Field text comes from strangers' transmitters: it is shown as the characters it holds,
    // laid out like the same text in a plain label, never rendered as markup.
    void markup_shows_as_text_data()
    {
        QTest::addColumn<QString>("ssid");
        QTest::newRow("bold") << "<b>bold</b>";
        QTest::newRow("heading") << "<h1>SPOOF</h1>";
        QTest::newRow("local image") << "<img src=\"file:///nonexistent/x.png\" width=900>";
        QTest::newRow("entity") << "&lt;tag&gt; &amp;";
        QTest::newRow("style") << "<span style=\"font-size:90px\">big</span>";
        QTest::newRow("link") << "<a href=\"x-evil:pwned\">CLICK</a>";
        QString tables;
        // Adds 15 characters 3,000 times, 45,000 in all; read as markup, they would be tables
        // nested 3,000 deep.
        for (int i = 0; i < 3000; ++i)
            tables += "<table><tr><td>";
        QTest::newRow("3000 nested tables") << tables;
    }
    void markup_shows_as_text()
    {
        QFETCH(QString, ssid);
        DeviceRow row = full_row();
        row.set(Key::ssid, Value::of_text(ssid));
        _panel->set_record(row, full_map());
        QLabel* label = _panel->_label(Key::ssid);
        QCOMPARE(label->text(), shown_text(ssid));
        // The yardstick is a label told to treat its text as plain. Equal heights at the same
        // width show that no heading, image or font size took effect.
        QLabel plain;
        plain.setTextFormat(Qt::PlainText);
        plain.setWordWrap(true);
        plain.setText(shown_text(ssid));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->heightForWidth(400), plain.heightForWidth(400));
        QVERIFY(!(label->textInteractionFlags() & Qt::LinksAccessibleByMouse));
    }

    // A megabyte-long value shows cut short (laying it out whole froze the window for
    // seconds); both copy commands still give the whole value.
    void long_value_is_cut_but_copied_whole()
    {
        _panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(_panel.get()));
        // 1 << 20 is 1,048,576 characters without a blank, so there is no word boundary to wrap
        // at.
        const QString ssid = QString(1 << 20, QLatin1Char('W'));
        DeviceRow row = full_row();
        row.set(Key::ssid, Value::of_text(ssid));
        _panel->set_record(row, full_map());
        QLabel* label = _panel->_label(Key::ssid);
        // The ellipsis comes on top of the limit, so the label holds SHOWN_TEXT_LIMIT + 1
        // characters.
        QCOMPARE(label->text(), ssid.left(SHOWN_TEXT_LIMIT) + QChar(0x2026));

        with_popup([&] { emit label->customContextMenuRequested(QPoint(2, 2)); },
                   MenuChoice::copy);
        QCOMPARE(clipboard_text(), ssid);
        _panel->_on_copy_details();
        QVERIFY(clipboard_text().contains(ssid));
    }

    void shown_text_limit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("shown");
        const QString pair = QString::fromUtf8("\xF0\x9F\x93\xA1");   // one character, two halves
        QTest::newRow("short") << "abc" << 3 << "abc";
        QTest::newRow("empty") << "" << 3 << "";
        QTest::newRow("cut") << "abcd" << 3 << QString("abc") + QChar(0x2026);
        QTest::newRow("pair kept whole") << "ab" + pair << 4 << "ab" + pair;
        // Five UTF-16 units against a limit of 3: a cut after the third would split the pair, so
        // the cut moves back to 2 and "ab" is left before the ellipsis. In the row above, 2 + 2
        // units just fit into 4.
        QTest::newRow("pair not split") << "ab" + pair + "c" << 3 << QString("ab") + QChar(0x2026);
    }
    void shown_text_limit()
    {
        QFETCH(QString, text);
        QFETCH(int, limit);
        QFETCH(QString, shown);
        QCOMPARE(shown_text(text, limit), shown);
    }

    void summary_line_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("count") << "12,345 devices" << false;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("null") << QString() << true;
    }
    void summary_line()
    {
        QFETCH(QString, text);
        QFETCH(bool, hidden);
        // Sets another text first, so an empty one has something to replace and the label
        // something to hide from.
        _panel->set_device_summary("before");
        _panel->set_device_summary(text);
        QCOMPARE(_panel->_device_summary->text(), text);
        QCOMPARE(_panel->_device_summary->isHidden(), hidden);
    }

    void clear_returns_to_the_start_state()
    {
        _panel->set_record(full_row(), full_map());
        _panel->set_device_summary("3 devices");
        _panel->clear();
        QVERIFY(!_panel->_current_row);
        QVERIFY(_panel->_column_map.empty());
        for (const auto& [key, label] : _panel->_labels)
            QCOMPARE(label->text(), DASH);
        QVERIFY(!_panel->_btn_copy->isEnabled());
        QCOMPARE(_panel->_device_summary->text(), QString());
        QVERIFY(_panel->_device_summary->isHidden());
        QCOMPARE(_panel->_title->text(), QString("Device details"));
        // With no current row the copy does nothing, even when called directly and not through the
        // disabled button; the text written by init() is still there.
        _panel->_on_copy_details();
        QCOMPARE(clipboard_text(), QString("untouched"));
    }

private:
    std::unique_ptr<DetailPanel> _panel;
};

QTEST_MAIN(TestDetailPanel)
#include "tst_detail_panel.moc"
