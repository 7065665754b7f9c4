/*
 * Shows one SurveyStatistics as four bar charts, two name tables and a summary line, and copies
 * the same figures as CSV. set_statistics fills the widgets first and then stores the figures;
 * clear empties both, and the copy button is enabled only while figures are stored. The charts go
 * through show_bars, which changes the existing bars when title and labels are the same and builds
 * a new chart otherwise.
 */
#include "skevlin/statistics_panel.h"

#include "skevlin/sighting_time.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace skevlin {

namespace {

QChartView* chart_view(QWidget* parent)
{
    auto* view = new QChartView(parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumHeight(180);
    return view;
}

qreal top_of(const QList<qreal>& values)
{
    // Never below 1, so that the axis keeps a height when there are no bars or all counts are
    // zero.
    return std::max<qreal>(1, values.isEmpty() ? 1 : *std::max_element(values.begin(), values.end()));
}

// New values for the bars already on show: far cheaper than a new chart. False when the bars
// are other ones.
bool update_bars(QChartView* view, const QString& title, const QStringList& labels, const QList<qreal>& values)
{
    // Each step down to the bar set may find nothing, as in a view that has not been given bars
    // yet; value(0) then yields null and the caller builds the chart.
    QChart* chart = view->chart();
    auto* series = chart ? qobject_cast<QBarSeries*>(chart->series().value(0)) : nullptr;
    QBarSet* set = series ? series->barSets().value(0) : nullptr;
    const auto x = chart ? chart->axes(Qt::Horizontal) : QList<QAbstractAxis*>();
    const auto y = chart ? chart->axes(Qt::Vertical) : QList<QAbstractAxis*>();
    auto* categories = x.isEmpty() ? nullptr : qobject_cast<QBarCategoryAxis*>(x.first());
    auto* range = y.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(y.first());
    // Equal labels mean an equal number of bars, so each index replaced below already exists in
    // the set. The colour is not compared or changed.
    if (!set || !categories || !range || chart->title() != title || categories->categories() != labels)
        return false;
    for (int i = 0; i < values.size(); ++i)
        set->replace(i, values[i]);
    range->setRange(0, top_of(values));
    return true;
}

// Shows one bar per label.
void show_bars(QChartView* view, const QString& title, const QStringList& labels,
               const QList<qreal>& values, const QColor& colour)
{
    if (update_bars(view, title, labels, values))
        return;
    auto* chart = new QChart();
    chart->setTitle(title);
    chart->legend()->hide();
    chart->setMargins(QMargins(2, 2, 2, 2));
    auto* set = new QBarSet(title);
    set->append(values);
    set->setColor(colour);
    auto* series = new QBarSeries();
    series->append(set);
    // The series and each axis must belong to the chart before attachAxis can join them, so the
    // adding comes first each time.
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis();
    x->append(labels);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
    auto* y = new QValueAxis();
    y->setLabelFormat(QStringLiteral("%d"));
    y->setRange(0, top_of(values));
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);
    // setChart takes ownership of the new chart and gives the old one up to the caller, so the old
    // one is deleted here, once the view no longer uses it.
    QChart* old = view->chart();
    view->setChart(chart);
    delete old;
}

QTableWidget* names_table(QWidget* parent, const QString& heading)
{
    auto* table = new QTableWidget(0, 2, parent);
    table->setHorizontalHeaderLabels({heading, QObject::tr("Sightings")});
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setMinimumHeight(120);
    return table;
}

void show_names(QTableWidget* table, const std::vector<NamedCount>& names)
{
    // Going through zero rows deletes the old items; the new ones set below belong to the table.
    table->setRowCount(0);
    table->setRowCount(int(names.size()));
    for (int r = 0; r < int(names.size()); ++r) {
        const NamedCount& n = names[std::size_t(r)];
        table->setItem(r, 0, new QTableWidgetItem(QString::fromStdString(n.name)));
        auto* count = new QTableWidgetItem(QString::number(n.count));
        count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table->setItem(r, 1, count);
    }
}

QString time_text(std::int64_t t)
{
    // UNKNOWN_TIME is the smallest 64-bit number, not a moment that could be formatted as a date.
    return t == UNKNOWN_TIME ? QObject::tr("unknown") : sighting_time_text(t);
}

}  // namespace

