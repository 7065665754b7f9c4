/*
 * Shows one selected device as captioned fields, offers copying of a single field or of the record
 * as CSV, and holds the sightings block, the summary line and the colour key. The constructor
 * builds the fixed widgets once; set_record then stores the row and its column map, which the
 * labels, the copy menu and the Copy details button all read from. Sightings must be set after the
 * record, because set_record hides their block again. The colour key is independent of the
 * selected device and is rebuilt only when its entries change.
 */
#include "skevlin/detail_panel.h"

#include "skevlin/plain_text.h"
#include "skevlin/signal_plot.h"
#include "skevlin/sighting_time.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace skevlin {

namespace {

// Shown for a field without a value, and compared against by the copy menu to tell that there is
// nothing to copy.
const QString DASH = QString(QChar(0x2014));

// Channel as shown: the value as a double, fraction dropped toward zero.
QString channel_text(const Value& value)
{
    const double d = value.to_double();
    // NaN and infinity have no whole part to print, so such a value keeps its own text.
    if (!std::isfinite(d))
        return value.text_form().trimmed();
    const double whole = std::trunc(d);
    // The limits lie just inside the qint64 range (about 9.223e18), because casting a double
    // outside that range is undefined. Within them 6.0 gives 6 and -1.7 gives -1.
    if (whole >= -9.2e18 && whole <= 9.2e18)
        return QString::number(static_cast<qint64>(whole));
    // Beyond 64-bit integers: every such double is whole; print all its digits.
    char buffer[400];
    // The largest double has 309 digits before the point; with a sign and the terminator that is
    // 311 characters, so the buffer holds any value.
    std::snprintf(buffer, sizeof buffer, "%.0f", whole);
    return QString::fromLatin1(buffer);
}

QString csv_field(const QString& value)
{
    if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('"'))
        && !value.contains(QLatin1Char('\n')))
        return value;
    // Inner quotes are doubled before the outer pair is added, or the outer ones would be doubled
    // too: 5" disk, old becomes "5"" disk, old".
    QString quoted = value;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

DetailPanel::DetailPanel(QWidget* parent) : QFrame(parent)
{
    setObjectName("detailPanel");
    setMinimumWidth(280);
    setMaximumWidth(580);
    setMinimumHeight(480);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    _setup_ui();
}

void DetailPanel::_setup_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);

    _title = new QLabel("Device details", this);
    _title->setTextFormat(Qt::PlainText);
    _title->setStyleSheet("font-weight: bold; font-size: 14px;");
    layout->addWidget(_title);

    auto* form_widget = new QWidget(this);
    _form = new QGridLayout(form_widget);
    _form->setColumnStretch(1, 1);
    int row = 0;
    for (const DetailField& field : DETAIL_FIELDS) {
        _form->addWidget(new QLabel(QString::fromLatin1(field.caption) + ":", form_widget), row, 0);
        auto* value = new QLabel(DASH, form_widget);
        // Field text comes from the file: as rich text an SSID could load images or nest
        // tables until layout hangs.
        value->setTextFormat(Qt::PlainText);
        value->setWordWrap(true);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setContextMenuPolicy(Qt::CustomContextMenu);
        const Key key = field.key;
        // The signal carries only a position, so the lambda adds the key, by which _show_copy_menu
        // finds the label and the field's text again.
        connect(value, &QLabel::customContextMenuRequested, this,
                [this, key](const QPoint& pos) { _show_copy_menu(pos, key); });
        _form->addWidget(value, row, 1);
        // These pointers do not own the labels; form_widget does, as their parent.
        _labels.emplace_back(key, value);
        ++row;
    }
    layout->addWidget(form_widget);
    _setup_sightings_box(layout);

    auto* buttons = new QHBoxLayout();
    _btn_copy = new QPushButton("Copy details", this);
    _btn_copy->setToolTip("Copy this device as a CSV row (paste into spreadsheet or text file)");
    // Stays disabled until set_record supplies a row; clear() disables it again.
    _btn_copy->setEnabled(false);
    connect(_btn_copy, &QPushButton::clicked, this, &DetailPanel::_on_copy_details);
    buttons->addWidget(_btn_copy);
    buttons->addStretch();
    layout->addLayout(buttons);

    _device_summary = new QLabel(this);
    _device_summary->setTextFormat(Qt::PlainText);
    _device_summary->setStyleSheet("color: #888; font-size: 12px; margin-top: 8px;");
    layout->addWidget(_device_summary);

    auto* key_title = new QLabel("Key", this);
    key_title->setStyleSheet("font-weight: bold; margin-top: 4px;");
    layout->addWidget(key_title);

    auto* key_widget = new QWidget(this);
    _key_layout = new QVBoxLayout(key_widget);
    _key_layout->setSpacing(2);
    std::vector<LegendEntry> types;
    for (const TypeColor& entry : TYPE_COLORS)
        types.push_back({QString(entry.type), QString(entry.color)});
    // Needs _key_layout, so it comes after the layout is made. This first call builds the rows
    // even for an empty list, as _legend_shown is still false.
    set_legend(types);
    layout->addWidget(key_widget);
    layout->addStretch();
}

