/*
 * Checks the fixed look of a newly opened main window: title, sizes, toolbar, menus, tabs and
 * splitter. One window is created and shown before the first test and deleted after the last, and
 * the tests read its widgets directly. Qt Test runs them in declaration order on that same window,
 * so a size set in one is what the next starts with. No survey is loaded here, so the disabled
 * controls and the Ready message are those of an empty window.
 */
#include "skevlin/main_window.h"
#include "skevlin/filter_bar.h"
#include "skevlin/map_widget.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenuBar>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

using namespace skevlin;

class TestMainWindowShell : public QObject {
    Q_OBJECT
    MainWindow* window = nullptr;

private slots:
    void initTestCase()
    {
        window = new MainWindow;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void cleanupTestCase() { delete window; }

    void title_sizes_and_status()
    {
        QCOMPARE(window->windowTitle(), QString("Skevlin - WiGLE Map Viewer"));
        QCOMPARE(window->minimumSize(), QSize(900, 600));
        // Asks for less than the minimum in both directions. The size is polled because a resize
        // may take effect only once the window system has answered.
        window->resize(500, 300);
        QTRY_VERIFY(window->width() >= 900 && window->height() >= 600);
        QCOMPARE(window->statusBar()->currentMessage(), QString("Ready. Import a WiGLE CSV to begin."));
        // Hovering menu entries (which have no status tips) leaves the message in place.
        QStatusTipEvent hover_menu_entry{QString()};
        // QMainWindow passes the text of a status tip event on to its status bar, so an empty tip
        // would by default wipe the message.
        QApplication::sendEvent(window, &hover_menu_entry);
        QCOMPARE(window->statusBar()->currentMessage(), QString("Ready. Import a WiGLE CSV to begin."));
    }

    void toolbar_order_and_states()
    {
        const QList<QToolBar*> bars = window->findChildren<QToolBar*>();
        QCOMPARE(bars.size(), 1);
        QToolBar* bar = bars.first();
        QVERIFY(!bar->isMovable());
        QCOMPARE(bar->iconSize(), QSize(24, 24));
        QStringList texts;
        for (QAction* a : bar->actions())
            texts << a->text();
        // Six texts in a row leave no place for a separator, which would show up here as an empty
        // string.
        QCOMPARE(texts.mid(0, 6), QStringList({"Import CSV", "Export CSV", "Fit to data", "Cluster view", "Clear", "Help"}));
        // After them, the choice of sightings or devices.
        QCOMPARE(bar->widgetForAction(bar->actions().last()), static_cast<QWidget*>(window->_show_combo));
        QCOMPARE(window->_show_combo->currentText(), QString("Sightings"));
        QVERIFY(!window->_act_fit_to_data->isEnabled());
        QVERIFY(window->_act_view_mode->isCheckable());
        QVERIFY(!window->_act_view_mode->isChecked());
        QCOMPARE(window->_act_fit_to_data->toolTip(), QString("Zoom map to fit all loaded (or filtered) points"));
        QCOMPARE(window->_act_import->shortcut(), QKeySequence(QKeySequence::Open));
        QCOMPARE(window->_act_help->shortcut(), QKeySequence(QKeySequence::HelpContents));
        QVERIFY(!window->_filter_bar->isEnabled());
        QVERIFY(window->_progress->isHidden());
        QCOMPARE(window->_progress->maximumHeight(), 6);
    }

    void menus()
    {
        const QList<QAction*> menus = window->menuBar()->actions();
        QCOMPARE(menus.size(), 2);
        QCOMPARE(menus[0]->text(), QString("&File"));
        QCOMPARE(menus[1]->text(), QString("&Settings"));
        QStringList file_items;
        // Separators become dashes so that the comparison fixes the grouping as well as the order.
        for (QAction* a : menus[0]->menu()->actions())
            file_items << (a->isSeparator() ? QString("-") : a->text());
        QCOMPARE(file_items, QStringList({"Import CSV", "Export CSV", "-", "Open &Recent", "-", "Clear", "-",
                                          "Add CSV\u2026"}));
        QCOMPARE(menus[1]->menu()->actions(), QList<QAction*>({window->_act_settings}));
    }

    void tabs_and_splitter()
    {
        QCOMPARE(window->_right_tabs->count(), 4);
        QCOMPARE(window->_right_tabs->tabText(0), QString("Device details"));
        QCOMPARE(window->_right_tabs->tabText(1), QString("Device list"));
        QCOMPARE(window->_right_tabs->tabText(2), QString("History"));
        QCOMPARE(window->_right_tabs->tabText(3), QString("Files"));
        QCOMPARE(window->_splitter->widget(0), static_cast<QWidget*>(window->_map_widget));
        QCOMPARE(window->_splitter->widget(1), static_cast<QWidget*>(window->_right_tabs));

        // Extra width goes to the map; the tab pane keeps its width.
        window->resize(1200, 700);
        QTRY_COMPARE(window->width(), 1200);
        const int tabs_before = window->_splitter->sizes().at(1);
        // Grows the window by 300 pixels; the pane at index 1 must end at the width it had at
        // 1200.
        window->resize(1500, 700);
        QTRY_COMPARE(window->width(), 1500);
        QTRY_COMPARE(window->_splitter->sizes().at(1), tabs_before);
    }
};

int main(int argc, char** argv)
{
    // Runs before the QApplication is constructed, the order Qt WebEngine demands for custom URL
    // schemes.
    MapWidget::register_url_schemes();
    QApplication app(argc, argv);
    TestMainWindowShell test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window_shell.moc"
