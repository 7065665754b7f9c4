/*
 * Edits a copy of the configuration in a modal form. The constructor makes the controls from the
 * stored values, lays them out and applies the stored preset, and only afterwards listens for
 * preset changes. From then on a newly chosen preset rewrites the URL and attribution fields.
 * get_updated_config lays the controls' values over the copy, and edit runs the whole sequence and
 * saves the result when the user accepts.
 */
#include "skevlin/settings_dialog.h"

#include "skevlin/device_index.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace skevlin {

namespace {

const QString MAPTILER_API = QStringLiteral("https://api.maptiler.com");
const QString MAPTILER_SITE = QStringLiteral("https://www.maptiler.com/");
const QString MAPTILER_ATTRIBUTION = QStringLiteral("&copy; MapTiler");
const QString CUSTOM = QStringLiteral("Custom");

}  // namespace

const TileProviders& tile_providers()
{
    // Built on the first call and kept until the process ends, so the dialog can hold a reference
    // to it. The empty template of the Custom entry is what makes get_updated_config take the URL
    // from the field.
    static const TileProviders providers = {
        {CUSTOM, {QString(), QString(), false, QStringLiteral("Enter a full tile URL template.")}},
        {QStringLiteral("OpenStreetMap"),
         {OSM_TILE_TEMPLATE, OSM_ATTRIBUTION, false,
          QStringLiteral("Public OSM tiles for light/personal use only.")}},
        {QStringLiteral("MapTiler Streets"),
         {MAPTILER_API + QStringLiteral("/tiles/streets-v2/{z}/{x}/{y}.png?key={API_KEY}"),
          MAPTILER_ATTRIBUTION, true, QStringLiteral("Get a free key at ") + MAPTILER_SITE}},
        {QStringLiteral("MapTiler Satellite"),
         {MAPTILER_API + QStringLiteral("/tiles/satellite-v2/{z}/{x}/{y}.jpg?key={API_KEY}"),
          MAPTILER_ATTRIBUTION, true,
          QStringLiteral("Satellite imagery \u2013 requires MapTiler API key.")}},
    };
    return providers;
}

PositionEstimate configured_estimate(const AppConfig& config)
{
    return estimate_named(config_text(config, "position_estimate").trimmed())
        .value_or(PositionEstimate::strongest);
}

// The order of the calls matters: _build_ui lays out the controls that _create_controls makes, and
// itself makes _hint_label, which _apply_provider_defaults writes to.
SettingsDialog::SettingsDialog(const AppConfig& config, QWidget* parent)
    : QDialog(parent), _providers(tile_providers()), _config(config)
{
    setWindowTitle(QStringLiteral("Skevlin Settings"));
    _create_controls();
    _build_ui();

    // Opening: select the stored preset, apply it in its initial form (stored fields win),
    // and only then follow the user's choices.
    const QString current = config_text(_config, "tile_provider", CUSTOM);
    // A stored name that matches no preset leaves the combo box on its first entry, Custom.
    if (_find_provider(current))
        _provider_combo->setCurrentText(current);
    _apply_provider_defaults(_provider_combo->currentText(), true);
    // Connected any earlier, setCurrentText above could run _on_provider_changed, which overwrites
    // the stored URL and attribution with the preset's.
    connect(_provider_combo, &QComboBox::currentTextChanged, this,
            &SettingsDialog::_on_provider_changed);
}