void DetailPanel::_setup_sightings_box(QLayout* layout)
{
    _sightings_box = new QWidget(this);
    auto* grid = new QGridLayout(_sightings_box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(1, 1);
    // Adds a caption and a value label starting as a dash, and returns the value label so that
    // set_device_sightings can fill it later.
    auto add_row = [&](int row, const QString& caption) {
        grid->addWidget(new QLabel(caption, _sightings_box), row, 0);
        auto* value = new QLabel(DASH, _sightings_box);
        value->setTextFormat(Qt::PlainText);
        grid->addWidget(value, row, 1);
        return value;
    };
    _sightings_count = add_row(0, tr("Sightings:"));
    _sightings_first = add_row(1, tr("First seen:"));
    _sightings_last = add_row(2, tr("Last seen:"));
    _signal_plot = new SignalPlot(_sightings_box);
    _signal_plot->setToolTip(tr("Signal (dBm) over time"));
    grid->addWidget(_signal_plot, 3, 0, 1, 2);
    // Hidden until set_device_sightings has something to show.
    _sightings_box->hide();
    layout->addWidget(_sightings_box);
}

// Call after set_record for the same device, since set_record hides the block this shows. The
// readings are moved on to the plot, not kept here.
void DetailPanel::set_device_sightings(std::size_t sightings, std::int64_t first_seen, std::int64_t last_seen,
                                       std::vector<std::pair<std::int64_t, double>> readings)
{
    auto time_text = [](std::int64_t t) { return t == UNKNOWN_TIME ? DASH : sighting_time_text(t); };
    _sightings_count->setText(QString::number(sightings));
    _sightings_first->setText(time_text(first_seen));
    _sightings_last->setText(time_text(last_seen));
    _signal_plot->set_readings(std::move(readings));
    _sightings_box->show();
}

// A linear search is enough for ten fields. A key outside DETAIL_FIELDS, such as last_seen, gives
// null, so callers must check.
QLabel* DetailPanel::_label(Key key) const
{
    for (const auto& [k, label] : _labels) {
        if (k == key)
            return label;
    }
    return nullptr;
}

void DetailPanel::set_record(const DeviceRow& row, const ColumnMap& column_map)
{
    // Stored before the loop, because _field_text reads _current_row and not the argument.
    _current_row = row;
    _column_map = column_map;
    for (const auto& [key, label] : _labels)
        label->setText(shown_text(_field_text(key)));
    _title->setText("Device details");
    _btn_copy->setEnabled(true);
    // Whatever the block shows belongs to the previous device.
    _sightings_box->hide();
}

// Gives a dash without a row or a value, but an empty string for text that is all blanks, so a
// caller looking for "nothing here" has to test both.
QString DetailPanel::_field_text(Key key) const
{
    if (!_current_row)
        return DASH;
    const Value& value = _current_row->value(key);
    if (!value.has_value())
        return DASH;
    if (key == Key::channel)
        return channel_text(value);
    return value.text_form().trimmed();
}

void DetailPanel::set_device_summary(const QString& text)
{
    _device_summary->setText(text);
    // An empty summary hides the label, so its top margin takes no space either.
    _device_summary->setVisible(!text.isEmpty());
}

void DetailPanel::clear()
{
    // Dropping the row makes _details_csv return empty text and _field_text a dash. The colour key
    // is left as it is, since it does not describe the device.
    _current_row.reset();
    _column_map = ColumnMap();
    for (const auto& entry : _labels)
        entry.second->setText(DASH);
    _btn_copy->setEnabled(false);
    set_device_summary(QString());
    _title->setText("Device details");
    _sightings_box->hide();
}

void DetailPanel::_show_copy_menu(const QPoint& pos, Key key)
{
    QLabel* label = _label(key);
    if (!label)
        return;
    // The whole value: the label may show it cut short.
    const QString text = _field_text(key);
    if (text.isEmpty() || text == DASH)
        return;
    QMenu menu(this);
    QAction* copy = menu.addAction("Copy");
    // exec() blocks until the menu closes and returns null when it is dismissed, which does not
    // match the action, so nothing is copied then.
    if (menu.exec(label->mapToGlobal(pos)) == copy)
        _copy_to_clipboard(text);
}

void DetailPanel::_copy_to_clipboard(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return;
    clipboard->setText(text);
}

// Builds a header line and a value line with no line end after the second. An SSID of a,b on
// channel 6, under the headers SSID and Channel, gives SSID,Channel and then "a,b",6.
QString DetailPanel::_details_csv() const
{
    if (!_current_row)
        return {};
    QStringList headers;
    QStringList values;
    for (const DetailField& field : DETAIL_FIELDS) {
        // A column the row lacks is skipped in both lists, which keeps headers and values paired.
        if (!_current_row->has(field.key))
            continue;
        headers << (_column_map.contains(field.key) ? _column_map.header(field.key)
                                                    : key_name(field.key));
        const Value& value = _current_row->value(field.key);
        // A missing value still adds an empty entry, or later values would slide under the wrong
        // headers. Channel is written in its stored text form here, not cut to a whole number as
        // in the panel.
        values << (value.is_missing() ? QString() : csv_field(value.text_form().trimmed()));
    }
    return headers.join(QLatin1Char(',')) + QLatin1Char('\n') + values.join(QLatin1Char(','));
}

void DetailPanel::_on_copy_details()
{
    if (!_current_row)
        return;
    _copy_to_clipboard(_details_csv());
    _btn_copy->setFocus();
}

void DetailPanel::set_legend(const std::vector<LegendEntry>& entries)
{
    // The window hands the key over with every new list of points (ten times a second while
    // the time window is dragged); new swatches would be styled, laid out and painted each time.
    if (_legend_shown && entries == _legend)
        return;
    _legend = entries;
    _legend_shown = true;
    // takeAt only detaches an item, and deleting a layout item leaves its widget alive under the
    // parent, so the swatches and labels are deleted explicitly. For the stretch at the end of a
    // row widget() is null, and deleting null does nothing.
    while (QLayoutItem* item = _key_layout->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* part = row->takeAt(0)) {
                delete part->widget();
                delete part;
            }
        }
        // For a row, item is the emptied row layout itself, so this frees it.
        delete item;
    }
    QWidget* owner = _key_layout->parentWidget();
    for (const LegendEntry& entry : entries) {
        auto* key_row = new QHBoxLayout();
        key_row->setSpacing(6);
        if (!entry.color.isEmpty()) {   // an entry without a colour heads those after it
            auto* swatch = new QLabel(owner);
            swatch->setFixedSize(14, 14);
            swatch->setStyleSheet(
                QString("background-color: %1; border: 1px solid #444; border-radius: 2px;").arg(entry.color));
            key_row->addWidget(swatch);
        }
        auto* label = new QLabel(entry.label, owner);
        label->setTextFormat(Qt::PlainText);
        key_row->addWidget(label);
        // The stretch takes the spare width, which keeps swatch and text together at the left.
        key_row->addStretch();
        _key_layout->addLayout(key_row);
    }
}

}  // namespace skevlin
