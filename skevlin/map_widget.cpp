#include "skevlin/map_widget.h"

#include "skevlin/device_table.h"
#include "skevlin/map_init_config.h"
#include "skevlin/map_layout.h"
#include "skevlin/map_navigation.h"
#include "skevlin/map_page_guard.h"
#include "skevlin/map_payload.h"
#include "skevlin/offline_tiles_handler.h"
#include "skevlin/payload_scheme_handler.h"
#include "skevlin/point_pyramid.h"
#include "skevlin/tile_cache.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <memory>
#include <utility>

namespace skevlin {

Q_LOGGING_CATEGORY(lcMapWidget, "skevlin.map_widget")

namespace {

constexpr int MAX_CRASH_RELOADS = 3;

}  // namespace

MapWidget::MapWidget(const AppConfig& config, QWidget* parent) : QWidget(parent), _config(config)
{
    bridge = new MapBridge(this);
    bridge->answer_records_with([this](const QString& list, int index) { return _point_record(list, index); });

    _view = new QWebEngineView(this);
    // No Back/Reload/View-source menu on the map, and dropped files go to the window (an import)
    // instead of being opened by the view.
    _view->setContextMenuPolicy(Qt::NoContextMenu);
    _view->setAcceptDrops(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);

    auto* page = new MapPage(map_profile(_config), _view);
    _view->setPage(page);
    restrict_map_page_settings(page);

    _channel = new QWebChannel(_view);
    _channel->registerObject(QStringLiteral("bridge"), bridge);
    page->setWebChannel(_channel);
    auto* handler = PayloadSchemeHandler::for_profile(page->profile());
    // Installed before the page loads: one installed later is not asked by that page.
    OfflineTilesHandler::for_profile(page->profile(), handler->page_token());

    const MapLocation location = locate_map_folder(QCoreApplication::applicationDirPath());
    const QString html = location.folder + QStringLiteral("/map.html");
    _map_url = QUrl::fromLocalFile(html);
    page->map_url = _map_url;
    page->setUrlRequestInterceptor(
        new MapPageRequestGuard({PAYLOAD_SCHEME, OfflineTilesHandler::SCHEME}, handler->page_token(), _map_url,
                                page));
    if (!QFileInfo::exists(html)) {
        qCWarning(lcMapWidget) << "Map page not found:" << html;
        QDir().mkpath(DATA_DIR());
    }

    // A refused navigation (a link) also starts and ends a "load"; only a load of the map page
    // itself replaces the page that holds the points.
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus &&
            info.url().adjusted(QUrl::RemoveFragment) == _map_url)
            _on_load_started();
    });
    connect(_view, &QWebEngineView::loadFinished, this, &MapWidget::_on_load_finished);
    connect(page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                _on_render_process_terminated(int(status), code);
            });
    _view->load(_map_url);
}

MapWidget::~MapWidget()
{
    _cancel_layout();   // a layout still running keeps its own table and ends unheard
    _revoke_offers();
}

void MapWidget::run_js(const QString& code)
{
    _view->page()->runJavaScript(code, QWebEngineScript::MainWorld);
}

void MapWidget::set_points(const QByteArray& payload_json)
{
    _forget_points();
    _has_points = true;
    _points = payload_json;
    if (_ready) {
        _send_points(_points);
        _send_held();
    }
}

void MapWidget::set_points(const Selection& selection)
{
    if (!selection.table()) {
        set_points(QByteArrayLiteral("[]"));
        return;
    }
    if (selection.count() < WRITE_AT_ONCE_BELOW) {
        // Long texts can make even a short list too large for one statement.
        const QByteArray payload = points_payload_within(*selection.table(), selection.rows(), OUT_OF_BAND_THRESHOLD);
        if (!payload.isEmpty()) {
            set_points(payload);
            return;
        }
    }
    _forget_points();
    _has_points = true;
    _points_table = selection.table();
    _points_positions = selection.shared_rows();
    if (_ready) {
        // Until the new list is in force, a click on the old one would name the wrong device.
        run_js(QStringLiteral("window.skevlin && window.skevlin.pointsStale();"));
        _send_table_points();
    }
}

