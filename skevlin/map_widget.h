// Hosts the map page in a web view, publishes the bridge to it and turns method calls into
// page statements.
#pragma once

#include "skevlin/background_work.h"
#include "skevlin/config.h"
#include "skevlin/device_table.h"
#include "skevlin/map_bridge.h"
#include "skevlin/map_init_config.h"
#include "skevlin/selection.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class QWebChannel;
class QWebEngineView;

namespace skevlin {

Q_DECLARE_LOGGING_CATEGORY(lcMapWidget)

struct PointPyramid;

class MapWidget : public QWidget {
    Q_OBJECT
public:
    // A table's point list above this size does not travel inside a statement: the page fetches
    // an index of the points' places and types from memory through the private "skevlin-data"
    // URL scheme, and asks the bridge for a point's record when it shows one. A statement costs
    // the GUI thread about 30 ms a MiB to hand over (4 MiB stalled it for 136 ms).
    static constexpr qsizetype OUT_OF_BAND_THRESHOLD = 1024 * 1024;
    static constexpr const char* PAYLOAD_SCHEME = "skevlin-data";
    // Point lists from a table with fewer rows than this are written on the spot (at about 200
    // bytes a point, well within a statement's size).
    static constexpr std::size_t WRITE_AT_ONCE_BELOW = 5000;

    explicit MapWidget(const AppConfig& config, QWidget* parent = nullptr);
    ~MapWidget() override;

    // Replaces the configuration that apply_tile_config() reads.
    void set_config(const AppConfig& config) { _config = config; }

    // Runs one statement in the page's main world; returns at once.
    virtual void run_js(const QString& code);

    // Page commands. Until the page has loaded (and again after a reload or a renderer crash)
    // they are only remembered: the last point list, view mode, fit or zoom and highlight are
    // sent again as soon as the page is ready.
    //
    // `payload_json` is a MapPoint array as points_payload() writes it (pure ASCII JSON); it
    // goes to the page in one statement. Large lists come as a table (below).
    void set_points(const QByteArray& payload_json);
    // The same for the rows of `selection`, as points_payload(*table, rows) writes them,
    // without building that payload on this thread: a large list is laid out on a worker and
    // each part written when the page asks for it; the zoom pyramid the page clusters from
    // follows once built. Commands given meanwhile follow the points in order. The widget keeps
    // the selection, not the text, for a replay. A selection without a table is an empty list.
    void set_points(const Selection& selection);
    void clear_points();
    void fit_bounds();
    // Asks the page for its view's bounds: they come back as the bridge's mapBoundsReceived.
    void report_bounds();
    void zoom_to_point(double lat, double lon, int zoom = 19);
    void set_highlight(double lat, double lon);
    void set_view_mode(const QString& mode);
    // A device's sightings drawn over the points; `trail_json` as trail_json() writes it.
    void set_trail(const QByteArray& trail_json);
    void clear_trail();
    // Colours the points on show by class: one code per point, in point order, indexing
    // `palette`; empty codes colour them by type again. Never resends the points; a new point
    // list drops the colouring until it is given again.
    void set_point_colours(const QByteArray& codes, const QStringList& palette);
    // Draws the coverage cells of coverage_layer() under the points; an empty payload removes them.
    void set_coverage(const QByteArray& payload_json);
    // Sends the tile source to the page and gives the tile cache its size limit.
    void apply_tile_config();

    void _on_load_finished(bool ok);

    // Registers the private scheme; must run before the QApplication exists.
    static void register_url_schemes();

    // Where the page is looked for. A copy runs packaged when its resource base directory
    // exists: $SKEVLIN_RESOURCE_BASE when set, else <folder of the executable>/../share/skevlin,
    // which `cmake --install` creates. Otherwise it is a development run and the page comes
    // from the source tree this binary was built from.
    struct MapLocation {
        bool packaged = false;
        QString resource_base;   // packaged runs only
        QString folder;          // the map folder (may lack map.html)
    };
    static MapLocation locate_map_folder(const QString& application_dir);

    // True between a successful page load (after initialisation and replay) and the next
    // load start or renderer crash.
    bool page_ready() const { return _ready; }
    QWebEngineView* view() const { return _view; }

    MapBridge* bridge = nullptr;

signals:
    // The page has loaded, been initialised and received the remembered state.
    void pageReady();
    // Something the user should read in the status bar (it is in the log too).
    void statusMessage(const QString& text);

private:
    // A table's point list made ready for the page, off the GUI thread.
    struct LaidOut {
        QByteArray index;     // empty when the list is small enough or the layout was cancelled
        QByteArray payload;   // the whole list when it is small enough for a statement
        QByteArray coarse;    // the top of the index's pyramid, drawn until the index is in
    };
    struct PyramidMade {
        std::shared_ptr<const PointPyramid> pyramid;
        QByteArray bytes;
    };

    void _send_points(const QByteArray& payload);
    std::optional<OfflineTileLayer> _offline_tiles();
    void _send_table_points();
    void _offer_index(const QByteArray& index, const QByteArray& coarse);
    void _build_pyramid(const QByteArray& index);
    void _load_points(const QString& index_name, const QString& coarse_name);
    QByteArray _point_record(const QString& list, int index) const;
    void _forget_points();
    void _cancel_layout();
    void _command(const QString& statement);
    void _send_held();
    void _on_load_started();
    void _page_gone();
    void _on_render_process_terminated(int status, int exit_code);
    void _revoke_offers();
    void _drop_transfer();

    AppConfig _config;
    QWebEngineView* _view = nullptr;
    QWebChannel* _channel = nullptr;
    QUrl _map_url;
    bool _ready = false;

    // Remembered state, replayed on every successful load.
    bool _has_points = false;
    QByteArray _points;
    DeviceTablePtr _points_table;   // instead of _points when the list comes from a table
    std::shared_ptr<const std::vector<std::size_t>> _points_positions;
    QString _view_mode;
    QString _view_statement;   // the last fitBounds or zoomToPoint
    // The colouring on show, sent again after a reload; large codes go out of band.
    bool _has_colours = false;
    QByteArray _colour_codes;
    QStringList _colour_palette;
    QString _colour_offer;
    static constexpr qsizetype COLOURS_IN_STATEMENT = 64 * 1024;
    void _send_colours();
    // The pyramid of the list on show, whose cells the colouring's counts follow. The colouring
    // of a list still being laid out waits for the list, and goes again, counted by cell, once
    // its pyramid is in.
    std::shared_ptr<const PointPyramid> _pyramid;
    bool _colours_wait_for_layout = false;
    QString _colour_counts_offer;
    QString _colour_counts_url();
    QString _coverage_statement;
    bool _has_highlight = false;
    QString _trail_statement;   // empty: no trail
    double _highlight_lat = 0.0;
    double _highlight_lon = 0.0;

    QStringList _offers;   // payload parts registered with the scheme handler, not yet revoked
    // The page knows a list fetched out of band by its index's name, and names it when it asks
    // for a record; empty while no such list is in force.
    QString _records_list;

    // A table's point list being laid out; page commands wait in _held until it has gone out.
    bool _laying_out = false;
    quint64 _layout_generation = 0;
    BackgroundTask<LaidOut> _layout_task;
    BackgroundTask<PyramidMade> _pyramid_task;
    QStringList _held;
    int _crash_reloads = 0;
};

}  // namespace skevlin