void SettingsDialog::_create_controls()
{
    _provider_combo = new QComboBox(this);
    for (const auto& [name, provider] : _providers)
        _provider_combo->addItem(name);

    _tile_url_edit = new QLineEdit(config_text(_config, "tile_url_template"), this);
    _tile_attr_edit = new QLineEdit(config_text(_config, "tile_attribution"), this);

    _api_key_edit = new QLineEdit(config_text(_config, "tile_api_key"), this);
    // Password mode only hides the key on screen; text() still returns it in full for saving.
    _api_key_edit->setEchoMode(QLineEdit::Password);
    _api_key_edit->setPlaceholderText(QStringLiteral("API key (if required)"));

    _cache_size_spin = new QSpinBox(this);
    // The range is set before the value because a new spin box ends at 99 and would cut 500 down
    // to that. A stored 5 shows as 10 and 20000 as 10000, and the clamped number is what gets
    // saved.
    _cache_size_spin->setRange(10, 10000);
    _cache_size_spin->setSuffix(QStringLiteral(" MB"));
    _cache_size_spin->setValue(config_int(_config, "cache_size_mb", 500));   // clamps

    _perf_mode_check =
        new QCheckBox(QStringLiteral("Enable performance mode (may reduce visuals)"), this);
    // A missing entry, or one that is not a boolean (such as the text "true"), leaves the box
    // unchecked; the type is tested before the value is taken.
    const bool perf = _config.contains("performance_mode") &&
                      _config["performance_mode"].is_boolean() &&
                      _config["performance_mode"].get<bool>();
    _perf_mode_check->setChecked(perf);

    // Each entry carries its number as item data, so the label with its comma is never parsed.
    _in_view_cap_combo = new QComboBox(this);
    _in_view_cap_combo->addItem(QStringLiteral("1,000"), 1000);
    _in_view_cap_combo->addItem(QStringLiteral("2,000"), 2000);
    _in_view_cap_combo->addItem(QStringLiteral("5,000"), 5000);
    const int cap_index = _in_view_cap_combo->findData(config_int(_config, "in_view_cap", 2000));
    // findData gives -1 for a cap that is not offered. A stored 3000 thus selects index 1, the
    // 2,000 entry, and OK then saves 2000.
    _in_view_cap_combo->setCurrentIndex(cap_index >= 0 ? cap_index : 1);
    _in_view_cap_combo->setToolTip(QStringLiteral(
        "Max markers drawn in Show in view mode. Higher = more points on screen, may be slower."));

    _theme_combo = new QComboBox(this);
    _theme_combo->addItem(QStringLiteral("Dark"));
    _theme_combo->addItem(QStringLiteral("Light"));
    const QString theme = config_text(_config, "theme", QStringLiteral("dark")).trimmed().toLower();
    // Every word but "light" selects Dark. get_updated_config reads the theme back from the index,
    // so Light has to stay at index 1.
    _theme_combo->setCurrentIndex(theme == QLatin1String("light") ? 1 : 0);

    _estimate_combo = new QComboBox(this);
    // The label is for display; the name kept as item data is what gets saved and what
    // configured_estimate looks up on the next opening.
    for (PositionEstimate estimate : {PositionEstimate::strongest, PositionEstimate::weighted})
        _estimate_combo->addItem(estimate_label(estimate), estimate_name(estimate));
    const int estimate_index =
        _estimate_combo->findData(estimate_name(configured_estimate(_config)));
    _estimate_combo->setCurrentIndex(std::max(estimate_index, 0));
    _estimate_combo->setToolTip(tr("Where a device is placed in the Devices view, from its sightings."));
    _offline_map_edit = new QLineEdit(config_text(_config, "offline_map_file"), this);
    _offline_map_edit->setPlaceholderText(tr("None: tiles from the map provider"));
    _offline_map_edit->setToolTip(
        tr("An MBTiles or PMTiles file of map tiles, shown instead of the provider's tiles."));
    _offline_map_browse = new QPushButton(tr("Browse\u2026"), this);
    connect(_offline_map_browse, &QPushButton::clicked, this, &SettingsDialog::_browse_offline_map);
}

// The returned layout has no parent yet; the caller must add it to another layout, which then owns
// it. Stretch 1 gives the spare width to the path field, not to the button.
QLayout* SettingsDialog::_offline_map_row()
{
    auto* row = new QHBoxLayout;
    row->addWidget(_offline_map_edit, 1);
    row->addWidget(_offline_map_browse);
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight);
    form->addRow(tr("Offline map file:"), row);
    return form;
}

void SettingsDialog::_browse_offline_map()
{
    // The file dialog opens in the folder of the file now entered: "/maps/a.mbtiles" opens
    // "/maps". With an empty field the choice of folder is left to Qt.
    const QString current = _offline_map_edit->text().trimmed();
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Offline map file"), current.isEmpty() ? QString() : QFileInfo(current).absolutePath(),
        tr("Offline map files (*.mbtiles *.pmtiles);;MBTiles map files (*.mbtiles);;PMTiles map files (*.pmtiles);;"
           "All files (*)"));
    // A cancelled file dialog returns an empty path, and the field then keeps its text.
    if (!path.isEmpty())
        _offline_map_edit->setText(path);
}