StatisticsPanel::StatisticsPanel(QWidget* parent) : QWidget(parent)
{
    setObjectName("statisticsPanel");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // Lets the content take the width of the panel, so that only what does not fit in height needs
    // scrolling in the usual case.
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(content);

    auto* top = new QHBoxLayout();
    _summary = new QLabel(content);
    // Fixed as plain text, so that the label does not guess at markup and the summary's \n breaks
    // the line.
    _summary->setTextFormat(Qt::PlainText);
    _summary->setWordWrap(true);
    top->addWidget(_summary, 1);
    _btn_copy = new QPushButton(tr("Copy as CSV"), content);
    _btn_copy->setEnabled(false);
    connect(_btn_copy, &QPushButton::clicked, this, &StatisticsPanel::_on_copy_csv);
    top->addWidget(_btn_copy, 0, Qt::AlignTop);
    layout->addLayout(top);

    _type_chart = chart_view(content);
    _security_chart = chart_view(content);
    _band_chart = chart_view(content);
    _channel_chart = chart_view(content);
    for (QChartView* view : {_type_chart, _security_chart, _band_chart, _channel_chart})
        layout->addWidget(view);
    _vendors = names_table(content, tr("Vendor"));
    _ssids = names_table(content, tr("SSID"));
    layout->addWidget(new QLabel(tr("Top vendors"), content));
    layout->addWidget(_vendors);
    layout->addWidget(new QLabel(tr("Top SSIDs"), content));
    layout->addWidget(_ssids);
    // Last, because it touches the button, the summary, the charts and the tables, which must all
    // exist by then.
    clear();
}

void StatisticsPanel::clear()
{
    _statistics.reset();
    _btn_copy->setEnabled(false);
    _summary->setText(tr("No data."));
    // The empty title differs from those set_statistics uses, so the next figures build new
    // charts, each with its own colour in place of the highlight used here.
    for (QChartView* view : {_type_chart, _security_chart, _band_chart, _channel_chart})
        show_bars(view, QString(), {}, {}, palette().color(QPalette::Highlight));
    _vendors->setRowCount(0);
    _ssids->setRowCount(0);
}

void StatisticsPanel::set_statistics(SurveyStatistics s)
{
    QStringList labels;
    QList<qreal> values;
    // by_type is in the order of TYPE_COLORS, so one index serves for both label and count.
    for (std::size_t k = 0; k < TYPE_COLORS.size(); ++k) {
        labels << QString(TYPE_COLORS[k].type);
        values << qreal(s.by_type[k]);
    }
    show_bars(_type_chart, tr("By type"), labels, values, QColor(0x00, 0xd4, 0xff));

    labels.clear();
    values.clear();
    // The list decides which classes are shown and in what order; the count is found by the enum's
    // value, not by the position in the list.
    for (SecurityClass c : FILTER_SECURITY_CLASSES) {
        labels << security_class_label(c);
        values << qreal(s.by_security[std::size_t(c)]);
    }
    show_bars(_security_chart, tr("Wi-Fi by security"), labels, values, QColor(0xef, 0x44, 0x44));

    labels.clear();
    values.clear();
    for (RadioBand b : FILTER_BANDS) {
        labels << band_label(b);
        values << qreal(s.by_band[std::size_t(b)]);
    }
    // Rows counted under RadioBand::none get a bar of their own after the listed bands.
    labels << tr("Unknown");
    values << qreal(s.by_band[std::size_t(RadioBand::none)]);
    show_bars(_band_chart, tr("Wi-Fi by band"), labels, values, QColor(0x22, 0xc5, 0x5e));

    labels.clear();
    values.clear();
    // The labels come from the data here, so other channels than last time mean a new chart, while
    // the same channels only get new heights.
    for (const ChannelCount& c : s.by_channel) {
        labels << QString::number(c.channel);
        values << qreal(c.count);
    }
    show_bars(_channel_chart, tr("Wi-Fi by channel"), labels, values, QColor(0xa8, 0x55, 0xf7));

    show_names(_vendors, s.top_vendors);
    show_names(_ssids, s.top_ssids);

    // A fraction, or NaN when there is no Wi-Fi to take a share of: 0.125 is shown as "12.5%", NaN
    // as words.
    const double share = s.open_wep_share();
    _summary->setText(tr("%1 sightings, %2 Wi-Fi. Open or WEP: %3.\nFirst seen %4, last seen %5.")
                          .arg(s.rows)
                          .arg(s.wifi_rows)
                          .arg(std::isnan(share) ? tr("no Wi-Fi") : QString::number(share * 100, 'f', 1) + QLatin1Char('%'))
                          .arg(time_text(s.first_seen), time_text(s.last_seen)));
    // Moved only now, since everything above still reads from `s`.
    _statistics = std::move(s);
    _btn_copy->setEnabled(true);
}

void StatisticsPanel::_on_copy_csv()
{
    // Called directly with no figures stored, it leaves the clipboard as it was.
    if (_statistics)
        QGuiApplication::clipboard()->setText(QString::fromStdString(statistics_csv(*_statistics)));
}

}  // namespace skevlin