void MapWidget::_send_table_points()
{
    _laying_out = true;
    const quint64 generation = _layout_generation;
    auto lay_out = [table = _points_table, positions = _points_positions](WorkControl& work) {
        LaidOut out;
        // Every element takes at least `{"lat": 0, "lon": 0}, `: a longer list cannot fit.
        constexpr qsizetype SMALLEST_ELEMENT = 22;
        const std::size_t count = positions ? positions->size() : table->row_count();
        if (count <= std::size_t(OUT_OF_BAND_THRESHOLD / SMALLEST_ELEMENT)) {
            out.payload = points_payload_within(*table, positions.get(), OUT_OF_BAND_THRESHOLD);
            if (!out.payload.isEmpty())
                return out;
        }
        auto cancelled = [&work] { return work.is_cancelled(); };
        out.index = points_layout(*table, positions.get(), cancelled).index;
        // A small count over the places: the page fits and draws the list from it at once.
        out.coarse = points_coarse_pyramid(out.index, cancelled);
        return out;
    };
    auto show = [this, generation](LaidOut out) {
        if (generation != _layout_generation || !_ready || (out.index.isEmpty() && out.payload.isEmpty()))
            return;   // superseded
        _laying_out = false;
        if (!out.payload.isEmpty()) {
            _send_points(out.payload);
        } else {
            _offer_index(out.index, out.coarse);
        }
        if (std::exchange(_colours_wait_for_layout, false))
            _send_colours();
        _send_held();
    };
    _layout_task = run_in_background<LaidOut>(this, lay_out, {.result = show});
}

// The page fetches the pyramid as soon as it is offered, alongside the index if that is still on
// its way, and draws the list's first frame from it when it was on its way before the index was in.
void MapWidget::_build_pyramid(const QByteArray& index)
{
    const quint64 generation = _layout_generation;
    auto build = [index](WorkControl& work) {
        PyramidMade out;
        PointPyramid pyramid = points_pyramid(index, [&work] { return work.is_cancelled(); });
        if (work.is_cancelled())
            return out;
        out.bytes = pyramid_bytes(pyramid);
        out.pyramid = std::make_shared<const PointPyramid>(std::move(pyramid));
        return out;
    };
    auto show = [this, generation](PyramidMade out) {
        if (generation != _layout_generation || !_ready || !out.pyramid)
            return;   // another list by now
        _pyramid = out.pyramid;
        auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
        const QString name = handler->offer(out.bytes, out.bytes);
        _offers << name;
        // At once, not behind the commands that wait for the list: the page may be waiting for it.
        run_js(QStringLiteral("window.skevlin && window.skevlin.loadPyramid('%1:%2', '%3');")
                   .arg(QLatin1String(PAYLOAD_SCHEME), name, _records_list));
        if (_has_colours)
            _send_colours();   // now with the cells' counts by colour
    };
    _pyramid_task = run_in_background<PyramidMade>(this, build, {.result = show});
}

void MapWidget::_offer_index(const QByteArray& index, const QByteArray& coarse)
{
    auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
    // The pyramid's build waits until the page asks for the index, after the top's frame: on
    // two cores it would otherwise hold up that frame by half a second at 10M points.
    const quint64 generation = _layout_generation;
    const QString index_name = handler->offer(index, index, [this, index, generation] {
        if (generation == _layout_generation)
            _build_pyramid(index);
    });
    _load_points(index_name, coarse.isEmpty() ? QString() : handler->offer(coarse, coarse));
}

// The page fetches the coarse pyramid alongside the index and draws from it until the index is in.
void MapWidget::_load_points(const QString& index_name, const QString& coarse_name)
{
    _offers << index_name;
    _records_list = index_name;
    QString coarse = QStringLiteral("null");
    if (!coarse_name.isEmpty()) {
        _offers << coarse_name;
        coarse = QStringLiteral("'%1:%2'").arg(QLatin1String(PAYLOAD_SCHEME), coarse_name);
    }
    run_js(QStringLiteral("window.skevlin && window.skevlin.loadPoints('%1:%2', %3);")
               .arg(QLatin1String(PAYLOAD_SCHEME), index_name, coarse));
}

// Only for the list on show, and only while it is: an index from an older list would name
// another row.
QByteArray MapWidget::_point_record(const QString& list, int index) const
{
    if (list.isEmpty() || list != _records_list || !_points_table || index < 0)
        return {};
    return point_record(*_points_table, _points_positions.get(), std::size_t(index));
}

// The list on show is replaced: whatever of it is still on its way is stopped.
void MapWidget::_forget_points()
{
    _cancel_layout();
    _drop_transfer();
    _has_points = false;
    _points.clear();
    _points_table.reset();
    _points_positions.reset();
    _records_list.clear();
    _has_colours = false;
    _colour_codes.clear();
    _pyramid.reset();
    _colours_wait_for_layout = false;
    _crash_reloads = 0;
}

void MapWidget::_cancel_layout()
{
    _layout_task.cancel();
    _pyramid_task.cancel();
    ++_layout_generation;
    _laying_out = false;
}

void MapWidget::_command(const QString& statement)
{
    if (!_ready)
        return;
    if (_laying_out)
        _held << statement;
    else
        run_js(statement);
}

