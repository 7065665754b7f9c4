/*
 * Gathers a search text and the ticked types into a FilterState and emits it. Return and Apply
 * both lead to _emit_apply, which reads the widgets at that moment, while Clear filters resets
 * them and emits the full choice itself. No filter state is kept between emits: the widgets are
 * the only record.
 */
#include "skevlin/filter_bar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace skevlin {

FilterBar::FilterBar(QWidget* parent) : QFrame(parent)
{
    // Registers the type by name, so that apply_requested can also carry it through a queued
    // connection.
    qRegisterMetaType<FilterState>("skevlin::FilterState");
    setObjectName("filterBar");
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMaximumHeight(36);
    _build_ui();
}

void FilterBar::_build_ui()
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    layout->setSpacing(6);

    layout->addWidget(new QLabel("Search:", this));
    _search_edit = new QLineEdit(this);
    _search_edit->setPlaceholderText(QString::fromUtf8("SSID, BSSID or Vendor\u2026"));
    _search_edit->setClearButtonEnabled(true);
    _search_edit->setMaximumWidth(220);
    connect(_search_edit, &QLineEdit::returnPressed, this, &FilterBar::_emit_apply);
    layout->addWidget(_search_edit);

    layout->addWidget(new QLabel("Type:", this));
    for (QLatin1StringView type : FILTER_TYPES) {
        auto* box = new QCheckBox(QString(type), this);
        box->setChecked(true);
        layout->addWidget(box);
        _type_boxes.emplace_back(QString(type), box);
    }

    _btn_apply = new QPushButton("Apply", this);
    connect(_btn_apply, &QPushButton::clicked, this, &FilterBar::_emit_apply);
    layout->addWidget(_btn_apply);
    _btn_clear = new QPushButton("Clear filters", this);
    connect(_btn_clear, &QPushButton::clicked, this, &FilterBar::_on_clear);
    layout->addWidget(_btn_clear);
    layout->addStretch(1);
}

// The search is trimmed at both ends, and with no box ticked the set of types is empty.
void FilterBar::_emit_apply()
{
    FilterState state;
    state.search = _search_edit->text().trimmed();
    for (const auto& [type, box] : _type_boxes) {
        if (box->isChecked())
            state.types.insert(type);
    }
    emit apply_requested(state);
}

void FilterBar::_on_clear()
{
    emit cleared();
    // Neither clear() nor setChecked() triggers an apply, as only Return and the buttons are
    // connected. The listeners therefore get one apply_requested, emitted once the widgets show
    // the reset state.
    _search_edit->clear();
    for (const auto& [type, box] : _type_boxes)
        box->setChecked(true);
    FilterState state;
    for (QLatin1StringView type : FILTER_TYPES)
        state.types.insert(QString(type));
    emit apply_requested(state);
}

}  // namespace skevlin
