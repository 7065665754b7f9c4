// The modal dialog that edits the tile source, the show-in-view cap, the theme, the offline map
// file and the stored-only options of the configuration.
#pragma once

#include "skevlin/config.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace skevlin {

// One tile preset. `template_` may hold the {API_KEY} placeholder, which stays in place
// until the map widget hands the template to the page.
struct TileProvider {
    QString template_;
    QString attribution;
    bool requires_key = false;
    QString hint;
};

// Preset name -> preset, in the order of the provider list.
using TileProviders = std::vector<std::pair<QString, TileProvider>>;
const TileProviders& tile_providers();

enum class PositionEstimate : std::uint8_t;
// The stored "position_estimate"; "Strongest signal" when absent or of another word.
PositionEstimate configured_estimate(const AppConfig& config);

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(const AppConfig& config, QWidget* parent = nullptr);

    // Runs the dialog modally; on OK saves and returns the new configuration.
    static std::optional<AppConfig> edit(const AppConfig& config, QWidget* parent = nullptr);

    AppConfig get_updated_config() const;

    void _apply_provider_defaults(const QString& name, bool initial = false);
    void _on_provider_changed(const QString& name);

    // Public so that tests and the main window's tests can drive the dialog through them.
    const TileProviders& _providers;
    QComboBox* _provider_combo = nullptr;
    QLineEdit* _tile_url_edit = nullptr;
    QLineEdit* _tile_attr_edit = nullptr;
    QLineEdit* _api_key_edit = nullptr;
    QSpinBox* _cache_size_spin = nullptr;
    QCheckBox* _perf_mode_check = nullptr;
    QComboBox* _in_view_cap_combo = nullptr;
    QComboBox* _theme_combo = nullptr;
    QLabel* _hint_label = nullptr;
    QComboBox* _estimate_combo = nullptr;
    QLineEdit* _offline_map_edit = nullptr;
    QPushButton* _offline_map_browse = nullptr;

private:
    void _create_controls();
    void _build_ui();
    const TileProvider* _find_provider(const QString& name) const;
    QLayout* _offline_map_row();
    void _browse_offline_map();

    AppConfig _config;
};

}  // namespace skevlin