void MapWidget::_send_held()
{
    const QStringList held = std::exchange(_held, {});
    for (const QString& statement : held)
        run_js(statement);
}

void MapWidget::_send_points(const QByteArray& payload)
{
    run_js(QStringLiteral("window.skevlin && window.skevlin.setPoints(") + QString::fromLatin1(payload) +
           QStringLiteral(");"));
}

void MapWidget::clear_points()
{
    _forget_points();
    if (_ready) {
        run_js(QStringLiteral("window.skevlin && window.skevlin.clearPoints();"));
        _send_held();
    }
}

void MapWidget::fit_bounds()
{
    _view_statement = QStringLiteral("window.skevlin && window.skevlin.fitBounds();");
    _command(_view_statement);
}

void MapWidget::report_bounds()
{
    run_js(QStringLiteral(
        "window.skevlin && window.skevlin.reportMapBounds && window.skevlin.reportMapBounds();"));
}

void MapWidget::zoom_to_point(double lat, double lon, int zoom)
{
    _view_statement = QStringLiteral("window.skevlin && window.skevlin.zoomToPoint(%1, %2, %3);")
                          .arg(float_text(lat), float_text(lon), QString::number(zoom));
    _command(_view_statement);
}

void MapWidget::set_highlight(double lat, double lon)
{
    _has_highlight = true;
    _highlight_lat = lat;
    _highlight_lon = lon;
    _command(QStringLiteral("window.skevlin && window.skevlin.setHighlightMarker(%1, %2);")
                 .arg(float_text(lat), float_text(lon)));
}

void MapWidget::set_trail(const QByteArray& trail_json)
{
    _trail_statement = QStringLiteral("window.skevlin && window.skevlin.setTrail(") +
                       QString::fromLatin1(trail_json) + QStringLiteral(");");
    _command(_trail_statement);
}

void MapWidget::clear_trail()
{
    if (_trail_statement.isEmpty())
        return;
    _trail_statement.clear();
    _command(QStringLiteral("window.skevlin && window.skevlin.clearTrail();"));
}

void MapWidget::set_view_mode(const QString& mode)
{
    _view_mode = mode;
    _command(QStringLiteral("window.skevlin && window.skevlin.setViewMode('") + mode +
             QStringLiteral("');"));
}

void MapWidget::set_point_colours(const QByteArray& codes, const QStringList& palette)
{
    _has_colours = true;
    _colour_codes = codes;
    _colour_palette = palette;
    _send_colours();
}

void MapWidget::_send_colours()
{
    auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
    if (!_colour_offer.isEmpty())
        handler->revoke(std::exchange(_colour_offer, QString()));
    if (!_colour_counts_offer.isEmpty())
        handler->revoke(std::exchange(_colour_counts_offer, QString()));
    if (!_ready)
        return;
    if (_laying_out && _points_table) {
        _colours_wait_for_layout = true;   // the counts follow the cells of the list to come
        return;
    }
    const QString counts = _colour_counts_url();
    // The palette and the codes go as JSON data: a list of strings and a base64 string, or the
    // address of the bytes.
    const QString palette = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(_colour_palette)).toJson(QJsonDocument::Compact));
    if (_colour_codes.size() <= COLOURS_IN_STATEMENT) {
        _command(QStringLiteral("window.skevlin && window.skevlin.setColours(") + palette + QStringLiteral(", '") +
                 QString::fromLatin1(_colour_codes.toBase64()) + QStringLiteral("'") + counts + QStringLiteral(");"));
        return;
    }
    _colour_offer = handler->offer(_colour_codes, _colour_codes);
    _command(QStringLiteral("window.skevlin && window.skevlin.loadColours(") + palette + QStringLiteral(", '") +
             QLatin1String(PAYLOAD_SCHEME) + QLatin1Char(':') + _colour_offer + QStringLiteral("'") + counts +
             QStringLiteral(");"));
}

// ", '<address>'" of the pyramid's counts by colour class, made when the page asks; empty
// without a pyramid or colouring.
QString MapWidget::_colour_counts_url()
{
    if (!_pyramid || _colour_palette.isEmpty() || std::size_t(_colour_codes.size()) != _pyramid->point_count)
        return {};
    auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
    _colour_counts_offer = handler->offer_on_request(
        [pyramid = _pyramid, codes = _colour_codes, classes = int(_colour_palette.size())] {
            const auto* c = reinterpret_cast<const std::uint8_t*>(codes.constData());
            for (qsizetype i = 0; i < codes.size(); ++i)
                if (c[i] >= classes)
                    return QByteArray();   // the page keeps counting by type
            const std::vector<std::uint32_t> counts = pyramid_class_counts(*pyramid, c, classes);
            return QByteArray(reinterpret_cast<const char*>(counts.data()), qsizetype(counts.size() * 4));
        });
    return QStringLiteral(", '") + QLatin1String(PAYLOAD_SCHEME) + QLatin1Char(':') + _colour_counts_offer +
           QLatin1Char('\'');
}