void SettingsDialog::_build_ui()
{
    auto* layout = new QVBoxLayout(this);

    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight);
    form->addRow(QStringLiteral("Map provider:"), _provider_combo);
    form->addRow(QStringLiteral("Tile URL template:"), _tile_url_edit);
    form->addRow(QStringLiteral("Tile attribution:"), _tile_attr_edit);
    form->addRow(QStringLiteral("API key:"), _api_key_edit);
    form->addRow(QStringLiteral("Cache size limit:"), _cache_size_spin);
    form->addRow(QStringLiteral("Show in view cap:"), _in_view_cap_combo);
    form->addRow(QStringLiteral("Theme:"), _theme_combo);
    form->addRow(tr("Device position:"), _estimate_combo);
    layout->addLayout(form);

    layout->addWidget(_perf_mode_check);
    layout->addLayout(_offline_map_row());

    _hint_label = new QLabel(this);
    _hint_label->setWordWrap(true);
    _hint_label->setStyleSheet(QStringLiteral("color: #888; font-size: 11px;"));
    layout->addWidget(_hint_label);

    // The buttons only end exec() with a result; saving is left to edit.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Compares names exactly, letter case included, and returns null when none matches. The pointer
// leads into the static preset list, so it stays valid after the dialog is gone.
const TileProvider* SettingsDialog::_find_provider(const QString& name) const
{
    for (const auto& [preset, provider] : _providers)
        if (preset == name)
            return &provider;
    return nullptr;
}

// With `initial` true only empty fields are filled; otherwise both texts are replaced, so changing
// to Custom clears them. An unknown name changes nothing.
void SettingsDialog::_apply_provider_defaults(const QString& name, bool initial)
{
    const TileProvider* provider = _find_provider(name);
    if (!provider)
        return;
    // On opening, what the user stored wins over the preset's text.
    if (!initial || _tile_url_edit->text().isEmpty())
        _tile_url_edit->setText(provider->template_);
    if (!initial || _tile_attr_edit->text().isEmpty())
        _tile_attr_edit->setText(provider->attribution);
    // Disabling the field keeps its text, so the key survives a change to a preset without one and
    // is still saved.
    _api_key_edit->setEnabled(provider->requires_key);
    _hint_label->setText(provider->hint);
}

void SettingsDialog::_on_provider_changed(const QString& name)
{
    _apply_provider_defaults(name, false);
}

// Starts from the stored configuration, so entries without a control here pass through unchanged.
// Saves nothing itself.
AppConfig SettingsDialog::get_updated_config() const
{
    AppConfig config = _config;
    const QString name = _provider_combo->currentText();
    const TileProvider* provider = _find_provider(name);
    const QString preset_template = provider ? provider->template_ : QString();

    config["tile_provider"] = name.toStdString();
    config["tile_api_key"] = _api_key_edit->text().trimmed().toStdString();
    // A preset's own template wins over the URL field; what is typed there counts only when the
    // template is empty, as for Custom. The {API_KEY} placeholder is stored as it stands, with the
    // key in its own entry.
    config["tile_url_template"] = (preset_template.isEmpty() ? _tile_url_edit->text().trimmed()
                                                             : preset_template)
                                      .toStdString();
    config["tile_attribution"] = _tile_attr_edit->text().trimmed().toStdString();
    config["cache_size_mb"] = _cache_size_spin->value();
    config["performance_mode"] = _perf_mode_check->isChecked();
    config["in_view_cap"] = _in_view_cap_combo->currentData().toInt();
    config["theme"] = _theme_combo->currentIndex() == 1 ? "light" : "dark";
    config["position_estimate"] = _estimate_combo->currentData().toString().toStdString();
    config["offline_map_file"] = _offline_map_edit->text().trimmed().toStdString();
    return config;
}

// Returns nothing, and leaves the stored configuration alone, unless the dialog was accepted.
std::optional<AppConfig> SettingsDialog::edit(const AppConfig& config, QWidget* parent)
{
    SettingsDialog dialog(config, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    AppConfig updated = dialog.get_updated_config();
    // Emptying the key field is the one way to remove the stored key.
    const bool key_cleared = !config_text(config, "tile_api_key").isEmpty() &&
                             config_text(updated, "tile_api_key").isEmpty();
    // Removal takes a key that was there and is now gone: "abc" to "" gives remove_entry, while ""
    // to "" and "abc" to "xyz" give keep_entry.
    save_config(updated, key_cleared ? EmptyApiKey::remove_entry : EmptyApiKey::keep_entry);
    return updated;
}

}  // namespace skevlin
