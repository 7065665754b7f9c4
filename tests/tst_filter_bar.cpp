/*
 * Drives a real FilterBar with simulated clicks and key presses and checks the FilterState that
 * its apply_requested signal carries. Each test, and each data row of a test, gets a fresh bar, so
 * no typed text or unticked box leaks into the next. The table-driven test sets up the controls,
 * checks that nothing has been emitted yet, fires one trigger and then compares the single
 * emission. Other tests pin down the layout, the field's built-in clear button and delivery over a
 * queued connection.
 */
#include "skevlin/filter_bar.h"

#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace skevlin;

namespace {

// Compared as a set, so the order of types in an emitted state does not matter; the order of the
// boxes on screen is checked separately as a list.
const QSet<QString> ALL = {"WIFI", "LTE", "BLE", "BT"};

// The ways a user can make the bar emit; emitted_state() turns each value into the matching click
// or key press.
enum class Trigger { apply, return_key, enter_key, clear_filters };

}  // namespace

// Makes Trigger usable as a test data column. The macro specialises a Qt template, so it has to
// stand at global scope, after the anonymous namespace closes.
Q_DECLARE_METATYPE(Trigger)

class TestFilterBar : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so a row can
    // rely on an empty field and four ticked boxes.
    void init() { _bar = std::make_unique<FilterBar>(); }
    void cleanup() { _bar.reset(); }

    void bar_is_built_as_the_window_needs()
    {
        FilterBar& b = *_bar;
        QCOMPARE(b.objectName(), QString("filterBar"));
        QCOMPARE(b.maximumHeight(), 36);
        QCOMPARE(b.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(b.sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        QCOMPARE(b._search_edit->placeholderText(), QString::fromUtf8("SSID, BSSID or Vendor\u2026"));
        QVERIFY(b._search_edit->isClearButtonEnabled());
        QCOMPARE(b._search_edit->maximumWidth(), 220);
        QStringList names;
        for (const auto& [name, box] : b._type_boxes) {
            QCOMPARE(box->text(), name);
            QVERIFY(box->isChecked());
            names << name;
        }
        // The names were gathered in the order of _type_boxes, so this fixes the order as well as
        // the set of types.
        QCOMPARE(names, (QStringList{"WIFI", "LTE", "BLE", "BT"}));
        QCOMPARE(b._btn_apply->text(), QString("Apply"));
        QCOMPARE(b._btn_clear->text(), QString("Clear filters"));
        // Left to right: Search:, field, Type:, four boxes, Apply, Clear filters, stretch.
        QLayout* layout = b.layout();
        QCOMPARE(layout->contentsMargins(), QMargins(6, 2, 6, 2));
        QCOMPARE(layout->spacing(), 6);
        QCOMPARE(layout->count(), 10);
        QCOMPARE(qobject_cast<QLabel*>(layout->itemAt(0)->widget())->text(), QString("Search:"));
        QCOMPARE(layout->itemAt(1)->widget(), b._search_edit);
        QCOMPARE(qobject_cast<QLabel*>(layout->itemAt(2)->widget())->text(), QString("Type:"));
        // Box i sits at layout index 3 + i: WIFI at 3 and BT at 6, directly before Apply at 7.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(layout->itemAt(3 + i)->widget(), b._type_boxes[std::size_t(i)].second);
        QCOMPARE(layout->itemAt(7)->widget(), b._btn_apply);
        QCOMPARE(layout->itemAt(8)->widget(), b._btn_clear);
        // spacerItem() is null for an item that holds a widget, so this proves that the last entry
        // is the stretch.
        QVERIFY(layout->itemAt(9)->spacerItem());
    }

    // The first three columns are what the user does, the last two what the signal must carry. The
    // search text is expected without its outer blanks but with inner ones and letter case kept: "
    // home net " gives "home net". With every box unticked the set is empty and is not replaced by
    // all types.
    void emitted_state_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("unticked");
        QTest::addColumn<Trigger>("trigger");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QSet<QString>>("types");

        QTest::newRow("apply untouched") << "" << QStringList{} << Trigger::apply << "" << ALL;
        QTest::newRow("apply all unticked") << "" << QStringList{"WIFI", "LTE", "BLE", "BT"}
                                            << Trigger::apply << "" << QSet<QString>{};
        QTest::newRow("apply one unticked") << "x" << QStringList{"BT"} << Trigger::apply << "x"
                                            << QSet<QString>{"WIFI", "LTE", "BLE"};
        QTest::newRow("blanks only search") << "   " << QStringList{} << Trigger::apply << ""
                                            << ALL;
        QTest::newRow("word with blanks") << "  home net " << QStringList{} << Trigger::apply
                                          << "home net" << ALL;
        QTest::newRow("return key") << " cafe" << QStringList{"LTE"} << Trigger::return_key
                                    << "cafe" << QSet<QString>{"WIFI", "BLE", "BT"};
        QTest::newRow("enter key") << "Cafe " << QStringList{} << Trigger::enter_key << "Cafe"
                                   << ALL;
        QTest::newRow("clear filters resets") << "abc" << QStringList{"WIFI", "BLE"}
                                              << Trigger::clear_filters << "" << ALL;
        QTest::newRow("clear filters when already clear")
            << "" << QStringList{} << Trigger::clear_filters << "" << ALL;
    }
    void emitted_state()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, unticked);
        QFETCH(Trigger, trigger);
        QFETCH(QString, search);
        QFETCH(QSet<QString>, types);

        _bar->show();
        // Simulated mouse clicks go to widget positions, so the window has to be on screen and
        // laid out first.
        QVERIFY(QTest::qWaitForWindowExposed(_bar.get()));
        QSignalSpy spy(_bar.get(), &FilterBar::apply_requested);
        QTest::keyClicks(_bar->_search_edit, typed);
        // Boxes start ticked, so one click on each listed name unticks it.
        for (const auto& [name, box] : _bar->_type_boxes)
            if (unticked.contains(name))
                QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
        QCOMPARE(spy.count(), 0);  // typing and ticking never emit

        switch (trigger) {
        case Trigger::apply:
            QTest::mouseClick(_bar->_btn_apply, Qt::LeftButton);
            break;
        case Trigger::return_key:
            QTest::keyClick(_bar->_search_edit, Qt::Key_Return);
            break;
        case Trigger::enter_key:
            QTest::keyClick(_bar->_search_edit, Qt::Key_Enter);
            break;
        case Trigger::clear_filters:
            QTest::mouseClick(_bar->_btn_clear, Qt::LeftButton);
            break;
        }

        // One trigger gives one signal, even for Clear filters, which may change the field and
        // several boxes at once, or nothing when all is already clear.
        QCOMPARE(spy.count(), 1);
        // The spy keeps signal arguments as QVariant, so the state is unpacked by its registered
        // type.
        const auto state = spy.takeFirst().at(0).value<FilterState>();
        QCOMPARE(state.search, search);
        QCOMPARE(state.types, types);
        if (trigger == Trigger::clear_filters) {
            QCOMPARE(_bar->_search_edit->text(), QString());
            for (const auto& [name, box] : _bar->_type_boxes)
                QVERIFY2(box->isChecked(), qPrintable(name));
        } else {
            // Emitting does not touch the controls.
            QCOMPARE(_bar->_search_edit->text(), typed);
        }
    }

    void line_edit_clear_button_emits_nothing()
    {
        _bar->show();
        QVERIFY(QTest::qWaitForWindowExposed(_bar.get()));
        QSignalSpy spy(_bar.get(), &FilterBar::apply_requested);
        // The built-in button is shown only while the field holds text, so something must be typed
        // before it can be clicked.
        QTest::keyClicks(_bar->_search_edit, "abc");
        // The field's own clear button is the tool button inside it.
        auto* clear_button = _bar->_search_edit->findChild<QToolButton*>();
        QVERIFY(clear_button);
        // Retries while events are processed, since the button need not be visible right after the
        // last key press.
        QTRY_VERIFY(clear_button->isVisible());
        QTest::mouseClick(clear_button, Qt::LeftButton);
        QCOMPARE(_bar->_search_edit->text(), QString());
        QCOMPARE(spy.count(), 0);
    }

    // A queued connection copies the argument into an event, which works only for a type known to
    // the meta-object system. The receiver is declared after the state its lambda writes to, so it
    // is destroyed first and the connection ends with it.
    void state_crosses_queued_connections()
    {
        FilterState received;
        QObject receiver;
        connect(_bar.get(), &FilterBar::apply_requested, &receiver,
                [&](const FilterState& s) { received = s; }, Qt::QueuedConnection);
        QSignalSpy spy(_bar.get(), &FilterBar::apply_requested);
        _bar->_search_edit->setText(" q ");
        _bar->_emit_apply();
        // The lambda runs only once the event loop turns; the retrying compare turns it until " q
        // " has arrived as "q".
        QTRY_COMPARE(received.search, QString("q"));
        QCOMPARE(received.types, ALL);
        // The lookup by name needs the full name with its namespace, as the type was registered.
        QVERIFY(QMetaType::fromName("skevlin::FilterState").isValid());
    }

private:
    std::unique_ptr<FilterBar> _bar;
};

// Creates a QApplication, which widgets need. The moc output is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestFilterBar)
#include "tst_filter_bar.moc"