void MapWidget::set_coverage(const QByteArray& payload_json)
{
    _coverage_statement = QStringLiteral("window.skevlin && window.skevlin.setCoverage(") +
                          (payload_json.isEmpty() ? QStringLiteral("null") : QString::fromUtf8(payload_json)) +
                          QStringLiteral(");");
    _command(_coverage_statement);
}

void MapWidget::apply_tile_config()
{
    if (apply_tile_cache_limit(_config)) {
        // The profile's network started anew: the page takes tiles again once reloaded, and
        // the load replays its points, view and highlight.
        _view->reload();
        return;
    }
    const std::optional<OfflineTileLayer> offline = _offline_tiles();
    // Before the page is ready the load handler sends it.
    _command(QStringLiteral("window.skevlin && window.skevlin.initMap(") +
             QString::fromLatin1(map_init_config_payload(_config, offline ? &*offline : nullptr)) +
             QStringLiteral(");"));
}

// The offline map file's layer when the configured file can be used; a file that cannot is
// reported once, and the page keeps the online tiles.
std::optional<OfflineTileLayer> MapWidget::_offline_tiles()
{
    QWebEngineProfile* profile = _view->page()->profile();
    auto* tiles =
        OfflineTilesHandler::for_profile(profile, PayloadSchemeHandler::for_profile(profile)->page_token());
    QString error;
    tiles->use_file(config_text(_config, "offline_map_file").trimmed(), &error);
    if (!error.isEmpty()) {
        qCWarning(lcMapWidget).noquote() << error;
        emit statusMessage(error);
    }
    return tiles->layer();
}

void MapWidget::_on_load_started()
{
    _page_gone();
}

// The page and whatever it was given are gone; the remembered state is replayed on the next load.
void MapWidget::_page_gone()
{
    _ready = false;
    _records_list.clear();
    _cancel_layout();
    _held.clear();
    _revoke_offers();
}

void MapWidget::_on_load_finished(bool ok)
{
    if (!ok || _ready)
        return;
    _ready = true;
    tidy_map_profile();
    apply_tile_config();
    // Commands given before the page could take them (or before a crash) are sent again.
    if (_has_points && _points_table)
        _send_table_points();
    else if (_has_points)
        _send_points(_points);
    if (_has_colours)
        _send_colours();
    if (!_coverage_statement.isEmpty())
        _command(_coverage_statement);
    if (!_view_mode.isEmpty())
        set_view_mode(_view_mode);
    if (!_view_statement.isEmpty())
        _command(_view_statement);
    if (_has_highlight)
        set_highlight(_highlight_lat, _highlight_lon);
    if (!_trail_statement.isEmpty())
        _command(_trail_statement);
    emit pageReady();
}

void MapWidget::_on_render_process_terminated(int status, int exit_code)
{
    _page_gone();
    if (status == QWebEnginePage::NormalTerminationStatus)
        return;
    qCWarning(lcMapWidget) << "Map renderer ended (status" << status << "code" << exit_code << ")";
    if (_crash_reloads >= MAX_CRASH_RELOADS) {
        qCCritical(lcMapWidget) << "Map renderer keeps failing; not reloading again";
        return;
    }
    ++_crash_reloads;
    QPointer<QWebEngineView> view = _view;
    const QUrl url = _map_url;
    QTimer::singleShot(0, this, [view, url] {
        if (view)
            view->load(url);
    });
}

void MapWidget::_drop_transfer()
{
    // Nothing to drop once every part has been asked for.
    if (!_offers.isEmpty()) {
        auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
        _offers.removeIf([handler](const QString& name) { return !handler->waiting(name); });
    }
    if (_ready && !_offers.isEmpty())
        run_js(QStringLiteral("window.skevlin && window.skevlin.dropLoad();"));
    _revoke_offers();
}

// Parts of a list the page no longer needs are neither made nor sent.
void MapWidget::_revoke_offers()
{
    if ((_offers.isEmpty() && _colour_offer.isEmpty() && _colour_counts_offer.isEmpty()) || !_view)
        return;
    auto* handler = PayloadSchemeHandler::for_profile(_view->page()->profile());
    if (!_colour_offer.isEmpty())
        handler->revoke(std::exchange(_colour_offer, QString()));
    if (!_colour_counts_offer.isEmpty())
        handler->revoke(std::exchange(_colour_counts_offer, QString()));
    for (const QString& name : std::as_const(_offers))
        handler->revoke(name);
    _offers.clear();
}

}  // namespace skevlin
